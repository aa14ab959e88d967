#!/usr/bin/env node
// Prints the JavaScript each page of the static export loads before the user can act: every
// <script src> of the page's HTML and every script its loader fetches after the first paint, raw
// and gzip-compressed. Scripts marked noModule are fetched only by browsers without module support
// (never by the web views the program runs in); they are counted in the total and shown on their
// own as well.
//
//   node scripts/page-js.mjs [EXPORT_DIR] [--scripts]
//
// EXPORT_DIR defaults to dist/. --scripts lists each page's scripts too. Sizes are in kB of 1024 bytes.
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import { deferredScripts } from "../frontend/scripts/paint-first.mjs";

const args = process.argv.slice(2);
const listScripts = args.includes("--scripts");
const root = path.resolve(
  args.find((a) => !a.startsWith("--")) ?? path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "dist"),
);

function pages(dir, base = "") {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const rel = base ? `${base}/${entry.name}` : entry.name;
    if (entry.isDirectory() && entry.name !== "_next") found.push(...pages(path.join(dir, entry.name), rel));
    else if (entry.isFile() && entry.name.endsWith(".html")) found.push(rel);
  }
  return found.sort();
}

/** The page's script files, in document order, each once. */
function scriptsOf(html) {
  const seen = new Map();
  for (const [tag] of html.matchAll(/<script\b[^>]*>/gi)) {
    const src = /\ssrc="([^"]+)"/i.exec(tag)?.[1];
    if (src && !seen.has(src)) seen.set(src, /\snomodule(?:[\s=>])/i.test(tag));
  }
  for (const src of deferredScripts(html)) if (!seen.has(src)) seen.set(src, false);
  return [...seen].map(([src, noModule]) => ({ src, noModule }));
}

const sizes = new Map();
function sizeOf(src) {
  if (!sizes.has(src)) {
    const file = path.join(root, decodeURIComponent(src.split(/[?#]/)[0]));
    const bytes = readFileSync(file);
    sizes.set(src, { raw: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length });
  }
  return sizes.get(src);
}

const kB = (n) => (n / 1024).toFixed(1).padStart(8);

if (!statSync(path.join(root, "index.html"), { throwIfNoEntry: false })) {
  console.error(`page-js: ${root} holds no exported front-end (build it with "make frontend")`);
  process.exit(1);
}

console.log(`JavaScript per page of ${root} (kB = 1024 bytes)`);
console.log(`${"page".padEnd(20)}${"scripts".padStart(8)}${"raw".padStart(9)}${"gzip".padStart(9)}   ${"noModule raw/gzip".padStart(18)}`);
for (const page of pages(root)) {
  const scripts = scriptsOf(readFileSync(path.join(root, page), "utf8"));
  const total = { raw: 0, gzip: 0 };
  const legacy = { raw: 0, gzip: 0 };
  for (const script of scripts) {
    const size = sizeOf(script.src);
    script.size = size;
    total.raw += size.raw;
    total.gzip += size.gzip;
    if (script.noModule) {
      legacy.raw += size.raw;
      legacy.gzip += size.gzip;
    }
  }
  const route = "/" + page.replace(/(^|\/)index\.html$/, "$1");
  console.log(
    `${route.padEnd(20)}${String(scripts.length).padStart(8)}${kB(total.raw)} ${kB(total.gzip)}   ${kB(legacy.raw)} /${kB(legacy.gzip)}`,
  );
  if (listScripts)
    for (const { src, noModule, size } of scripts)
      console.log(`    ${kB(size.raw)} ${kB(size.gzip)}  ${src}${noModule ? "  (noModule)" : ""}`);
}
