import { describe, expect, it } from "vitest";
import { productArt } from "./art.js";

describe("product art", () => {
  it.each([
    ["scenery", "lenticular-wing"],
    ["mission", "lenticular-wing"],
    ["weather", "hero-overcast-wing"],
    ["utility", "hero-overcast-wing"],
    ["sound", "hero-overcast-wing"],
    ["aircraft", "sunset-a350"],
    ["plugin", "sunset-a350"],
  ])("a %s product without a cover shows the %s photograph", (kind, photo) => {
    const art = productArt({ kind, cover: null });
    expect(art.editorial).toBe(true);
    expect(art.src).toContain(photo);
  });

  it("uses the cover when there is one", () => {
    expect(productArt({ kind: "scenery", cover: "https://shop/c.webp" })).toEqual({ src: "https://shop/c.webp", editorial: false });
  });
});
