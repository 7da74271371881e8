// Starting and stopping the development bridge for integration tests: a fresh package folder,
// a free gateway port, and the bridge's port read from its handshake line.
import { mkdtemp, rm } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startPythonWithPort } from "./pythonProcess";

export const BRIDGE = resolve(__dirname, "../../../tools/dev-bridge/bridge.py");

async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as { port: number };
  await new Promise<void>((done) => server.close(() => done()));
  return port;
}

export interface RunningBridge {
  base: string;
  port: number;
  token: string;
  /** What the bridge wrote to standard error so far (its last 64 KiB). */
  stderr: () => string;
  stop: () => Promise<void>;
}

const STDERR_KEPT = 65_536;

/** The bridge on a new temporary package folder; `stop` ends it and removes the folder. */
export async function startBridgeInTempBase(prefix: string, token: string): Promise<RunningBridge> {
  const base = await mkdtemp(join(tmpdir(), prefix));
  const gatewayPort = await freePort();
  const args = ["--base-path", base, "--port", "0", "--token", token, "--gateway-port", String(gatewayPort)];
  const { child, port } = await startPythonWithPort("the development bridge", BRIDGE, args, "BRIDGE_PORT");
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr = (stderr + chunk).slice(-STDERR_KEPT);
  });
  return {
    base,
    port,
    token,
    stderr: () => stderr,
    stop: async () => {
      if (child.exitCode === null) {
        const exited = new Promise((done) => child.once("exit", done));
        child.kill("SIGTERM");
        await exited;
      }
      await rm(base, { recursive: true, force: true });
    },
  };
}
