// Command round trips through the page-side interface, reported back to the test.
import { invoke, isInsideShell } from "../../../frontend/native/core";

async function outcome(command: string, args: Record<string, unknown> = {}) {
  try {
    return { value: await invoke(command, args) };
  } catch (error) {
    return { error };
  }
}

// A command that waits must not hold back another one.
const hanging = outcome("hang");
const report = {
  inside: isInsideShell(),
  echo: await outcome("echo", { text: "héllo \u2028 \"quoted\"", n: 3, list: [null, true] }),
  missingKey: await outcome("needs_key"),
  wrongType: await outcome("needs_key", { key: 5 }),
  unknown: await outcome("no_such_command", { x: 1 }),
  denied: await outcome("plugin:window|set_title", { title: "x" }),
  notAvailable: await outcome("plugin:menu|new"),
  deniedHelper: await outcome("plugin:shell|spawn", {
    program: "vantorix-onboard-terminal",
    args: ["scripts/vantorix-auth-terminal.mjs", "onboard"],
  }),
  // Past the size that goes back in the handler's answer: fetched once from the scheme.
  largeEcho: await (async () => {
    const text = "é\"\u2028 ".repeat(300000);
    const echoed = await outcome("echo", { text });
    return (echoed.value as { text?: string } | undefined)?.text === text;
  })(),
  hangStillPending: false,
};
let settled = false;
hanging.then(() => (settled = true));
await new Promise((r) => setTimeout(r, 50));
report.hangStillPending = !settled;
await invoke("release");
report.hangStillPending = report.hangStillPending && (await hanging).value === "released";
await invoke("report", report);
