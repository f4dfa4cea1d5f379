import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { definedClasses, sharedClasses } from "../test/sheets.js";

const SRC = join(dirname(fileURLToPath(import.meta.url)), "..");

// The theme's sheet is the base every screen builds on (tokens, buttons, links); a screen may give
// those a look of its own inside its own root. Every other sheet belongs to one screen or to the
// frame, and no two of them define the same class.
const THEME = "theme/tokens.css";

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
});
