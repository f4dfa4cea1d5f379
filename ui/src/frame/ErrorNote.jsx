export default function ErrorNote({ error, children }) {
  return (
    <div role="alert">
      <p>{error?.message ?? String(error)}</p>
      {children}
    </div>
  );
}
