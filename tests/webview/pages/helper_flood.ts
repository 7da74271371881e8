// A helper that prints faster than the page runs its lines. While the page is slow, the
// launcher holds the helper back, so it has not printed everything when the page has taken
// its first 300 lines; once the page keeps up, every line arrives, in order.
import { invoke } from "../../../frontend/native/core";
import { Command } from "../../../frontend/native/shell";

const fixture = await invoke<{ bin: string; cwd: string }>("fixture");
const spawned = Command.create("bot-plugin-check-feishu", ["scripts/bot-plugin-helper.mjs", "check", "feishu"], {
  cwd: fixture.cwd,
  env: { PATH: `${fixture.bin}:/usr/bin:/bin`, VANTORIX_FIXTURE_OUTPUT: "numbered" },
});

const slowLines = 300;
const numbers: number[] = [];
let tookSlowLines = () => {};
const slowPartTaken = new Promise<void>((resolve) => (tookSlowLines = resolve));
let tookAll = () => {};
const allTaken = new Promise<void>((resolve) => (tookAll = resolve));
spawned.stdout.on("data", (line) => {
  if (numbers.length < slowLines) {
    const until = performance.now() + 5;
    while (performance.now() < until) {
      // a page busy with each line
    }
  }
  numbers.push(Number(line.slice(0, line.indexOf(" "))));
  if (numbers.length === slowLines) tookSlowLines();
  if (numbers.length === 1000) tookAll();
});

const child = await spawned.spawn();
await slowPartTaken;
const writtenWhileSlow = await invoke<boolean>("helperWrote");
await allTaken;
const writtenAtTheEnd = await invoke<boolean>("helperWrote");
await child.kill();
await invoke("report", {
  writtenWhileSlow,
  writtenAtTheEnd,
  inOrder: numbers.every((n, i) => n === i + 1),
});
