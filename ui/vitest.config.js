import { defineConfig } from "vitest/config";

// The page's rules run under jsdom; nothing here touches the native side (tests pass their own
// stand-in for the channel).
export default defineConfig({
  oxc: {
    jsx: { runtime: "automatic" },
  },
  test: {
    environment: "jsdom",
    // The limit only catches a test that hangs: on a loaded machine the first test of a screen's
    // file (which pays for loading the screen) can take several seconds of real time.
    testTimeout: 20_000,
    include: ["src/**/*.test.{js,jsx}"],
  },
});
