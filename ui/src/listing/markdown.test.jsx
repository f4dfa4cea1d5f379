import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it, vi } from "vitest";
import Markdown from "./Markdown.jsx";
import { isShopPath } from "../format/index.js";
import { featuresLayout, parseBlocks, parseInline, parseInlineCounted } from "./markdown.js";

// The shop-path rule, counted: every link the inline parse meets asks it once.
vi.mock("../format/index.js", async (importOriginal) => {
  const actual = await importOriginal();
  return { ...actual, isShopPath: vi.fn(actual.isShopPath) };
});

afterEach(cleanup);

const SHOP = "https://www.darodevevstore.com";
const html = (text, features = false) => renderToStaticMarkup(<Markdown text={text} shopUrl={SHOP} features={features} />);
const body = (markup) => markup.replace(/^<div class="md">/, "").replace(/<\/div>$/, "");
const LINK = (text) => `<button type="button" role="link" class="md-link">${text}</button>`;

describe("Markdown blocks", () => {
  it.each([
    ["plain lines join into one paragraph", "one\ntwo\n\nthree", "<p>one two</p><p>three</p>"],
    ["CRLF counts as LF", "one\r\ntwo\r\n\r\nthree", "<p>one two</p><p>three</p>"],
    ["headings one to four", "# A\n## B\n### C\n#### D", "<h2>A</h2><h3>B</h3><h4>C</h4><h5>D</h5>"],
    ["five hashes or no blank are text", "##### E\n#F", "<p>##### E #F</p>"],
    ["a heading ends the paragraph", "text\n# Head\nmore", "<p>text</p><h2>Head</h2><p>more</p>"],
    ["rules of three or more", "a\n---\n***\n_____\nb", "<p>a</p><hr/><hr/><hr/><p>b</p>"],
    ["unordered items", "- one\n* two\n  + three", "<ul><li>one</li><li>two</li><li>three</li></ul>"],
    ["ordered items", "1. one\n2) two", "<ol><li>one</li><li>two</li></ol>"],
    ["a change of list kind starts a new list", "- a\n1. b\n- c", "<ul><li>a</li></ul><ol><li>b</li></ol><ul><li>c</li></ul>"],
    ["a plain line continues the last item", "- one\n  more of it\n- two", "<ul><li>one more of it</li><li>two</li></ul>"],
    ["a blank line ends the list", "- one\n\nafter", "<ul><li>one</li></ul><p>after</p>"],
    ["an item ends the paragraph", "para\n- item", "<p>para</p><ul><li>item</li></ul>"],
    ["quote lines join", "> one\n>two\nplain", "<blockquote>one two</blockquote><p>plain</p>"],
    ["a quote ends the list", "- a\n> q", "<ul><li>a</li></ul><blockquote>q</blockquote>"],
    [
      "code keeps its lines as they are",
      "before\n```js\n  let a = 1;\n\n# not a heading\n```\nafter",
      "<p>before</p><pre><code>  let a = 1;\n\n# not a heading</code></pre><p>after</p>",
    ],
    ["code still open at the end shows as code", "```\nx <b>\ny", "<pre><code>x &lt;b&gt;\ny</code></pre>"],
  ])("%s", (_, input, expected) => {
    expect(body(html(input))).toBe(expected);
  });
});

describe("Markdown inline", () => {
  it.each([
    ["code, strong and emphasis", "a `x*y*` **b** *c* _d_", "<p>a <code>x*y*</code> <strong>b</strong> <em>c</em> <em>d</em></p>"],
    ["none of them nests", "**a [b](/p/x) c**", "<p><strong>a [b](/p/x) c</strong></p>"],
    ["the leftmost wins", "*a `b* c`", "<p><em>a `b</em> c`</p>"],
    ["a shop path is a link", "see [the docs](/p/a320#faq)", `<p>see ${LINK("the docs")}</p>`],
    ["an address on the shop is a link", `[x](${SHOP}/dev/acme)`, `<p>${LINK("x")}</p>`],
    ["an outside address shows its host", "[site](https://example.org/a?b=1)", "<p>site (example.org)</p>"],
    ["a mail address shows itself", "[write](mailto:help@acme.test?subject=Hi)", "<p>write (help@acme.test)</p>"],
    ["a protocol-relative address is outside", "[x](//evil.test/p)", "<p>x (evil.test)</p>"],
    ["a look-alike host is outside", "[x](https://www.darodevevstore.com.evil.test/p)", "<p>x (www.darodevevstore.com.evil.test)</p>"],
    ["a script address is text", "[click](javascript:steal)", "<p>click</p>"],
    ["a script address in upper case is text", "[click](JavaScript:steal)", "<p>click</p>"],
    ["an address ends at the first bracket", "[click](javascript:alert(1))", "<p>click)</p>"],
    ["a data address is text", "[x](data:text/html,hi)", "<p>x</p>"],
    ["an image on the shop shows", `![Cockpit](${SHOP}/media/c.webp)`, `<p><span class="md-picture"><img src="${SHOP}/media/c.webp" alt="Cockpit" loading="lazy"/></span></p>`],
    ["a relative image shows its alt", "![Cockpit](/media/c.webp)", "<p>Cockpit</p>"],
    ["an outside image shows its alt", "![Tracker](https://evil.test/pixel.gif)", "<p>Tracker</p>"],
    ["a script image shows its alt", "![x](javascript:steal)", "<p>x</p>"],
    ["an address with blanks is no address", "[a](/p/x y)", "<p>[a](/p/x y)</p>"],
    [
      "raw HTML stays text",
      '<script>alert(1)</script><img src=x onerror="alert(2)">',
      "<p>&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x onerror=&quot;alert(2)&quot;&gt;</p>",
    ],
  ])("%s", (_, input, expected) => {
    expect(body(html(input))).toBe(expected);
  });

  // The picture's box is there before the picture, and stays when it fails: what follows it never
  // moves. A failed picture's box says what it was.
  it("keeps a picture's place before it arrives and after it fails", () => {
    render(<Markdown text={`Before\n\n![The panel at night](${SHOP}/media/p.svg)\n\nAfter`} shopUrl={SHOP} />);
    const box = document.querySelector(".md-picture");
    const img = screen.getByRole("img", { name: "The panel at night" });
    expect(box.contains(img)).toBe(true);
    expect(img.getAttribute("loading")).toBe("lazy");
    fireEvent.error(img);
    expect(document.querySelector(".md-picture")).toBe(box);
    expect(box.className).toBe("md-picture is-failed");
    expect(box.textContent).toBe("The panel at night");
    expect(screen.queryByRole("img")).toBeNull();
  });

  it("opens a shop link through the opener and nothing else", () => {
    const onOpen = vi.fn();
    render(<Markdown text={"[Docs](/p/x) and [ext](https://example.org)"} shopUrl={SHOP} onOpen={onOpen} />);
    expect(screen.getAllByRole("link")).toHaveLength(1);
    fireEvent.click(screen.getByRole("link", { name: "Docs" }));
    expect(onOpen).toHaveBeenCalledWith("/p/x");
    expect(document.querySelector("a[href]")).toBeNull();
  });
});

describe("features layout", () => {
  it.each([
    ["no heading", "Just text.", null],
    ["one heading", "Lead\n# Only", null],
    ["two headings", "# One\nfirst\n# Two\nsecond", { lead: 0, panels: [["One", 1], ["Two", 1]] }],
    ["two headings after a lead", "Lead line\n\n- item\n## One\n# Two\nx\n\ny", { lead: 2, panels: [["One", 0], ["Two", 2]] }],
  ])("%s", (_, input, expected) => {
    const layout = featuresLayout(parseBlocks(input));
    if (expected === null) {
      expect(layout).toBeNull();
      return;
    }
    expect(layout.lead).toHaveLength(expected.lead);
    expect(layout.panels.map((p) => [p.heading.text, p.blocks.length])).toEqual(expected.panels);
  });

  it("renders panels only with two headings", () => {
    expect(html("Lead\n# Only\ntext", true)).toBe('<div class="md"><p>Lead</p><h2>Only</h2><p>text</p></div>');
    expect(html("Lead\n# One\na\n# Two\nb", true)).toBe(
      '<div class="md md-features"><div class="md-lead"><p>Lead</p></div><div class="md-panels">' +
        '<section class="md-panel"><h2>One</h2><p>a</p></section>' +
        '<section class="md-panel"><h2>Two</h2><p>b</p></section></div></div>',
    );
    expect(html("# One\n# Two", true)).toBe(
      '<div class="md md-features"><div class="md-panels"><section class="md-panel"><h2>One</h2></section>' +
        '<section class="md-panel"><h2>Two</h2></section></div></div>',
    );
  });
});

// The inline rules written as the patterns they are, tried over the whole rest at every step: slow
// on long texts, but plainly right, so the parser must agree with it.
const PATTERNS = [
  ["code", /`([^`]+)`/],
  ["image", /!\[([^\]]*)\]\(([^)\s]+)\)/],
  ["link", /\[([^\]]+)\]\(([^)\s]+)\)/],
  ["strong", /\*\*([^*]+)\*\*/],
  ["em", /\*([^*]+)\*|_([^_]+)_/],
];
function spansByPatterns(text) {
  const out = [];
  let rest = text;
  while (rest) {
    let best = null;
    for (const [kind, pattern] of PATTERNS) {
      const m = pattern.exec(rest);
      if (m && (best === null || m.index < best.m.index)) best = { kind, m };
    }
    if (!best) break;
    const { kind, m } = best;
    out.push([kind, m[1] ?? m[2], kind === "link" ? m[2] : null]);
    rest = rest.slice(best.m.index + best.m[0].length);
  }
  return out;
}
const spansOf = (nodes) =>
  nodes
    .filter((node) => node.type !== "text")
    .map((node) => (node.type === "link" ? ["link", node.text, node.href] : [node.type, node.text, null]));

// The inline parse's work, in characters visited (parseInlineCounted): at least the text itself, and
// at most a fixed number of visits per character, whatever the text holds. A count rather than a
// clock, so that a parse that goes back over the text fails on a fast machine too.
const VISITS_PER_CHARACTER = 16;
const expectLinearWork = (text, visits) => {
  expect(visits).toBeGreaterThanOrEqual(text.length);
  expect(visits).toBeLessThanOrEqual(VISITS_PER_CHARACTER * (text.length + 1));
};

// Marks that open a span and never close it, each named by itself.
const UNCLOSED_MARKS = [
  ["[", "["],
  ["![", "!["],
  ["[a](", "[a]("],
  ["[x]", "[x]"],
  ["`", "`"],
  ["**", "**"],
  ["_", "_"],
];

describe("inline parse of any text", () => {
  it("agrees with the patterns on thousands of texts made of the marks", () => {
    // Shop links only, so that every link and image comes out as a record to compare.
    const pieces = ["[", "]", "(", ")", "!", "*", "**", "_", "`", " ", "a", "b", "/p/x", "\n"];
    let seed = 19;
    const random = () => {
      seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648;
      return seed / 2_147_483_648;
    };
    for (let n = 0; n < 4_000; n += 1) {
      let text = "";
      const length = 1 + Math.floor(random() * 24);
      for (let k = 0; k < length; k += 1) text += pieces[Math.floor(random() * pieces.length)];
      const expected = spansByPatterns(text).filter(([kind]) => kind !== "image");
      const { nodes, visits } = parseInlineCounted(text, SHOP);
      const got = spansOf(nodes).filter(([kind]) => kind !== "image");
      expect([text, got]).toEqual([text, expected]);
      expectLinearWork(text, visits);
    }
  });

  // A vendor's text of marks that never close: each shows as itself, at once. Before, the link rule
  // scanned to the end of the text from every "[" (20 to 45 s for this size).
  it.each(UNCLOSED_MARKS)("200 KB of %s show as text", (_, unit) => {
    const text = unit.repeat(Math.ceil(200_000 / unit.length));
    expect(parseInline(text, SHOP)).toEqual([{ type: "text", text }]);
  }, 15_000);

  // The same marks, and long texts of spans that do close, counted at two sizes: the work grows with
  // the text and no faster.
  it.each([
    ...UNCLOSED_MARKS,
    ["closed spans", "[a](/p/x) **b** `c` *d* _e_ ![f](/p/y) "],
    ["plain words", "plain words "],
  ])("the work on %s is linear in the text", (_, unit) => {
    for (const size of [2_000, 200_000]) {
      const text = unit.repeat(Math.ceil(size / unit.length));
      expectLinearWork(text, parseInlineCounted(text, SHOP).visits);
    }
  }, 15_000);

  it("a listing text is parsed once, not again on every drawing", () => {
    const text = "See [the docs](/p/x) and [the forum](https://forum.example.org).";
    const view = render(<Markdown text={text} shopUrl={SHOP} onOpen={() => {}} />);
    const asked = isShopPath.mock.calls.length;
    expect(asked).toBeGreaterThan(0);
    view.rerender(<Markdown text={text} shopUrl={SHOP} onOpen={() => {}} />);
    view.rerender(<Markdown text={text} shopUrl={SHOP} onOpen={() => {}} />);
    expect(isShopPath.mock.calls.length).toBe(asked);
    view.rerender(<Markdown text={`${text} [More](/p/y)`} shopUrl={SHOP} onOpen={() => {}} />);
    expect(isShopPath.mock.calls.length).toBeGreaterThan(asked);
  });
});
