import { useEffect, useId, useRef, useState } from "react";
import { ChevronDown, Check } from "./icons.jsx";

export const ALL_SIMULATORS = "All simulators";

// The simulator filter: a button showing the choice and a list of the choices. `options` are
// [id, name] pairs; the empty id stands for every simulator.
export default function SimPicker({ options, value, onChange }) {
  const [open, setOpen] = useState(false);
  const rootRef = useRef(null);
  const buttonRef = useRef(null);
  const listRef = useRef(null);
  const labelId = useId();
  const listId = useId();
  const choices = [["", ALL_SIMULATORS], ...options];
  const shown = choices.find(([id]) => id === value)?.[1] ?? ALL_SIMULATORS;

  const close = (refocus) => {
    setOpen(false);
    if (refocus) buttonRef.current?.focus();
  };

  useEffect(() => {
    if (!open) return undefined;
    listRef.current?.querySelector('[aria-selected="true"]')?.focus();
    const pressed = (e) => {
      if (!rootRef.current?.contains(e.target)) setOpen(false);
    };
    const key = (e) => {
      if (e.key === "Escape") close(true);
    };
    document.addEventListener("mousedown", pressed);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("mousedown", pressed);
      document.removeEventListener("keydown", key);
    };
  }, [open]);

  const choose = (id) => {
    onChange(id);
    close(true);
  };

  // Arrow keys walk the list; Enter or Space takes the focused choice.
  const optionKey = (e, i) => {
    const items = listRef.current?.querySelectorAll('[role="option"]') ?? [];
    if (e.key === "ArrowDown") items[Math.min(i + 1, items.length - 1)]?.focus();
    else if (e.key === "ArrowUp") items[Math.max(i - 1, 0)]?.focus();
    else if (e.key === "Enter" || e.key === " ") choose(choices[i][0]);
    else return;
    e.preventDefault();
  };

  return (
    <div className="sim-picker" ref={rootRef} role="group" aria-labelledby={labelId}>
      <span className="sim-picker-label" id={labelId}>
        Make it work with your setup
      </span>
      <button
        ref={buttonRef}
        type="button"
        className="sim-picker-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        onClick={() => setOpen((o) => !o)}
      >
        <span>{shown}</span>
        <ChevronDown />
      </button>
      {open && (
        <ul className="sim-picker-list" role="listbox" id={listId} aria-labelledby={labelId} ref={listRef}>
          {choices.map(([id, name], i) => (
            <li
              key={id || "all"}
              role="option"
              tabIndex={-1}
              aria-selected={id === value}
              className={id === value ? "is-chosen" : ""}
              onClick={() => choose(id)}
              onKeyDown={(e) => optionKey(e, i)}
            >
              <span>{name}</span>
              {id === value && <Check />}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
