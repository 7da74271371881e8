// Shared pieces of the frame's browser tests: a static server for the built page on 127.0.0.1 and a
// headless Chromium from the system, each with its own temporary profile.
import { execFile } from "node:child_process";
import { createServer } from "node:http";
import { mkdtemp, readFile, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

export const FRONTEND_DIR = resolve(fileURLToPath(new URL("../../", import.meta.url)));
export const CHROMIUM_PATH = process.env.VANTORIX_CHROMIUM || "/usr/bin/chromium";

const MEDIA_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".webp": "image/webp",
  ".ico": "image/x-icon",
  ".svg": "image/svg+xml",
};

/**
 * Builds the page into a temporary folder (or takes VANTORIX_FRONTEND_DIST when set, for a build made
 * beforehand). Returns the folder and its removal.
 */
export async function buildPage() {
  const given = process.env.VANTORIX_FRONTEND_DIST;
  if (given) {
    await stat(join(given, "index.html"));
    return { dir: resolve(given), remove: async () => {} };
  }
  const dir = await mkdtemp(join(tmpdir(), "vantorix-frame-dist-"));
  await new Promise((resolveBuild, rejectBuild) => {
    execFile(
      process.execPath,
      [join(FRONTEND_DIR, "node_modules/vite/bin/vite.js"), "build", "--outDir", dir, "--emptyOutDir", "--logLevel", "error"],
      { cwd: FRONTEND_DIR, timeout: 180_000 },
      (error, _stdout, stderr) => (error ? rejectBuild(new Error(`page build failed: ${stderr || error.message}`)) : resolveBuild()),
    );
  });
  return { dir, remove: () => rm(dir, { recursive: true, force: true }) };
}

/** Serves a built page on 127.0.0.1; unknown paths get the entry page, as the launcher's own scheme does. */
export async function startStaticServer(root) {
  const server = createServer(async (request, response) => {
    try {
      const path = decodeURIComponent(new URL(request.url ?? "/", "http://127.0.0.1").pathname);
      let file = normalize(join(root, path));
      if (!file.startsWith(root + sep) || path.endsWith("/")) file = join(root, "index.html");
      let body;
      try {
        body = await readFile(file);
      } catch {
        file = join(root, "index.html");
        body = await readFile(file);
      }
      response.writeHead(200, { "Content-Type": MEDIA_TYPES[extname(file)] ?? "application/octet-stream" });
      response.end(body);
    } catch (error) {
      response.writeHead(500, { "Content-Type": "text/plain" });
      response.end(String(error));
    }
  });
  await new Promise((resolveListen) => server.listen(0, "127.0.0.1", resolveListen));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolveClose) => server.close(() => resolveClose())),
  };
}

/** Launches the system's Chromium headless with a fresh profile; close() also removes the profile. */
export async function launchBrowser() {
  const profile = await mkdtemp(join(tmpdir(), "vantorix-frame-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM_PATH,
    headless: true,
    viewport: { width: 1200, height: 800 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/**
 * The built page served on 127.0.0.1 and a browser, for the tests of the file or suite this is
 * called in: ready before they run (`site` and `browser` are set then), ended after them.
 */
export function servedPageInBrowser() {
  const served = { build: null, site: null, browser: null };
  before(async () => {
    served.build = await buildPage();
    served.site = await startStaticServer(served.build.dir);
    served.browser = await launchBrowser();
  });
  after(async () => {
    await served.browser?.close();
    await served.site?.close();
    await served.build?.remove();
  });
  return served;
}
