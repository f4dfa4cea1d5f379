import { useEffect, useMemo, useRef, useState } from "react";
import Icon from "./icons.jsx";
import { BLUR_CLOSE_MS, createSearch, moveActive } from "./search.js";

// The shop search in the masthead: results as the user types, picked with the keys or a click.
export default function Search({ api, onPick }) {
  const [text, setText] = useState("");
  const [hits, setHits] = useState([]);
  const [active, setActive] = useState(0);
  const [open, setOpen] = useState(false);
  const blurTimer = useRef(null);
  const box = useRef(null);
  // An answer opens the list only while the user is in the box and has not put the list away
  // (Escape, a press elsewhere) since the text last changed.
  const focused = useRef(false);
  const dismissed = useRef(false);

  const search = useMemo(
    () =>
      createSearch({
        search: (q) => api.search(q),
        onHits: (found) => {
          setHits(found);
          setActive(0);
          setOpen(focused.current && !dismissed.current);
        },
        onClear: () => {
          setHits([]);
          setActive(0);
          setOpen(false);
        },
      }),
    [api],
  );

  useEffect(
    () => () => {
      search.reset();
      clearTimeout(blurTimer.current);
    },
    [search],
  );

  const close = () => {
    dismissed.current = true;
    setOpen(false);
  };

  // A press anywhere else puts the list away, also where the press does not take the focus (the
  // masthead keeps it, being a drag region).
  useEffect(() => {
    if (!open) return undefined;
    const onPress = (event) => {
      if (!(event.target instanceof Node) || !box.current?.contains(event.target)) close();
    };
    document.addEventListener("mousedown", onPress, true);
    return () => document.removeEventListener("mousedown", onPress, true);
  }, [open]);

  const pick = (hit) => {
    if (!hit) return;
    search.reset();
    setOpen(false);
    setText("");
    setHits([]);
    onPick(hit.slug);
  };

  const onKeyDown = (event) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      setActive((index) => moveActive(index, event.key, hits.length));
    } else if (event.key === "Enter") {
      if (open) pick(hits[active]);
    } else if (event.key === "Escape") {
      close();
    }
  };

  const listId = "shop-search-results";
  const shown = open && hits.length > 0;
  return (
    <div className="search" data-no-drag ref={box}>
      <span className="search-icon">
        <Icon name="search" />
      </span>
      <input
        type="text"
        className="search-input"
        placeholder="Search aircraft, scenery, utilities..."
        aria-label="Search the shop"
        spellCheck={false}
        autoComplete="off"
        role="combobox"
        aria-expanded={shown}
        aria-controls={listId}
        aria-activedescendant={shown ? `${listId}-${active}` : undefined}
        value={text}
        onChange={(event) => {
          setText(event.target.value);
          dismissed.current = false;
          search.change(event.target.value);
        }}
        onKeyDown={onKeyDown}
        onFocus={() => {
          focused.current = true;
          dismissed.current = false;
          clearTimeout(blurTimer.current);
          if (hits.length > 0) setOpen(true);
        }}
        onBlur={() => {
          focused.current = false;
          clearTimeout(blurTimer.current);
          blurTimer.current = setTimeout(() => setOpen(false), BLUR_CLOSE_MS);
        }}
      />
      {shown ? (
        <ul className="search-results" id={listId} role="listbox" aria-label="Search results">
          {hits.map((hit, index) => (
            <li
              key={`${hit.slug}-${index}`}
              id={`${listId}-${index}`}
              role="option"
              aria-selected={index === active}
              className={index === active ? "search-hit search-hit-active" : "search-hit"}
              // The press keeps the focus in the input; the click picks.
              onMouseDown={(event) => event.preventDefault()}
              onMouseEnter={() => setActive(index)}
              onClick={() => pick(hit)}
            >
              <span className="search-hit-title">{hit.title}</span>
              <span className="search-hit-line">
                {hit.vendor}, {hit.kind}
              </span>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
