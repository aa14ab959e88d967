// Copies the static export (out/) into the repository's dist/, replacing what was there, with each
// page rewritten to paint before its code runs (paint-first.mjs).
// Next refuses a build folder outside the app's own folder, so the export is moved afterwards.
import { cpSync, existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { paintFirst } from "./paint-first.mjs";

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const out = path.join(root, "out");
const dist = path.resolve(root, "..", "dist");
if (!existsSync(path.join(out, "index.html"))) {
  console.error("export: out/index.html missing; did next build run?");
  process.exit(1);
}
rmSync(dist, { recursive: true, force: true });
cpSync(out, dist, { recursive: true });
let rewritten = 0;
for (const entry of readdirSync(dist, { recursive: true, withFileTypes: true })) {
  if (!entry.isFile() || !entry.name.endsWith(".html")) continue;
  const file = path.join(entry.parentPath, entry.name);
  const html = readFileSync(file, "utf8");
  const page = paintFirst(html);
  if (page !== html) {
    writeFileSync(file, page);
    rewritten++;
  }
}
console.log(`export: ${out} -> ${dist} (${rewritten} pages load their code after the first paint)`);
