// What the policy let run, and the headers the scheme sent.
import { invoke } from "../../../frontend/native/core";

const flags = window as unknown as { themeRan?: boolean; rogueRan?: boolean };
const page = await fetch("/index.html");
const script = await fetch("/test.js?v=1#x");
await invoke("report", {
  themeRan: flags.themeRan === true,
  rogueRan: flags.rogueRan === true,
  csp: page.headers.get("content-security-policy"),
  pageType: page.headers.get("content-type"),
  scriptType: script.headers.get("content-type"),
  scriptCsp: script.headers.get("content-security-policy"),
  fallbackStatus: (await fetch("/phone")).status,
  origin: location.origin,
});
