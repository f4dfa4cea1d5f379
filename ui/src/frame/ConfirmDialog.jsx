export default function ConfirmDialog({ open, title, body, action, cancel = "Keep it", onConfirm, onClose }) {
  if (!open) return null;
  return (
    <div role="dialog" aria-modal="true" aria-label={title}>
      <h2>{title}</h2>
      <p>{body}</p>
      <button type="button" onClick={onConfirm}>{action}</button>
      <button type="button" autoFocus onClick={onClose}>{cancel}</button>
    </div>
  );
}
