import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { baseRestyles, definedClasses, focusRingRemovals, sharedClasses, styleRules } from "../test/sheets.js";

const SRC = join(dirname(fileURLToPath(import.meta.url)), "..");

// The theme's sheet is the base every screen builds on (tokens, buttons, links); a screen may give
// those a look of its own inside its own root, never for the whole page. Every other sheet belongs
// to one screen or to the frame, and no two of them define the same class.
const THEME = "theme/tokens.css";

function theme() {
  return readFileSync(join(SRC, THEME), "utf8");
}

function screenSheets() {
  const sheets = {};
  for (const folder of readdirSync(SRC, { withFileTypes: true })) {
    if (!folder.isDirectory()) continue;
    for (const file of readdirSync(join(SRC, folder.name))) {
      if (!file.endsWith(".css")) continue;
      const path = relative(SRC, join(SRC, folder.name, file));
      if (path !== THEME) sheets[path] = readFileSync(join(SRC, path), "utf8");
    }
  }
  return sheets;
}

describe("the classes a style sheet defines", () => {
  it.each([
    [".card { padding: 0 }", ["card"]],
    [".card:hover, .shelf > .card::after { color: red }", ["card"]],
    [":is(.store, .listing) .btn { height: 40px }", ["btn"]],
    [":is(.store, .listing) { --pad: 1px }", ["store", "listing"]],
    [".lib-btn.ghost { border: 0 }", []],
    [":is(.hero-photo, .doors-photo).is-current { opacity: 1 }", []],
    [".welcome .story-title { font-size: 40px }", ["story-title"]],
    [".ribbons + .store .hero { margin: 0 }", ["hero"]],
    [".x:not(.y) { margin: 0 }", ["x"]],
    ["@media (max-width: 1119px) { .side { order: 2 } }", ["side"]],
    ["@keyframes rise { from { opacity: 0 } 50% { opacity: 1 } }", []],
    ['/* .old { } */ .a[data-k="{.b}"] { content: "}" }', ["a"]],
  ])("%s defines %j", (sheet, classes) => {
    expect([...definedClasses(sheet)].sort()).toEqual([...classes].sort());
  });

  it("finds a class two sheets define, with both sheets", () => {
    expect(
      sharedClasses({
        "frame/frame.css": ".card { padding: 24px } .panel-x { margin: 0 }",
        "store/store.css": ".shelf .card { padding: 0 } .card.is-selected { color: red }",
        "library/library.css": ".lib-btn.is-selected { color: red }",
      }),
    ).toEqual([{ name: "card", sheets: ["frame/frame.css", "store/store.css"] }]);
  });
});

describe("the page's style sheets", () => {
  it("give every class one owner", () => {
    const sheets = screenSheets();
    expect(Object.keys(sheets)).toContain("store/store.css");
    expect(Object.keys(sheets)).toContain("frame/frame.css");
    expect(sharedClasses(sheets)).toEqual([]);
  });

  it("restyle the shared base only inside a screen's own root", () => {
    const sheets = screenSheets();
    // The check reads the base's classes from the base itself: these are among them.
    expect([...definedClasses(theme())]).toEqual(
      expect.arrayContaining(["btn", "btn-primary", "link", "visually-hidden", "accent-text", "selectable"]),
    );
    expect(baseRestyles(theme(), sheets)).toEqual([]);
  });

  it("leave the base's focus ring on every focused element", () => {
    expect(focusRingRemovals(screenSheets())).toEqual([]);
    // The base takes the outline away only from focus a pointer gave, and rings the rest in 2 px.
    expect(focusRingRemovals({ [THEME]: theme() }).map((f) => f.selectors)).toEqual([":focus"]);
    const ring = styleRules(theme()).find((rule) => rule.selectors === ":focus-visible");
    expect(ring?.body).toMatch(/outline:\s*2px solid var\(--focus\)/);
  });
});

describe("a rule that takes the focus ring away", () => {
  it.each([
    [".list li:hover, .list li:focus { outline: none; background: #222 }", true],
    [".search-input:focus { border-color: red; outline: 0 }", true],
    ["@media (min-width: 1px) { .tab:focus-visible { outline-style: none } }", true],
    [".tab:focus-visible { outline: 2px solid transparent !important }", true],
    [".tab:focus-visible { outline-color: transparent }", true],
    [".tab:focus-visible { outline-offset: 0 }", false],
    [".list li:focus { background: #222 }", false],
    [".list:focus-within li { outline: none }", false],
    [".list li:focus .icon { outline: none }", false],
    [".tab:hover { outline: none }", false],
  ])("%s: %s", (sheet, found) => {
    expect(focusRingRemovals({ "store/store.css": sheet }).length > 0).toBe(found);
  });
});

describe("a screen's restyling of the shared base", () => {
  const base = ".btn { height: 38px } .btn-primary { border: 0 } .link { color: red } .visually-hidden { width: 1px }";
  const own = ":is(.store, .listing) { --pad: 1px } .shelf { gap: 0 } ";
  it.each([
    // Inside the screen's own root: allowed.
    [":is(.store, .listing) .btn { height: 40px }", []],
    [".store .btn:hover, .shelf > .btn-primary { filter: none }", []],
    ["@media (max-width: 900px) { .shelf .link { color: blue } }", []],
    [".shelf .btn svg { flex: none }", []],
    // For the whole page, or inside a root the sheet does not own.
    [".btn { height: 60px }", [".btn"]],
    [".visually-hidden { position: static; width: auto }", [".visually-hidden"]],
    ["@media (max-width: 900px) { .link:hover { color: blue } }", [".link:hover"]],
    [".btn.wide, .shelf .btn { width: 100% }", [".btn.wide"]],
    [":is(.store, .library) .btn { height: 40px }", [":is(.store, .library) .btn"]],
    [".lib-row .btn-primary { border: 1px }", [".lib-row .btn-primary"]],
    [".btn .shelf-x, .link + .btn { margin: 0 }", [".link + .btn"]],
  ])("%s outside the root: %j", (rules, selectors) => {
    const found = baseRestyles(base, { "store/store.css": own + rules });
    expect(found.map((f) => f.selector)).toEqual(selectors);
    for (const f of found) expect(f.sheet).toBe("store/store.css");
  });

  it("names the base's class and the sheet", () => {
    expect(
      baseRestyles(base, {
        "store/store.css": ".store { color: red } .store .btn { height: 40px }",
        "library/library.css": ".lib-screen { gap: 0 } .visually-hidden { position: static }",
      }),
    ).toEqual([{ sheet: "library/library.css", selector: ".visually-hidden", names: ["visually-hidden"] }]);
  });
});
