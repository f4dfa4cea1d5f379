export default function StoryPanel({ photo, position, kicker, title, emphasis, text, children }) {
  return (
    <section className="story-panel">
      <img src={photo} alt="" style={{ objectPosition: position }} />
      <p>{kicker}</p>
      <h2>
        {title}
        <em>{emphasis}</em>
      </h2>
      <p>{text}</p>
      <div>{children}</div>
    </section>
  );
}
