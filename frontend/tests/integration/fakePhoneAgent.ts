// The fake phone agent for the page's Node tests: started on 127.0.0.1, steered through its
// test controls, and a local storage for the page code that keeps pairings in it.
import type { ChildProcessWithoutNullStreams } from "node:child_process";
import { resolve } from "node:path";
import { afterAll, beforeAll } from "vitest";
import { startPythonWithPort, type StartedProcess } from "./pythonProcess";

export const FIXTURES = resolve(__dirname, "../../../tests/fixtures");
export const AGENT = resolve(FIXTURES, "fake_phone_agent.py");

/** The page's local storage, for a page that runs in Node. */
export class MemoryStorage {
  private items = new Map<string, string>();
  get length() {
    return this.items.size;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, String(value));
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  clear() {
    this.items.clear();
  }
}

export function startAgent(token: string): Promise<StartedProcess> {
  return startPythonWithPort("fake phone agent", AGENT, ["--token", token], "FAKE_PHONE_AGENT_PORT");
}

/** One of the agent's test controls ("requests", "switches", "rekey", "forget", "reset"). */
export async function agentControl(address: string, path: string, body: unknown = {}): Promise<any> {
  const response = await fetch(`http://127.0.0.1:${address.split(":").pop()}/__fake/${path}`, {
    method: path === "requests" ? "GET" : "POST",
    body: path === "requests" ? undefined : JSON.stringify(body),
  });
  return response.json();
}

/** The fake agent for the whole test file: started before its tests, ended after them. */
export function fakePhoneAgentForFile(token: string): { readonly address: string } {
  let child: ChildProcessWithoutNullStreams | undefined;
  let address = "";
  beforeAll(async () => {
    const started = await startAgent(token);
    child = started.child;
    address = `127.0.0.1:${started.port}`;
  }, 30000);
  afterAll(() => {
    child?.stdin.end();
    child?.kill();
  });
  return {
    get address() {
      return address;
    },
  };
}
