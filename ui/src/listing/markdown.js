// The small Markdown dialect of descriptions, changelogs, reviews and replies, parsed into plain
// records that the Markdown component turns into elements. Nothing here produces markup: raw HTML
// in a listing stays text, and an address becomes a link or an image only by the rules below, so a
// listing can neither run script nor make the page load from a host the shop does not own.

import { isShopPath } from "../format/index.js";

const FENCE = "```";
const HEADING = /^(#{1,4})[ \t]+(\S.*)$/;
const RULE = /^(?:-{3,}|\*{3,}|_{3,})$/;
const BULLET = /^[ \t]*[-*+][ \t]+(\S.*)$/;
const NUMBERED = /^[ \t]*\d+[.)][ \t]+(\S.*)$/;
const QUOTE = /^>[ \t]?(.*)$/;

// Block records: {type: "code", text} | {type: "heading", level, text} | {type: "rule"} |
// {type: "list", ordered, items: [text]} | {type: "quote", text} | {type: "paragraph", text}.
// Texts other than code are still raw inline Markdown; `parseInline` reads them.
export function parseBlocks(source) {
  const lines = (source ?? "").replace(/\r\n/g, "\n").split("\n");
  const blocks = [];
  let paragraph = null;
  let list = null;
  let quote = null;
  let code = null;

  const closeAll = () => {
    paragraph = null;
    list = null;
    quote = null;
  };

  for (const raw of lines) {
    const line = raw.trimEnd();
    if (code) {
      if (line.trim().startsWith(FENCE)) code = null;
      else code.lines.push(raw);
      continue;
    }
    if (line.trim().startsWith(FENCE)) {
      closeAll();
      code = { type: "code", lines: [] };
      blocks.push(code);
      continue;
    }
    if (line.trim() === "") {
      closeAll();
      continue;
    }
    let m = HEADING.exec(line);
    if (m) {
      closeAll();
      blocks.push({ type: "heading", level: m[1].length + 1, text: m[2].trim() });
      continue;
    }
    if (RULE.test(line.trim())) {
      closeAll();
      blocks.push({ type: "rule" });
      continue;
    }
    const bullet = BULLET.exec(line);
    const numbered = bullet ? null : NUMBERED.exec(line);
    if (bullet || numbered) {
      paragraph = null;
      quote = null;
      const ordered = Boolean(numbered);
      if (!list || list.ordered !== ordered) {
        list = { type: "list", ordered, items: [] };
        blocks.push(list);
      }
      list.items.push((bullet ?? numbered)[1].trim());
      continue;
    }
    m = QUOTE.exec(line);
    if (m) {
      paragraph = null;
      list = null;
      if (!quote) {
        quote = { type: "quote", text: "" };
        blocks.push(quote);
      }
      const text = m[1].trim();
      if (text) quote.text = quote.text ? `${quote.text} ${text}` : text;
      continue;
    }
    if (list) {
      const items = list.items;
      items[items.length - 1] = `${items[items.length - 1]} ${line.trim()}`;
      continue;
    }
    quote = null;
    if (!paragraph) {
      paragraph = { type: "paragraph", text: "" };
      blocks.push(paragraph);
    }
    paragraph.text = paragraph.text ? `${paragraph.text} ${line.trim()}` : line.trim();
  }

  return blocks.map((block) => (block.type === "code" ? { type: "code", text: block.lines.join("\n") } : block));
}

// Inline spans, tried at every position; the leftmost match wins and, at the same position, the
// earlier kind in this table. Their contents are plain text: nothing nests.
const INLINE = [
  ["code", /`([^`]+)`/],
  ["image", /!\[([^\]]*)\]\(([^)\s]+)\)/],
  ["link", /\[([^\]]+)\]\(([^)\s]+)\)/],
  ["strong", /\*\*([^*]+)\*\*/],
  ["em", /\*([^*]+)\*|_([^_]+)_/],
];

const COUNTING_PREFIXES = ["http://", "https://", "mailto:", "/"];

// Only web, mail and shop-relative addresses are ever considered; a script address, a data
// address or anything else shows as its text alone.
export function addressCounts(address) {
  const lower = address.trim().toLowerCase();
  return COUNTING_PREFIXES.some((prefix) => lower.startsWith(prefix));
}

// The part of an outside address shown in brackets after a link's text: the mail address of a
// "mailto:", else the host. Empty when the address does not parse.
export function addressHost(address) {
  const trimmed = address.trim();
  if (trimmed.toLowerCase().startsWith("mailto:")) return trimmed.slice("mailto:".length).split("?")[0];
  try {
    return new URL(trimmed, "https://invalid.invalid").hostname;
  } catch {
    return "";
  }
}

// Inline records: {type: "text" | "code" | "strong" | "em", text} | {type: "link", text, href} |
// {type: "image", src, alt}. Links and images come out only when the address passes; otherwise they
// turn into text here, so the component never sees an address it should not use.
export function parseInline(text, shopUrl) {
  const out = [];
  const push = (node) => {
    if (node.type === "text") {
      if (!node.text) return;
      const last = out[out.length - 1];
      if (last?.type === "text") {
        last.text += node.text;
        return;
      }
    }
    out.push(node);
  };

  let rest = text;
  while (rest) {
    let best = null;
    for (const [kind, pattern] of INLINE) {
      const m = pattern.exec(rest);
      if (m && (best === null || m.index < best.m.index)) best = { kind, m };
    }
    if (!best) {
      push({ type: "text", text: rest });
      break;
    }
    const { kind, m } = best;
    push({ type: "text", text: rest.slice(0, m.index) });
    push(inlineNode(kind, m, shopUrl));
    rest = rest.slice(m.index + m[0].length);
  }
  return out;
}

function inlineNode(kind, m, shopUrl) {
  switch (kind) {
    case "code":
    case "strong":
      return { type: kind, text: m[1] };
    case "em":
      return { type: "em", text: m[1] ?? m[2] };
    case "link": {
      const [, label, address] = m;
      const href = address.trim();
      if (!addressCounts(href)) return { type: "text", text: label };
      if (isShopPath(href, shopUrl)) return { type: "link", text: label, href };
      const host = addressHost(href);
      return { type: "text", text: host ? `${label} (${host})` : label };
    }
    case "image": {
      const [, alt, address] = m;
      const src = address.trim();
      // Only absolute addresses on the shop: the page policy lets images in from the shop's origin,
      // and a relative address would resolve against the page itself.
      if (addressCounts(src) && isShopPath(src, shopUrl) && !src.startsWith("/")) return { type: "image", src, alt };
      return { type: "text", text: alt };
    }
    default:
      return { type: "text", text: m[0] };
  }
}

// With at least two headings a text becomes a lead (the blocks before the first heading) and one
// panel per heading with the blocks up to the next; with fewer it stays plain (null).
export function featuresLayout(blocks) {
  const headings = blocks.filter((b) => b.type === "heading").length;
  if (headings < 2) return null;
  const first = blocks.findIndex((b) => b.type === "heading");
  const panels = [];
  for (const block of blocks.slice(first)) {
    if (block.type === "heading") panels.push({ heading: block, blocks: [] });
    else panels[panels.length - 1].blocks.push(block);
  }
  return { lead: blocks.slice(0, first), panels };
}

export const isBlank = (text) => !text || text.trim() === "";
