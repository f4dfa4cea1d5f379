// The store's and listing page's small line icons. Decorative: the text beside them, or the
// button's own name, says what they mean.

const Icon = ({ children, size = 16 }) => (
  <svg
    className="icon"
    width={size}
    height={size}
    viewBox="0 0 16 16"
    fill="none"
    stroke="currentColor"
    strokeWidth="1.6"
    strokeLinecap="round"
    strokeLinejoin="round"
    aria-hidden="true"
    focusable="false"
  >
    {children}
  </svg>
);

export const ArrowRight = (props) => (
  <Icon {...props}>
    <path d="M3 8h10M9 4l4 4-4 4" />
  </Icon>
);

export const ArrowOut = (props) => (
  <Icon {...props}>
    <path d="M5 11l6-6M6 5h5v5" />
  </Icon>
);

export const ChevronLeft = (props) => (
  <Icon {...props}>
    <path d="M10 3L5 8l5 5" />
  </Icon>
);

export const ChevronRight = (props) => (
  <Icon {...props}>
    <path d="M6 3l5 5-5 5" />
  </Icon>
);

export const ChevronDown = (props) => (
  <Icon {...props}>
    <path d="M4 6l4 4 4-4" />
  </Icon>
);

export const Cross = (props) => (
  <Icon {...props}>
    <path d="M4 4l8 8M12 4l-8 8" />
  </Icon>
);

export const Pause = (props) => (
  <Icon {...props}>
    <path d="M6 4v8M10 4v8" />
  </Icon>
);

export const Play = (props) => (
  <Icon {...props}>
    <path d="M5 3.5v9l7.5-4.5z" fill="currentColor" />
  </Icon>
);

export const Check = (props) => (
  <Icon {...props}>
    <path d="M3.5 8.5l3 3 6-7" />
  </Icon>
);
