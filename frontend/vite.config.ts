import { defineConfig } from "vite";

export default defineConfig({
  base: "/",
  // Pages are Preact components written in TSX. The script is written in ASCII (other characters
  // as \u escapes): the web engine keeps an all-ASCII script as the bytes it received, while a
  // single character outside Latin-1 makes it decode and keep the whole text in two bytes a
  // character.
  esbuild: { jsx: "automatic", jsxImportSource: "preact", charset: "ascii" },
  // The build writes into the build folder it is given (--outDir), never into the checkout.
  build: {
    assetsDir: "assets",
    emptyOutDir: true,
    target: "es2020",
    sourcemap: false,
    // One script and one style sheet: the native window reads them from memory anyway.
    modulePreload: { polyfill: false },
  },
});
