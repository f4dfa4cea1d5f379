import { defineConfig } from "vitest/config";

// The page's rules run under jsdom; nothing here touches the native side (tests pass their own
// stand-in for the channel).
export default defineConfig({
  oxc: {
    jsx: { runtime: "automatic" },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{js,jsx}"],
  },
});
