import { describe, expect, it } from "vitest";
import { motionForm } from "./motion.js";

describe("the form of motion", () => {
  it("is lean only where the shell marked it so, and full otherwise", () => {
    const cases = [
      ["lean", "lean"],
      ["full", "full"],
      [null, "full"],
      ["", "full"],
      ["Lean", "full"],
    ];
    for (const [mark, form] of cases) {
      const root = document.createElement("html");
      if (mark !== null) root.setAttribute("data-motion", mark);
      expect(motionForm(root), String(mark)).toBe(form);
    }
  });
});
