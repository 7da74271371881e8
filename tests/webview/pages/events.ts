// Events emitted before and after the page listens arrive once, in order.
import { invoke } from "../../../frontend/native/core";
import { listen } from "../../../frontend/native/event";

const got: unknown[] = [];
const other: unknown[] = [];
let done = () => {};
const finished = new Promise<void>((resolve) => (done = resolve));
await listen("test://tick", (event) => {
  got.push(event.payload);
  if (got.length === 6) done();
});
await invoke("emit_more");
await finished;
const unlistenOther = await listen("test://other", (event) => other.push(event.payload));
unlistenOther();
await invoke("report", { got, other });
