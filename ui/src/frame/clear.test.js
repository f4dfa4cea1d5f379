import { describe, expect, it } from "vitest";
import { clearShift, RING_ROOM } from "./clear.js";

// An 800x500 window: the view below the 72-pixel masthead, notices over its bottom right.
const VIEW = { left: 232, top: 72, right: 800, bottom: 500 };
const rect = (left, top, width, height) => ({ left, top, right: left + width, bottom: top + height });
const LOWER = rect(424, 380, 356, 100);
const UPPER = rect(424, 270, 356, 100);

describe("a focused control clear of the notices", () => {
  it.each([
    ["no notice over it", rect(264, 300, 120, 40), [LOWER], 0],
    ["beside the notices' column", rect(264, 400, 140, 40), [LOWER], 0],
    ["under a notice: up until its ring clears the notice", rect(500, 400, 120, 40), [LOWER], 440 + RING_ROOM - 380],
    ["its ring alone under a notice", rect(500, 340, 120, 38), [LOWER], 378 + RING_ROOM - 380],
    ["under the lower of two: above both", rect(500, 400, 120, 40), [UPPER, LOWER], 440 + RING_ROOM - 270],
    [
      "taller than the room above the notices: its top at the view's top",
      rect(440, 200, 238, 300),
      [LOWER],
      200 - RING_ROOM - 72,
    ],
  ])("%s", (_, target, notices, shift) => {
    expect(clearShift(target, notices, VIEW)).toBe(shift);
  });
});
