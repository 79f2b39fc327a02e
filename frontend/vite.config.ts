import { defineConfig } from "vite";

export default defineConfig({
  base: "/",
  // Pages are Preact components written in TSX.
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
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
