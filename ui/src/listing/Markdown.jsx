import { useMemo, useState } from "react";
import { featuresLayout, parseMarkdown } from "./markdown.js";

// Renders the listing Markdown dialect as React elements. Every text goes in as a text node, so
// whatever markup a listing carries is shown, never interpreted.
//
// `shopUrl` decides which links and images are the shop's own; `onOpen(address)` opens a shop link
// in the browser. With `features` a text with two or more headings is laid out as a lead and panels.
export default function Markdown({ text, shopUrl, onOpen, features = false, className = "" }) {
  // Parsed once per text; drawing again (a parent's new callback, say) only walks the records.
  const blocks = useMemo(() => parseMarkdown(text, shopUrl), [text, shopUrl]);
  const layout = useMemo(() => (features ? featuresLayout(blocks) : null), [features, blocks]);
  const ctx = { onOpen };

  if (!layout) {
    return <div className={`md ${className}`.trim()}>{renderBlocks(blocks, ctx)}</div>;
  }
  return (
    <div className={`md md-features ${className}`.trim()}>
      {layout.lead.length > 0 && <div className="md-lead">{renderBlocks(layout.lead, ctx)}</div>}
      <div className="md-panels">
        {layout.panels.map((panel, i) => (
          <section className="md-panel" key={i}>
            {renderBlock(panel.heading, 0, ctx)}
            {renderBlocks(panel.blocks, ctx)}
          </section>
        ))}
      </div>
    </div>
  );
}

const renderBlocks = (blocks, ctx) => blocks.map((block, i) => renderBlock(block, i, ctx));

const HEADING_TAGS = { 2: "h2", 3: "h3", 4: "h4", 5: "h5" };

function renderBlock(block, key, ctx) {
  switch (block.type) {
    case "code":
      return (
        <pre key={key}>
          <code>{block.text}</code>
        </pre>
      );
    case "heading": {
      const Tag = HEADING_TAGS[block.level];
      return <Tag key={key}>{renderInline(block.inline, ctx)}</Tag>;
    }
    case "rule":
      return <hr key={key} />;
    case "list": {
      const Tag = block.ordered ? "ol" : "ul";
      return (
        <Tag key={key}>
          {block.items.map((item, i) => (
            <li key={i}>{renderInline(item, ctx)}</li>
          ))}
        </Tag>
      );
    }
    case "quote":
      return <blockquote key={key}>{renderInline(block.inline, ctx)}</blockquote>;
    default:
      return <p key={key}>{renderInline(block.inline, ctx)}</p>;
  }
}

function renderInline(nodes, { onOpen }) {
  return nodes.map((node, i) => {
    switch (node.type) {
      case "code":
        return <code key={i}>{node.text}</code>;
      case "strong":
        return <strong key={i}>{node.text}</strong>;
      case "em":
        return <em key={i}>{node.text}</em>;
      case "link":
        // No href: the address never reaches the web view as a navigation, only the shop opener.
        return (
          <button key={i} type="button" role="link" className="md-link" onClick={() => onOpen?.(node.href)}>
            {node.text}
          </button>
        );
      case "image":
        return <Picture key={i} src={node.src} alt={node.alt} />;
      default:
        return node.text;
    }
  });
}

// A description's picture loads lazily, long after the listing is laid out. Its box holds the place
// it will take from the start (the column's width at a fixed ratio, the picture fitted inside), so
// nothing below it moves when it arrives: not the reader's place, not the keyboard's. One that fails
// keeps the same box and shows its alt text there instead of the engine's broken-image mark.
function Picture({ src, alt }) {
  const [failed, setFailed] = useState(false);
  return (
    <span className={`md-picture${failed ? " is-failed" : ""}`}>
      {failed ? (
        <span className="md-picture-alt">{alt}</span>
      ) : (
        <img src={src} alt={alt} loading="lazy" onError={() => setFailed(true)} />
      )}
    </span>
  );
}
