// The shell plug-in from the page: an allowed helper spawned and executed through the real
// permission check and command scope, with the fixture "node" found on the page's PATH.
import { invoke } from "../../../frontend/native/core";
import { Command, type TerminatedPayload } from "../../../frontend/native/shell";

const fixture = await invoke<{ bin: string; cwd: string }>("fixture");
const options = {
  cwd: fixture.cwd,
  env: { PATH: `${fixture.bin}:/usr/bin:/bin`, VANTORIX_HOME: "/home of data", NO_COLOR: "1" },
  encoding: "utf-8",
};
const checkArgs = ["scripts/bot-plugin-helper.mjs", "check", "feishu"];

async function failure(run: () => Promise<unknown>) {
  try {
    await run();
    return null;
  } catch (error) {
    return error;
  }
}

const spawned = Command.create("bot-plugin-check-feishu", checkArgs, options);
const lines: string[] = [];
spawned.stdout.on("data", (line) => lines.push(line));
const closed = new Promise<TerminatedPayload>((resolve) => spawned.on("close", resolve));
const child = await spawned.spawn();
const termination = await closed;

const executed = await Command.create(
  "vantorix-onboard-terminal",
  ["scripts/vantorix-auth-terminal.mjs", "onboard"],
  options,
).execute();

await invoke("report", {
  pid: child.pid,
  lines,
  termination,
  executed,
  startFailure: await failure(() => Command.create("bot-plugin-check-feishu-node-exe", checkArgs, options).spawn()),
  changedArgs: await failure(() => Command.create("bot-plugin-check-feishu", ["-e", "1"], options).spawn()),
  loaderEnv: await failure(() =>
    Command.create("bot-plugin-check-feishu", checkArgs, { ...options, env: { LD_PRELOAD: "/x.so" } }).execute(),
  ),
  killUnknown: await failure(() => invoke("plugin:shell|kill", { pid: 1 })),
  stdinWrite: await failure(() => invoke("plugin:shell|stdin_write", { pid: child.pid, buffer: "x" })),
});
