import { defineConfig } from "vite";

// The build's output is embedded into the program (src/app/embed.mjs), which serves it on its own
// scheme: assets keep absolute paths, and nothing is split into chunks the page would fetch later.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
  },
  oxc: {
    jsx: { runtime: "automatic" },
  },
});
