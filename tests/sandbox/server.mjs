#!/usr/bin/env node
// Local stand-in of the document service for tests and for trying the program.
//
//   node tests/sandbox/server.mjs [--port 47811] [--host 127.0.0.1] [--allow-origin URL]...
//                                 [--uploads DIR] [--quiet]
//
// Sign in with SANDBOX_EMAIL / SANDBOX_PASSWORD below, code SANDBOX_CODE.
// Everything under /api answers like the service; /__control/* lets tests inspect and steer it:
//   GET    /__control/requests        the request log (JSON list)
//   DELETE /__control/requests        empty the log
//   POST   /__control/fail            add a failure rule {method?, path, status?, body?: "non-json",
//                                     drop?: true, delay?: ms, times?: n}
//   POST   /__control/data            replace seeded lists {organizations?, employees?, vehicles?}
//   POST   /__control/reset           seeds, rules, log and tokens back to the start
//   GET    /__control/uploads         the PDFs received by "sign"
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import busboy from "busboy";
import { seed } from "./seed.mjs";

export const SANDBOX_EMAIL = "teste@pelmora.dev";
export const SANDBOX_PASSWORD = "pelmora123";
export const SANDBOX_CODE = "123456";
/** A token the sandbox always accepts, so tests can start signed in. */
export const SANDBOX_TOKEN = "sandbox-token";

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const options = {
    port: Number(process.env.SANDBOX_PORT ?? 47811),
    host: process.env.SANDBOX_HOST ?? "127.0.0.1",
    origins: ["pelmora://localhost", ...(process.env.SANDBOX_ALLOW_ORIGINS ?? "").split(",").filter(Boolean)],
    uploads: process.env.SANDBOX_UPLOADS ?? path.resolve(here, "..", ".work", "sandbox-uploads"),
    quiet: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === "--port") options.port = Number(value());
    else if (arg === "--host") options.host = value();
    else if (arg === "--allow-origin") options.origins.push(value());
    else if (arg === "--uploads") options.uploads = path.resolve(value());
    else if (arg === "--quiet") options.quiet = true;
    else throw new Error(`unknown argument ${arg}`);
  }
  if (!Number.isInteger(options.port) || options.port < 0 || options.port > 65535) throw new Error("bad --port");
  return options;
}

export function createSandbox(options) {
  let data = seed();
  let rules = [];
  let log = [];
  let uploads = [];
  let tokens = new Set([SANDBOX_TOKEN]);
  let nextId = 1;
  let seq = 0;
  mkdirSync(options.uploads, { recursive: true });

  const newId = (prefix) => `${prefix}-${nextId++}`;

  function corsHeaders(req) {
    const origin = req.headers.origin;
    if (!origin || !options.origins.includes(origin)) return {};
    return {
      "Access-Control-Allow-Origin": origin,
      "Access-Control-Allow-Credentials": "true",
      "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
      "Access-Control-Allow-Headers": "Authorization, Content-Type, Accept",
      "Access-Control-Max-Age": "0",
      Vary: "Origin",
    };
  }

  function send(res, req, status, body, type = "application/json; charset=utf-8") {
    const text = typeof body === "string" ? body : JSON.stringify(body);
    res.writeHead(status, { "Content-Type": type, "Content-Length": Buffer.byteLength(text), ...corsHeaders(req) });
    res.end(text);
  }

  function readBody(req) {
    return new Promise((resolve, reject) => {
      const chunks = [];
      req.on("data", (chunk) => chunks.push(chunk));
      req.on("end", () => resolve(Buffer.concat(chunks)));
      req.on("error", reject);
    });
  }

  function readMultipart(req, entry) {
    return new Promise((resolve, reject) => {
      const fields = {};
      const files = [];
      let parser;
      try {
        parser = busboy({ headers: req.headers, defParamCharset: "utf8" });
      } catch (error) {
        reject(error);
        return;
      }
      parser.on("field", (name, value) => {
        fields[name] = value;
        entry.parts.push({ name, value });
      });
      parser.on("file", (name, stream, info) => {
        // Logged where the part begins, so the log keeps the parts' order on the wire.
        const file = { name, filename: info.filename, mimeType: info.mimeType, size: 0, sha256: "" };
        entry.parts.push(file);
        const chunks = [];
        stream.on("data", (chunk) => chunks.push(chunk));
        stream.on("end", () => {
          const bytes = Buffer.concat(chunks);
          file.size = bytes.length;
          file.sha256 = createHash("sha256").update(bytes).digest("hex");
          files.push({ ...file, bytes });
        });
      });
      parser.on("error", reject);
      parser.on("close", () => resolve({ fields, files }));
      req.pipe(parser);
    });
  }

  function bearer(req) {
    const header = req.headers.authorization ?? "";
    return header.startsWith("Bearer ") ? header.slice(7) : null;
  }

  const orgExists = (id) => data.organizations.some((o) => o.id === id);

  async function api(req, res, url, route, entry) {
    const q = url.searchParams;
    const json = async () => {
      const raw = await readBody(req);
      entry.body = raw.toString("utf8");
      try {
        return JSON.parse(entry.body);
      } catch {
        return undefined;
      }
    };
    const bad = (message) => send(res, req, 400, { message });

    if (req.method === "POST" && route === "/auth/legacy/login") {
      const body = await json();
      if (!body || body.email !== SANDBOX_EMAIL || body.password !== SANDBOX_PASSWORD) return bad("Invalid credentials");
      return send(res, req, 200, { message: "Verification code sent" });
    }
    if (req.method === "POST" && route === "/auth/legacy/verify") {
      const body = await json();
      if (!body || body.email !== SANDBOX_EMAIL || body.token !== SANDBOX_CODE) return bad("Invalid code");
      const token = `sandbox-${randomBytes(12).toString("hex")}`;
      tokens.add(token);
      res.setHeader("Set-Cookie", "sandbox_session=1; Path=/; HttpOnly");
      return send(res, req, 200, { access_token: token, token_type: "Bearer" });
    }

    const token = bearer(req);
    if (!token || !tokens.has(token)) {
      if (req.method === "POST") await readBody(req);
      return send(res, req, 401, { message: "Unauthorized" });
    }

    if (req.method === "GET" && route === "/organizations") return send(res, req, 200, data.organizations);
    if (req.method === "GET" && route === "/employees") {
      const org = q.get("org_id");
      const records = data.employees.filter((e) => e.organization_id === org).slice(0, Number(q.get("limit") ?? 10));
      return send(res, req, 200, { records, total: records.length });
    }
    if (req.method === "GET" && route === "/vehicles") {
      const org = q.get("org_id");
      const records = data.vehicles.filter((v) => v.organization_id === org).slice(0, Number(q.get("limit") ?? 10));
      return send(res, req, 200, { records, total: records.length });
    }
    if (req.method === "GET" && route === "/document-tags") {
      const records = data.tags.filter((t) => t.organization_id === q.get("org_id") && t.name === q.get("name"));
      return send(res, req, 200, { records });
    }
    if (req.method === "POST" && route === "/document-tags") {
      const body = await json();
      const org = q.get("org_id");
      if (!body || typeof body.name !== "string" || !Array.isArray(body.type)) return bad("name and type are required");
      if (!orgExists(org)) return bad("unknown organization");
      const tag = { id: newId("tag"), organization_id: org, name: body.name, type: body.type };
      data.tags.push(tag);
      return send(res, req, 201, tag);
    }
    if (req.method === "GET" && route === "/documents") {
      const records = data.documents.filter(
        (d) => d.organization_id === q.get("org_id") && d.type === q.get("type") && String(d.employee_id) === q.get("record_id") && String(d.tag_id) === q.get("tag_id"),
      );
      return send(res, req, 200, { records });
    }
    if (req.method === "POST" && route === "/documents") {
      const body = await json();
      if (!body || body.tag_id == null || body.employee_id == null || body.organization_id == null || !body.type) return bad("tag_id, type, employee_id and organization_id are required");
      const record = { id: newId("doc"), tag_id: body.tag_id, type: body.type, employee_id: body.employee_id, organization_id: body.organization_id };
      data.documents.push(record);
      return send(res, req, 201, record);
    }
    if (req.method === "POST" && route === "/sign") {
      if (!String(req.headers["content-type"] ?? "").startsWith("multipart/form-data")) {
        await readBody(req);
        return bad("multipart/form-data expected");
      }
      const { fields, files } = await readMultipart(req, entry);
      const file = files.find((f) => f.name === "file");
      let signers;
      try {
        signers = JSON.parse(fields.signers ?? "");
      } catch {
        signers = undefined;
      }
      if (!file || !fields.orgId || !fields.documentId || !Array.isArray(signers)) return bad("file, orgId, documentId and signers are required");
      const id = newId("sig");
      const savedAs = path.join(options.uploads, `${id}.pdf`);
      writeFileSync(savedAs, file.bytes);
      const upload = { id, savedAs, filename: file.filename, mimeType: file.mimeType, size: file.size, sha256: file.sha256, orgId: fields.orgId, documentId: fields.documentId, signers };
      uploads.push(upload);
      const part = entry.parts.find((p) => p.name === "file");
      if (part) part.savedAs = savedAs;
      data.signatures.push(upload);
      return send(res, req, 201, { id, status: "pending" });
    }
    if (req.method === "POST") await readBody(req);
    return send(res, req, 404, { message: "Not found" });
  }

  async function control(req, res, url) {
    const route = url.pathname.slice("/__control".length);
    const reply = (status, body) => {
      const text = JSON.stringify(body);
      res.writeHead(status, { "Content-Type": "application/json; charset=utf-8" });
      res.end(text);
    };
    const body = async () => {
      const raw = (await readBody(req)).toString("utf8");
      return raw ? JSON.parse(raw) : {};
    };
    try {
      if (route === "/requests" && req.method === "GET") return reply(200, log);
      if (route === "/requests" && req.method === "DELETE") {
        log = [];
        return reply(200, { ok: true });
      }
      if (route === "/fail" && req.method === "POST") {
        const rule = await body();
        if (typeof rule.path !== "string") return reply(400, { error: "path is required" });
        rules.push({ times: Infinity, ...rule });
        return reply(200, { ok: true });
      }
      if (route === "/data" && req.method === "POST") {
        const next = await body();
        for (const key of ["organizations", "employees", "vehicles"]) if (key in next) data[key] = next[key];
        return reply(200, { ok: true });
      }
      if (route === "/reset" && req.method === "POST") {
        data = seed();
        rules = [];
        log = [];
        uploads = [];
        tokens = new Set([SANDBOX_TOKEN]);
        return reply(200, { ok: true });
      }
      if (route === "/uploads" && req.method === "GET") return reply(200, uploads);
      return reply(404, { error: "unknown control request" });
    } catch (error) {
      return reply(400, { error: String(error) });
    }
  }

  function takeRule(method, route) {
    const rule = rules.find((r) => r.path === route && (!r.method || r.method.toUpperCase() === method) && r.times > 0);
    if (rule) rule.times -= 1;
    return rule;
  }

  async function handle(req, res) {
    const url = new URL(req.url, "http://sandbox");
    if (url.pathname.startsWith("/__control/")) return control(req, res, url);

    const entry = { seq: ++seq, time: new Date().toISOString(), method: req.method, path: req.url, headers: { ...req.headers }, body: null, parts: [] };
    log.push(entry);
    res.on("finish", () => {
      entry.status = res.statusCode;
      if (!options.quiet) console.log(`${entry.method} ${entry.path} -> ${res.statusCode}`);
    });

    if (req.method === "OPTIONS") {
      res.writeHead(204, corsHeaders(req));
      return res.end();
    }
    if (!url.pathname.startsWith("/api/")) return send(res, req, 404, { message: "Not found" });
    const route = url.pathname.slice(4).replace(/\/+$/, "") || "/";

    const rule = takeRule(req.method, route);
    if (rule) {
      entry.rule = { ...rule, times: undefined };
      if (rule.delay) await new Promise((resolve) => setTimeout(resolve, rule.delay));
      if (rule.drop) {
        entry.status = "dropped";
        if (!options.quiet) console.log(`${entry.method} ${entry.path} -> dropped`);
        req.socket.destroy();
        return;
      }
      if (rule.status || rule.body) {
        entry.body = (await readBody(req)).toString("utf8");
        const status = rule.status ?? 200;
        if (rule.body === "non-json") return send(res, req, status, "<html><body>not json</body></html>", "text/html; charset=utf-8");
        return send(res, req, status, { message: `sandbox: forced ${status}` });
      }
    }
    return api(req, res, url, route, entry);
  }

  return http.createServer((req, res) => {
    handle(req, res).catch((error) => {
      console.error("sandbox:", error);
      if (!res.headersSent) send(res, req, 500, { message: "sandbox failure" });
      else res.destroy();
    });
  });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (error) {
    console.error(`sandbox: ${error.message}`);
    process.exit(2);
  }
  const server = createSandbox(options);
  server.listen(options.port, options.host, () => {
    const { port } = server.address();
    console.log(`sandbox listening on http://${options.host}:${port}/api (sign in: ${SANDBOX_EMAIL} / ${SANDBOX_PASSWORD}, code ${SANDBOX_CODE})`);
  });
  const stop = () => server.close(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
