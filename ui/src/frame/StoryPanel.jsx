// A photograph panel that tells one thing: a kicker, a large title whose last words are drawn in
// the accent gradient, a text and a row of buttons. `delay` (ms) staggers panels shown together;
// `className` lets the screen that uses it size it with a class of its own.
export default function StoryPanel({ photo, position, kicker, title, emphasis, text, children, delay = 0, label, className }) {
  return (
    <section className={className ? `story ${className}` : "story"} aria-label={label} style={{ animationDelay: `${delay}ms` }}>
      <img className="story-photo" src={photo} alt="" style={{ objectPosition: position }} draggable={false} />
      <div className="story-shade" aria-hidden="true" />
      <div className="story-body">
        {kicker ? <p className="story-kicker">{kicker}</p> : null}
        <h2 className="story-title">
          {title}
          {emphasis ? <span className="accent-text">{emphasis}</span> : null}
        </h2>
        {text ? <p className="story-text">{text}</p> : null}
        {children ? <div className="story-actions">{children}</div> : null}
      </div>
    </section>
  );
}
