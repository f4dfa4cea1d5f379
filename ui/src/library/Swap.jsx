// Draws one area behind a loading swap (see swap.js): the skeleton while waiting, the skeleton
// fading out above the content during the cross, then the content alone.

export default function SwapArea({ swap, label, skeleton, children, className = "" }) {
  const { phase, crossed } = swap;
  if (phase === "wait") {
    if (label) {
      return (
        // Takes the focus from script while nothing of what it stands for can be pressed; an element
        // of its own (key), so that the content coming in its place is a new one the focus moves to.
        <div key="wait" className={`lib-swap ${className}`} role="status" aria-label={label} tabIndex={-1}>
          <span className="visually-hidden">{label}</span>
          {skeleton}
        </div>
      );
    }
    return (
      <div key="wait" className={`lib-swap ${className}`} aria-hidden="true">
        {skeleton}
      </div>
    );
  }
  const classes = ["lib-swap", className, phase === "cross" && "is-crossing", crossed && "crossed"].filter(Boolean);
  return (
    <div key="content" className={classes.join(" ")}>
      <div className="lib-swap-content">{children}</div>
      {phase === "cross" && (
        <div className="lib-swap-skeleton" aria-hidden="true">
          {skeleton}
        </div>
      )}
    </div>
  );
}

const Bone = ({ w, h = 12, className = "" }) => <span className={`lib-bone ${className}`} style={{ width: w, height: h }} />;

export function InfoSkeleton() {
  return (
    <div className="lib-skel-info">
      <div className="lib-skel-chips">
        <Bone w={170} h={22} />
        <Bone w={160} h={22} />
      </div>
      <Bone w={280} />
      <Bone w={420} />
    </div>
  );
}

export function SideSkeleton() {
  return (
    <div className="lib-skel-side">
      <Bone w={200} h={36} />
      <div className="lib-skel-small">
        <Bone w={96} h={28} />
        <Bone w={96} h={28} />
      </div>
    </div>
  );
}

export function SkeletonRow() {
  return (
    <div className="lib-row lib-skel-row">
      <Bone w="100%" h="100%" className="lib-skel-art" />
      <div className="lib-row-body">
        <Bone w={220} h={18} />
        <Bone w={320} />
        <InfoSkeleton />
      </div>
      <div className="lib-row-side">
        <SideSkeleton />
      </div>
    </div>
  );
}
