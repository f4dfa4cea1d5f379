import { ratingShare } from "./page.js";

// Five stars in the line colour with orange ones over them, cut to the rating's share of five.
// `count` (optional) goes into the spoken text and, with `showValue`, beside the value.
export default function Stars({ rating, count = null, showValue = false, size = 14 }) {
  const value = Number.isFinite(rating) ? rating : 0;
  const oneDecimal = value.toFixed(1);
  const spoken = `${Number(oneDecimal)} out of 5${count != null ? ` from ${count} reviews` : ""}`;
  return (
    <span className="stars" role="img" aria-label={spoken} title={`${oneDecimal} out of 5`}>
      <span className="stars-track" style={{ fontSize: size }} aria-hidden="true">
        ★★★★★
        <span className="stars-fill" style={{ width: `${ratingShare(value)}%` }}>
          ★★★★★
        </span>
      </span>
      {showValue && (
        <span className="stars-value" aria-hidden="true">
          {oneDecimal}
          {count != null && <span className="stars-count">{` (${count})`}</span>}
        </span>
      )}
    </span>
  );
}
