// A page replaced while its helper floods it with long lines. The first document starts the
// flood and reloads itself once some lines arrived; the next one runs a short helper on a channel
// of its own and reports what reached it, and whether the old page's helper is gone.
import { invoke } from "../../../frontend/native/core";
import { Command, type TerminatedPayload } from "../../../frontend/native/shell";

const fixture = await invoke<{ bin: string; cwd: string; load: number }>("fixture");
const path = `${fixture.bin}:/usr/bin:/bin`;
const checkArgs = ["scripts/bot-plugin-helper.mjs", "check", "feishu"];
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

if (fixture.load === 1) {
  const flood = Command.create("bot-plugin-check-feishu", checkArgs, {
    cwd: fixture.cwd,
    env: { PATH: path, VANTORIX_FIXTURE_OUTPUT: "chunks" },
  });
  let lines = 0;
  const flowing = new Promise<void>((resolve) =>
    flood.stdout.on("data", () => {
      if (++lines === 3) resolve();
    }),
  );
  const child = await flood.spawn();
  await invoke("oldHelper", { pid: child.pid });
  await flowing;
  location.reload();
} else {
  const helper = Command.create("bot-plugin-check-feishu", checkArgs, { cwd: fixture.cwd, env: { PATH: path } });
  const lines: string[] = [];
  const ends: TerminatedPayload[] = [];
  helper.stdout.on("data", (line) => lines.push(line));
  helper.stderr.on("data", (line) => lines.push(line));
  const closed = new Promise<void>((resolve) =>
    helper.on("close", (end) => {
      ends.push(end);
      resolve();
    }),
  );
  await helper.spawn();
  await closed;
  let oldHelperGone = false;
  for (let i = 0; i < 100 && !oldHelperGone; i++) {
    oldHelperGone = await invoke<boolean>("oldHelperGone");
    if (!oldHelperGone) await sleep(50);
  }
  await sleep(500); // what else might still come
  await invoke("report", { output: lines.join(""), ends, oldHelperGone });
}
