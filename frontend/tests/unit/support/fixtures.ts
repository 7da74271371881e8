// The fixtures that the page's phone tests share with the launcher's tests and the fake agent.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";

export const FIXTURES_DIR = resolve(__dirname, "../../../../tests/fixtures");

export function readFixture<T = any>(name: string): T {
  return JSON.parse(readFileSync(resolve(FIXTURES_DIR, name), "utf8")) as T;
}
