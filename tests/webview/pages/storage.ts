// Reads what the previous start left in local storage, then writes.
import { invoke } from "../../../frontend/native/core";

const before = localStorage.getItem("vantorix-test");
localStorage.setItem("vantorix-test", "written");
await invoke("report", { before });
