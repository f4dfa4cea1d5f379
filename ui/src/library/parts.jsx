// Small pieces that both row kinds draw the same way.
import { useAnnounced } from "../frame/announce.js";
import { pressProps } from "../frame/focus.js";

export function Chips({ chips }) {
  return (
    <ul className="lib-chips">
      {chips.map((chip) => (
        <li key={chip.text} className={chip.tone ? `lib-chip ${chip.tone}` : "lib-chip"}>
          {chip.text}
        </li>
      ))}
    </ul>
  );
}

// The row's messages; each reaches a screen reader once when it appears, a failure at once and
// anything else when the reader is done speaking. `source` tells one row's messages from another's.
export function Messages({ messages, source }) {
  useAnnounced(source, messages.map(({ text, tone }) => ({ text, urgent: tone === "bad" })));
  if (messages.length === 0) return null;
  return (
    <div className="lib-messages">
      {messages.map(({ text, tone }, i) => (
        <p key={i} className={tone === "bad" ? "lib-problem" : `lib-message ${tone}`}>
          {text}
        </p>
      ))}
    </div>
  );
}

// One described button of a row view: {label, variant, busy, disabled, title}.
export function RowButton({ button, small = false, onPress }) {
  const classes = ["lib-btn", button.variant ?? "ghost", small && "small"].filter(Boolean).join(" ");
  return (
    <button
      type="button"
      className={classes}
      title={button.title}
      {...pressProps({ busy: button.busy, disabled: button.disabled, onPress })}
    >
      {button.label}
    </button>
  );
}

// A row's side buttons from its view ({main, lesser, remove}): the main one, and beneath it the
// lesser one and "Remove" side by side. `actions` maps a button's action to its handler.
export function SideButtons({ side, actions, onRemove }) {
  if (!side) return null;
  return (
    <div className="lib-side-buttons">
      <RowButton button={side.main} onPress={actions[side.main.action]} />
      {side.remove && (
        <div className="lib-side-lesser">
          {side.lesser && (
            <RowButton button={{ variant: "ghost", ...side.lesser }} small onPress={actions[side.lesser.action]} />
          )}
          <RowButton button={{ variant: "ghost", ...side.remove }} small onPress={onRemove} />
        </div>
      )}
    </div>
  );
}

export function Arrow() {
  return (
    <svg className="lib-arrow" width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
      <path d="M2 7h9M7.5 3.5 11 7l-3.5 3.5" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />
    </svg>
  );
}
