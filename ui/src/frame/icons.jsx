// The page's few line icons, drawn in the current text colour. Decorative: the control that holds
// one carries the name.
const PATHS = {
  arrow: "M4 10h12M11 5l5 5-5 5",
  person: "M10 10a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7zM3.5 17.5c.8-3.3 3.4-5 6.5-5s5.7 1.7 6.5 5",
  search: "M8.75 15a6.25 6.25 0 1 0 0-12.5 6.25 6.25 0 0 0 0 12.5zM13.2 13.2 17.5 17.5",
  close: "M5 5l10 10M15 5 5 15",
  check: "M4.5 10.5l3.5 3.5 7.5-8",
  cross: "M6 6l8 8M14 6l-8 8",
  pause: "M7.5 5v10M12.5 5v10",
  up: "M10 16V4M5 9l5-5 5 5",
  minimize: "M5 10h10",
  maximize: "M5.5 5.5h9v9h-9z",
  external: "M8 4H4.5v11.5H16V12M11 4h5v5M16 4l-7 7",
};

export default function Icon({ name, size = 16, stroke = 1.7 }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 20 20"
      fill="none"
      stroke="currentColor"
      strokeWidth={stroke}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      <path d={PATHS[name]} />
    </svg>
  );
}
