export default function NoteBox({ tone = "info", title, children }) {
  return (
    <section data-tone={tone} aria-label={title}>
      <h4>{title}</h4>
      {children}
    </section>
  );
}
