#!/usr/bin/env node
// Serves the exported front-end the way the shell's local origin does: the whole folder is read
// into a table keyed by URL path at start, then each request is looked up by the same rules
// (query ignored, one trailing "/" removed, percent-escapes decoded, then key, key + ".html",
// key + "/index.html", "index.html"), with the same content types and no CSP.
//
//   node tests/browser/static-server.mjs --root dist [--port 0] [--host 127.0.0.1]
import { readdirSync, readFileSync, statSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

export function loadTable(root) {
  const table = new Map();
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const full = path.join(dir, name);
      if (statSync(full).isDirectory()) walk(full);
      else table.set("/" + path.relative(root, full).split(path.sep).join("/"), readFileSync(full));
    }
  };
  walk(root);
  return table;
}

/** The key a request path resolves to in the table, or null. */
export function resolveKey(table, requestPath) {
  let p = requestPath.split("#")[0].split("?")[0];
  if (p.endsWith("/")) p = p.slice(0, -1);
  try {
    p = decodeURIComponent(p);
  } catch {
    // a malformed escape stays as it is
  }
  const key = p.replace(/^\/+/, "");
  const base = key === "" ? "/index.html" : "/" + key;
  for (const candidate of [base, base + ".html", base + "/index.html", "/index.html"]) {
    if (table.has(candidate)) return candidate;
  }
  return null;
}

function sniff(bytes) {
  const head = bytes.subarray(0, 8).toString("latin1");
  if (head.startsWith("wOF2") || head.startsWith("wOFF")) return "application/font-woff";
  if (head.startsWith("\x89PNG")) return "image/png";
  if (head.startsWith("GIF8")) return "image/gif";
  if (head.startsWith("%PDF")) return "application/pdf";
  if (bytes[0] === 0xff && bytes[1] === 0xd8) return "image/jpeg";
  return null;
}

const BY_EXTENSION = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".txt": "text/plain",
  ".json": "application/json",
  ".ico": "image/x-icon",
};

export function contentType(key, bytes) {
  if (key.endsWith(".svg")) return "image/svg+xml";
  return sniff(bytes) ?? BY_EXTENSION[path.extname(key)] ?? "application/octet-stream";
}

export function createStaticServer(root, { onRequest } = {}) {
  const table = loadTable(root);
  return http.createServer((req, res) => {
    const key = resolveKey(table, req.url);
    onRequest?.({ method: req.method, url: req.url, key });
    if (!key) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("not found");
      return;
    }
    const bytes = table.get(key);
    res.writeHead(200, { "Content-Type": contentType(key, bytes), "Content-Length": bytes.length, "Cache-Control": "no-store" });
    res.end(req.method === "HEAD" ? undefined : bytes);
  });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const get = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
  };
  const root = path.resolve(get("--root", "dist"));
  const host = get("--host", "127.0.0.1");
  const port = Number(get("--port", "0"));
  const server = createStaticServer(root);
  server.listen(port, host, () => console.log(`static server on http://${host}:${server.address().port}/ serving ${root}`));
  const stop = () => server.close(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
