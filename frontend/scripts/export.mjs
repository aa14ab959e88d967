// Copies the static export (out/) into the repository's dist/, replacing what was there.
// Next refuses a build folder outside the app's own folder, so the export is moved afterwards.
import { cpSync, existsSync, rmSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const out = path.join(root, "out");
const dist = path.resolve(root, "..", "dist");
if (!existsSync(path.join(out, "index.html"))) {
  console.error("export: out/index.html missing; did next build run?");
  process.exit(1);
}
rmSync(dist, { recursive: true, force: true });
cpSync(out, dist, { recursive: true });
console.log(`export: ${out} -> ${dist}`);
