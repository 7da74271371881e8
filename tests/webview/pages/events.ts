// Events emitted before and after the page listens arrive once, in emission order across
// names, also those that waited in the loop's queue while the page listened.
import { invoke } from "../../../frontend/native/core";
import { listen } from "../../../frontend/native/event";

const got: unknown[] = [];
let done = () => {};
const finished = new Promise<void>((resolve) => (done = resolve));
const record = (name: string) => (event: { payload: unknown }) => {
  got.push([name, event.payload]);
  if (got.length === 7) done();
};
await listen("test://tick", record("tick"));
await listen("test://other", record("other"));
await invoke("emit_more");
await finished;
await invoke("report", { got });
