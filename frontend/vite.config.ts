/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Secret build variables reach the page only as "set or not" (for the environment overview), never by value.
const SECRET_BUILD_VARIABLES = ["BRIDGE_TOKEN", "PHONE_TOKEN", "IMAGE_API_KEY", "VIDEO_API_KEY"].map(
  (name) => `VITE_VANTORIX_${name}`,
);
const secretBuildVariablesSet = SECRET_BUILD_VARIABLES.filter((name) => Boolean(process.env[name]?.trim()));

// The page is embedded in the launcher and served from its own scheme, so every address
// is relative to the document and no inline module preload script is emitted.
export default defineConfig({
  base: "./",
  plugins: [react()],
  define: { __VANTORIX_SECRET_ENV_SET__: JSON.stringify(secretBuildVariablesSet) },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: false,
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}", "tests/integration/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // A loaded CI machine can be slow to render; fake timers keep the tests' own clocks exact.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
