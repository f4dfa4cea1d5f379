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

// Inline spans, tried at every position from the left; the leftmost match wins and, at the same
// position, the earlier kind of this list: code (`text`), image (![alt](address)), link
// ([text](address)), strong (**text**), emphasis (*text* or _text_). Their contents are plain text:
// nothing nests. An address has no blanks and no ")".
//
// A listing's text comes from its vendor and may be hostile: the scan reads each character a fixed
// number of times (the next closing mark of each kind is looked up in tables built once), so a
// long run of marks that never close costs no more than ordinary text.
const INLINE_KINDS = ["code", "image", "link", "strong", "em"];

// For each position, the index of the next `mark` at or after it (the text's length when none).
function nextTable(text, isMark) {
  const table = new Int32Array(text.length + 1);
  let next = text.length;
  table[text.length] = next;
  for (let i = text.length - 1; i >= 0; i -= 1) {
    if (isMark(text.charCodeAt(i))) next = i;
    table[i] = next;
  }
  return table;
}

const BACKTICK = 0x60;
const BRACKET_CLOSE = 0x5d;
const STAR = 0x2a;
const UNDERSCORE = 0x5f;
const PAREN_OPEN = 0x28;
const PAREN_CLOSE = 0x29;
const isBlankOrClose = (c) => c === PAREN_CLOSE || /\s/.test(String.fromCharCode(c));

// The scanner over one text: `at(kind, i)` answers the match of `kind` starting at `i` as
// {end, a, b} (the end index and the captured texts), or null; `slice(from, to)` copies a part of
// the text. `visits()` counts the work done so far, in characters visited: every character read,
// every cell of a table built or looked up, every character copied. Tests hold it against the
// text's length, so a scan that comes back over the text fails however fast the machine is.
function inlineScanner(text) {
  let visits = 0;
  const tables = new Map();
  const next = (name, isMark, i) => {
    if (!tables.has(name)) {
      visits += text.length + 1;
      tables.set(name, nextTable(text, isMark));
    }
    visits += 1;
    return tables.get(name)[i];
  };
  const char = (i) => {
    visits += 1;
    return text.charCodeAt(i);
  };
  const slice = (from, to) => {
    visits += Math.max(0, Math.min(to, text.length) - from);
    return text.slice(from, to);
  };
  // A span of at least one character after `from`, closed by the next `mark`.
  const closedBy = (name, mark, from) => {
    const close = next(name, (c) => c === mark, from);
    return close < text.length && close > from ? close : -1;
  };
  // "(address)" starting at `open`: the end index after ")" or -1.
  const address = (open) => {
    if (char(open) !== PAREN_OPEN) return -1;
    const stop = next("address", isBlankOrClose, open + 1);
    return stop < text.length && stop > open + 1 && char(stop) === PAREN_CLOSE ? stop + 1 : -1;
  };
  const bracketed = (open, allowEmpty) => {
    const close = next("]", (c) => c === BRACKET_CLOSE, open + 1);
    if (close >= text.length || (!allowEmpty && close === open + 1)) return null;
    const end = address(close + 1);
    return end < 0 ? null : { end, a: slice(open + 1, close), b: slice(close + 2, end - 1) };
  };
  const at = (kind, i) => {
    const c = char(i);
    switch (kind) {
      case "code": {
        if (c !== BACKTICK) return null;
        const close = closedBy("`", BACKTICK, i + 1);
        return close < 0 ? null : { end: close + 1, a: slice(i + 1, close) };
      }
      case "image":
        return c === 0x21 && char(i + 1) === 0x5b ? bracketed(i + 1, true) : null;
      case "link":
        return c === 0x5b ? bracketed(i, false) : null;
      case "strong": {
        if (c !== STAR || char(i + 1) !== STAR) return null;
        const close = closedBy("*", STAR, i + 2);
        return close < 0 || char(close + 1) !== STAR ? null : { end: close + 2, a: slice(i + 2, close) };
      }
      case "em": {
        if (c !== STAR && c !== UNDERSCORE) return null;
        const close = c === STAR ? closedBy("*", STAR, i + 1) : closedBy("_", UNDERSCORE, i + 1);
        return close < 0 ? null : { end: close + 1, a: slice(i + 1, close) };
      }
      default:
        return null;
    }
  };
  return { at, slice, visits: () => visits };
}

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
  return parseInlineCounted(text, shopUrl).nodes;
}

// parseInline with the work it took (`visits`, see inlineScanner).
export function parseInlineCounted(text, shopUrl) {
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

  const scan = inlineScanner(text);
  let plainFrom = 0;
  let i = 0;
  while (i < text.length) {
    let found = null;
    for (const kind of INLINE_KINDS) {
      const m = scan.at(kind, i);
      if (m) {
        found = { kind, m };
        break;
      }
    }
    if (!found) {
      i += 1;
      continue;
    }
    push({ type: "text", text: scan.slice(plainFrom, i) });
    push(inlineNode(found.kind, found.m, shopUrl));
    i = found.m.end;
    plainFrom = i;
  }
  push({ type: "text", text: scan.slice(plainFrom, text.length) });
  return { nodes: out, visits: scan.visits() };
}

function inlineNode(kind, m, shopUrl) {
  switch (kind) {
    case "code":
    case "strong":
    case "em":
      return { type: kind, text: m.a };
    case "link": {
      const label = m.a;
      const href = m.b.trim();
      if (!addressCounts(href)) return { type: "text", text: label };
      if (isShopPath(href, shopUrl)) return { type: "link", text: label, href };
      const host = addressHost(href);
      return { type: "text", text: host ? `${label} (${host})` : label };
    }
    case "image": {
      const alt = m.a;
      const src = m.b.trim();
      // Only absolute addresses on the shop: the page policy lets images in from the shop's origin,
      // and a relative address would resolve against the page itself.
      if (addressCounts(src) && isShopPath(src, shopUrl) && !src.startsWith("/")) return { type: "image", src, alt };
      return { type: "text", text: alt };
    }
    default:
      return { type: "text", text: "" };
  }
}

// A text parsed once: its blocks with their inline records (`inline` on every block but code and
// rule). The component keeps this per text, so drawing again parses nothing.
export function parseMarkdown(source, shopUrl) {
  return parseBlocks(source).map((block) => {
    switch (block.type) {
      case "code":
      case "rule":
        return block;
      case "list":
        return { ...block, items: block.items.map((item) => parseInline(item, shopUrl)) };
      default:
        return { ...block, inline: parseInline(block.text, shopUrl) };
    }
  });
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
