import type { NextConfig } from "next";

const DEFAULT_API_ROOT = "http://127.0.0.1:47811/api";

const apiRoot = (process.env.PELMORA_API_ROOT || DEFAULT_API_ROOT).replace(/\/+$/, "");
if (!/^https?:\/\/[^/]+(\/.*)?\/api$/.test(apiRoot)) {
  throw new Error(`PELMORA_API_ROOT must be an http(s) address whose path ends in "/api", got "${apiRoot}"`);
}

const nextConfig: NextConfig = {
  output: "export",
  trailingSlash: true,
  // Fixed so that two exports of the same sources are byte-identical.
  generateBuildId: async () => "pelmora-forms-0.3.1",
  images: { unoptimized: true },
  env: {
    PELMORA_API_ROOT: apiRoot,
  },
  turbopack: { root: __dirname },
};

export default nextConfig;
