// Distribution events of a bootstrap run reach the page in the order they were emitted.
import { invoke } from "../../../frontend/native/core";
import { listen } from "../../../frontend/native/event";

const names = ["dist://start", "dist://source", "dist://progress", "dist://error", "dist://done"];
// Each payload as the page received it, written back to text: key order included.
const got: { event: string; payload: string }[] = [];
let done = () => {};
const finished = new Promise<void>((resolve) => (done = resolve));
for (const name of names) {
  await listen(name, (event) => {
    got.push({ event: name, payload: JSON.stringify(event.payload) });
    if (name === "dist://done" || name === "dist://error") done();
  });
}
await invoke("run_bootstrap");
await finished;
await invoke("report", { got });
