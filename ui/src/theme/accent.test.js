import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

// Text drawn on the accent gradient (primary buttons, the sale flag, an avatar's initial, the play
// mark) must read at 4.5:1 wherever it lies on it: against each of the gradient's stops, in every
// season's palette. A label long enough to reach the last stop is no rarer than a short one.

const SRC = join(dirname(fileURLToPath(import.meta.url)), "..");

function sheets() {
  const found = {};
  for (const folder of readdirSync(SRC, { withFileTypes: true })) {
    if (!folder.isDirectory()) continue;
    for (const file of readdirSync(join(SRC, folder.name))) {
      if (file.endsWith(".css")) found[relative(SRC, join(SRC, folder.name, file))] = readFileSync(join(SRC, folder.name, file), "utf8");
    }
  }
  return found;
}

// The innermost rule blocks of a sheet: [selector, {property: value}].
function rules(sheet) {
  const out = [];
  const text = sheet.replace(/\/\*[\s\S]*?\*\//g, "");
  for (const [, selector, body] of text.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const declarations = {};
    for (const part of body.split(";")) {
      const at = part.indexOf(":");
      if (at > 0) declarations[part.slice(0, at).trim()] = part.slice(at + 1).trim();
    }
    out.push([selector.trim(), declarations]);
  }
  return out;
}

// The custom properties of each palette: the everyday one (:root) and each season's over it.
function palettes(tokens) {
  const all = rules(tokens);
  const base = Object.fromEntries(all.filter(([s]) => s === ":root").flatMap(([, d]) => Object.entries(d)));
  const found = { everyday: base };
  for (const [selector, declarations] of all) {
    const season = /^:root\[data-season="([^"]+)"\]$/.exec(selector);
    if (season) found[season[1]] = { ...base, ...declarations };
  }
  return found;
}

function resolve(value, properties) {
  const name = /^var\((--[\w-]+)\)$/.exec(value);
  return name ? resolve(properties[name[1]], properties) : value;
}

function luminance(hex) {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255);
  const channel = (v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

describe("the contrast ratio", () => {
  it.each([
    ["#000000", "#ffffff", 21],
    ["#777777", "#ffffff", 4.48],
    ["#1a0a12", "#e5237e", 4.45],
  ])("of %s and %s is %s", (a, b, ratio) => {
    expect(contrast(a, b)).toBeCloseTo(ratio, 2);
  });
});

describe("text on the accent gradient", () => {
  const tokens = readFileSync(join(SRC, "theme/tokens.css"), "utf8");
  const seasons = palettes(tokens);
  const uses = Object.entries(sheets()).flatMap(([path, sheet]) =>
    rules(sheet)
      // Text in the gradient itself (the gradient clipped to its glyphs) is the page audit's to read.
      .filter(([, d]) => /var\(--accent\)/.test(d.background ?? d["background-image"] ?? "") && d.color)
      .filter(([, d]) => d["background-clip"] !== "text" && d["-webkit-background-clip"] !== "text")
      .map(([selector, d]) => [`${path} ${selector}`, d.color]),
  );

  it("is found in the sheets (the primary buttons among it)", () => {
    expect(uses.map(([where]) => where)).toEqual(
      expect.arrayContaining(["theme/tokens.css .btn-primary", "store/store.css :is(.store, .listing) .btn-primary"]),
    );
  });

  it("reads at 4.5:1 on every stop of the gradient in every palette", () => {
    const short = [];
    for (const [season, properties] of Object.entries(seasons)) {
      const stops = resolve("var(--accent)", properties).match(/#[0-9a-f]{6}/gi);
      expect(stops.length).toBeGreaterThan(1);
      for (const [where, value] of uses) {
        const colour = resolve(value, properties);
        expect(colour, `${where} in the ${season} palette`).toMatch(/^#[0-9a-f]{6}$/i);
        for (const stop of stops) {
          const ratio = contrast(colour, stop);
          if (ratio < 4.5) short.push(`${where} in the ${season} palette: ${colour} on ${stop} reads ${ratio.toFixed(2)}:1`);
        }
      }
    }
    expect(short).toEqual([]);
  });
});
