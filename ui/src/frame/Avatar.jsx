import { useState } from "react";

// Addresses that failed to load once are not tried again for the page's life.
const failed = new Set();

// The account picture, or the given initial when there is none or it does not load.
export default function Avatar({ src, initial, size = 28 }) {
  const [, setFailures] = useState(0);
  const style = { width: size, height: size, fontSize: Math.round(size * 0.44) };
  if (src && !failed.has(src)) {
    return (
      <img
        className="avatar"
        src={src}
        alt=""
        width={size}
        height={size}
        style={style}
        draggable={false}
        onError={() => {
          failed.add(src);
          setFailures((n) => n + 1);
        }}
      />
    );
  }
  return (
    <span className="avatar avatar-initial" style={style} aria-hidden="true">
      {initial}
    </span>
  );
}
