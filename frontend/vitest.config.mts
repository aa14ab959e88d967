import { defineConfig } from "vitest/config";

export default defineConfig({
  resolve: { alias: { "@": import.meta.dirname } },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.{ts,tsx}", "**/__tests__/**/*.test.{ts,tsx}"],
    exclude: ["node_modules/**"],
  },
});
