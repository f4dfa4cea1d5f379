import { useSyncExternalStore } from "react";

// The page's two live regions, present from the start (a reader tells what is added to a region it
// already knows): what the announcer (announce.js) tells, out of sight.
export default function LiveRegions({ announcer }) {
  const lines = useSyncExternalStore(announcer.subscribe, announcer.lines);
  return (
    <div className="visually-hidden">
      <div aria-live="polite" className="live-polite">
        {lines.polite.map((line) => (
          <p key={line.id}>{line.text}</p>
        ))}
      </div>
      <div aria-live="assertive" className="live-assertive">
        {lines.assertive.map((line) => (
          <p key={line.id}>{line.text}</p>
        ))}
      </div>
    </div>
  );
}
