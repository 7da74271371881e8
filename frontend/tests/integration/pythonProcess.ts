// The helper processes of the Node tests (the development bridge, the fake phone agent) are Python
// scripts that print their port once they listen.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";

export interface StartedProcess {
  child: ChildProcessWithoutNullStreams;
  port: number;
}

/**
 * Runs `python3 script ...args` and answers once its output says `<portKey>=<port>`; fails when
 * it exits first or has not said so within 20 s. `what` names it in the failure.
 */
export function startPythonWithPort(what: string, script: string, args: string[], portKey: string): Promise<StartedProcess> {
  const child = spawn("python3", [script, ...args], { stdio: "pipe" });
  child.stderr.resume();
  const pattern = new RegExp(`${portKey}=(\\d+)`);
  return new Promise((found, failed) => {
    let out = "";
    const timer = setTimeout(() => failed(new Error(`${what} did not start: ${out}`)), 20000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = pattern.exec(out);
      if (match) {
        clearTimeout(timer);
        found({ child, port: Number(match[1]) });
      }
    });
    child.on("exit", (code) => failed(new Error(`${what} exited with ${code}: ${out}`)));
  });
}
