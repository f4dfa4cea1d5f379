import { useEffect, useId, useRef } from "react";
import { cannotHoldFocus } from "./focus.js";

// A modal question: the action button confirms; "Keep it" (or the given text), Escape and a click
// outside close it without confirming. The cancel button has the focus when it opens, so a stray
// Enter never confirms. Closed, it gives the focus back to the control that opened it when that is
// still there (a confirmed action may have taken it away: its screen then says where the focus goes).
export default function ConfirmDialog({ open, title, body, action, cancel = "Keep it", onConfirm, onClose }) {
  const dialog = useRef(null);
  const keep = useRef(null);
  const opener = useRef(null);
  const titleId = useId();

  useEffect(() => {
    const node = dialog.current;
    if (!node) return;
    if (open && !node.open) {
      opener.current = document.activeElement;
      if (typeof node.showModal === "function") node.showModal();
      else node.setAttribute("open", "");
      keep.current?.focus();
    } else if (!open && node.open) {
      const inside = node.contains(document.activeElement) || document.activeElement === document.body;
      if (typeof node.close === "function") node.close();
      else node.removeAttribute("open");
      const back = opener.current;
      opener.current = null;
      if (inside && back && back !== document.body && !cannotHoldFocus(back)) back.focus();
    }
  }, [open]);

  return (
    <dialog
      ref={dialog}
      className="dialog"
      aria-labelledby={titleId}
      onCancel={(e) => {
        e.preventDefault();
        onClose?.();
      }}
      onKeyDown={(e) => {
        if (e.key !== "Escape") return;
        e.preventDefault();
        onClose?.();
      }}
      onClick={(e) => {
        // A click on the backdrop lands on the dialog element itself.
        if (e.target === dialog.current) onClose?.();
      }}
    >
      <div className="dialog-card">
        <h2 id={titleId} className="dialog-title">
          {title}
        </h2>
        <div className="dialog-body">{body}</div>
        <div className="dialog-actions">
          <button ref={keep} type="button" className="btn btn-ghost" onClick={() => onClose?.()}>
            {cancel}
          </button>
          <button type="button" className="btn btn-primary" onClick={() => onConfirm?.()}>
            {action}
          </button>
        </div>
      </div>
    </dialog>
  );
}
