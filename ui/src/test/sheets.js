// Reads the classes a style sheet defines, for the check that every class has one owner.
//
// A sheet defines a class when a selector's subject (its last compound) names that class and no
// other: `.card`, `.card:hover`, `.shelf .card`, `:is(.a, .b) .card`. A class that only narrows
// another one in the same compound (`.lib-btn.ghost`, `.door.is-current`) is a modifier of its
// owner's class, and one that only gives context (`.welcome .story-title`) is a reference: neither
// defines anything. Two sheets defining the same class style the same elements from two places,
// and whichever loads last wins wherever both match.

// The sheet's text without comments and strings (a "{" inside either is no block).
function stripped(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, " ").replace(/"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'/g, '""');
}

// Every style rule as {selectors, body}: its selector list and its declarations, inside at-rules such
// as @media too; the steps of keyframes ("from", "50%") and at-rules themselves are left out.
export function styleRules(text) {
  const source = stripped(text);
  const rules = [];
  const stack = [];
  let start = 0;
  for (let i = 0; i < source.length; i += 1) {
    const ch = source[i];
    if (ch === "{") {
      const prelude = source.slice(start, i).trim();
      const inKeyframes = stack.some((p) => /^@(-webkit-)?keyframes\b/.test(p.prelude));
      const rule = !prelude.startsWith("@") && !inKeyframes ? { selectors: prelude, body: "" } : null;
      if (rule) rules.push(rule);
      stack.push({ prelude, rule, from: i + 1 });
      start = i + 1;
    } else if (ch === "}") {
      const open = stack.pop();
      if (open?.rule) open.rule.body = source.slice(open.from, i).trim();
      start = i + 1;
    } else if (ch === ";") {
      start = i + 1;
    }
  }
  return rules;
}

// The selector lists of every style rule (see styleRules).
export function selectorLists(text) {
  return styleRules(text).map((rule) => rule.selectors);
}

// Splits at the top level only (outside parentheses and brackets).
function splitTop(text, isSeparator) {
  const parts = [];
  let depth = 0;
  let current = "";
  for (const ch of text) {
    if (ch === "(" || ch === "[") depth += 1;
    if (ch === ")" || ch === "]") depth -= 1;
    if (depth === 0 && isSeparator(ch)) {
      parts.push(current);
      current = "";
    } else {
      current += ch;
    }
  }
  parts.push(current);
  return parts.map((p) => p.trim()).filter(Boolean);
}

const CLASS = /\.(-?[_a-zA-Z][-_a-zA-Z0-9]*)/g;

// The alternatives a compound stands for: `:is(.a, .b).c` is `.a.c` or `.b.c`. Other functional
// pseudo-classes (:not, :has, :nth-child) only filter, so what is inside them is dropped.
function alternatives(compound) {
  const match = /:(is|where)\(/.exec(compound);
  if (!match) return [compound.replace(/:[-a-z]+\((?:[^()]|\([^()]*\))*\)/g, "")];
  let depth = 0;
  let end = match.index + match[0].length;
  for (; end < compound.length; end += 1) {
    if (compound[end] === "(") depth += 1;
    if (compound[end] === ")") {
      if (depth === 0) break;
      depth -= 1;
    }
  }
  const inside = compound.slice(match.index + match[0].length, end);
  const before = compound.slice(0, match.index);
  const after = compound.slice(end + 1);
  return splitTop(inside, (ch) => ch === ",").flatMap((alt) => alternatives(before + alt + after));
}

// The classes a sheet defines (see above), as a set.
export function definedClasses(text) {
  const defined = new Set();
  for (const list of selectorLists(text)) {
    for (const selector of splitTop(list, (ch) => ch === ",")) {
      const compounds = splitTop(selector, (ch) => /[\s>+~]/.test(ch));
      const subject = compounds[compounds.length - 1] ?? "";
      for (const alt of alternatives(subject)) {
        const classes = [...alt.replace(/::?[-a-z]+/g, "").matchAll(CLASS)].map((m) => m[1]);
        if (classes.length === 1) defined.add(classes[0]);
      }
    }
  }
  return defined;
}

// Every class defined by more than one of the named sheets: [{ name, sheets }] in name order.
export function sharedClasses(sheets) {
  const owners = new Map();
  for (const [sheet, text] of Object.entries(sheets)) {
    for (const name of definedClasses(text)) owners.set(name, [...(owners.get(name) ?? []), sheet]);
  }
  return [...owners]
    .filter(([, names]) => names.length > 1)
    .map(([name, names]) => ({ name, sheets: names.sort() }))
    .sort((a, b) => a.name.localeCompare(b.name));
}

// The compounds of a selector, last (its subject) at the end.
function compoundsOf(selector) {
  return splitTop(selector, (ch) => /[\s>+~]/.test(ch));
}

// The classes a compound names in any of its alternatives, pseudo-elements left out.
function classesIn(compound) {
  return alternatives(compound).map((alt) => [...alt.replace(/::?[-a-z]+/g, "").matchAll(CLASS)].map((m) => m[1]));
}

// Every selector of a screen's sheet that styles a class of the shared base outside the screen's own
// root: [{ sheet, selector, names }] in the sheets' order. `base` is the shared base's sheet (its
// classes: buttons, links, visually hidden text ...), `sheets` the screens' and the frame's sheets.
//
// A selector whose subject names a class of the base (alone, `.btn`, or narrowed, `.btn.wide`)
// restyles that class wherever it matches. It stays inside the screen when one of its ancestor
// compounds names, in each of its alternatives, a class the same sheet owns (`.store .btn`,
// `:is(.store, .listing) .btn`); a class the sheet only refers to, or one of the base's own, is no
// root of it.
export function baseRestyles(base, sheets) {
  const shared = definedClasses(base);
  const found = [];
  for (const [sheet, text] of Object.entries(sheets)) {
    const owned = new Set([...definedClasses(text)].filter((name) => !shared.has(name)));
    for (const list of selectorLists(text)) {
      for (const selector of splitTop(list, (ch) => ch === ",")) {
        const compounds = compoundsOf(selector);
        const subject = compounds.pop() ?? "";
        const names = [...new Set(classesIn(subject).flat().filter((name) => shared.has(name)))];
        if (names.length === 0) continue;
        const inRoot = compounds.some((compound) =>
          classesIn(compound).every((classes) => classes.some((name) => owned.has(name))),
        );
        if (!inRoot) found.push({ sheet, selector, names });
      }
    }
  }
  return found;
}

// Every rule of the named sheets that takes the focus ring away from a focused element: a selector
// whose subject is focused (`:focus`, `:focus-visible`) with an outline of none, zero width, hidden or
// transparent. [{ sheet, selectors }] in the sheets' order. The page shows focus one way, the shared
// base's 2 px ring, which stands out from any neighbour; a tint of a background does not.
export function focusRingRemovals(sheets) {
  const gone = (body) =>
    body.split(";").some((declaration) => {
      const match = /^\s*outline(?:-style|-width|-color)?\s*:(.*)$/.exec(declaration);
      const words = match ? match[1].replace(/!important/, "").trim().split(/\s+/) : [];
      return words.some((word) => ["none", "hidden", "transparent", "0", "0px"].includes(word));
    });
  const found = [];
  for (const [sheet, text] of Object.entries(sheets)) {
    for (const { selectors, body } of styleRules(text)) {
      const focused = splitTop(selectors, (ch) => ch === ",").some((selector) =>
        /:focus(?:-visible)?(?![-\w])/.test(compoundsOf(selector).pop() ?? ""),
      );
      if (focused && gone(body)) found.push({ sheet, selectors });
    }
  }
  return found;
}
