// @vitest-environment node
// Control sequences leave outside text before the secrets rule reads it, alike in the page's copy of the
// rule and in the development bridge's.
import { spawnSync } from "node:child_process";
import { dirname } from "node:path";
import { describe, expect, it } from "vitest";
import { withoutControls } from "../../data/controls";
import { withoutSecrets } from "../../data/secrets";
import { BRIDGE } from "./devBridge";

const ESC = "\u001b";

// [what the text holds, the text, the text without its controls]
const CONTROLS: [string, string, string][] = [
  ["colour around a name", `${ESC}[33mtoken${ESC}[0m: a1b2c3d4e5`, "token: a1b2c3d4e5"],
  ["colour around a value", `token=${ESC}[1ma1b2c3d4e5${ESC}[22m`, "token=a1b2c3d4e5"],
  ["colour ending a name", `${ESC}[1mapi_key${ESC}[0m=a1b2c3d4e5`, "api_key=a1b2c3d4e5"],
  ["private and intermediate parameters", `${ESC}[?25l${ESC}[38;2;1;2;3m${ESC}[1 qok`, "ok"],
  ["a window title closed by BEL, a link closed by ESC \\", `${ESC}]0;title\u0007${ESC}]8;;https://h.test/x${ESC}\\link${ESC}]8;;${ESC}\\`, "link"],
  ["a string cut by the next escape", `${ESC}Pdata${ESC}[31mred`, "red"],
  ["a string never closed ends with its line", `${ESC}]0;title\nnext`, "\nnext"],
  ["two-character and character-set escapes", `${ESC}7${ESC}(Bx${ESC}M`, "x"],
  ["8-bit introducers and terminator", "\u009b31mred\u009d0;t\u009cx\u0085", "redx"],
  ["stray controls inside a name", "pass\u0000word=a1b2c3d4e5\u007f\b", "password=a1b2c3d4e5"],
  ["blanks stay", "a\tb\nc\rd\fe\u000bf", "a\tb\nc\rd\fe\u000bf"],
  ["colour codes written escaped, as JSON and program literals write them", '"\\u001b[33mtoken\\u001B[0m: a1b2c3d4e5 \\\\x1b[1mx"', '"token: a1b2c3d4e5 x"'],
  ["an escaped ESC that opens no colour code stays", "\\u001b \\x1bZ", "\\u001b \\x1bZ"],
  ["an escape cut at the end", `ok${ESC}[1;`, "ok"],
  ["a lone escape at the end", `ok${ESC}`, "ok"],
  ["none", "密码 plain 😀", "密码 plain 😀"],
];

describe("control sequences in outside text", () => {
  it.each(CONTROLS)("%s", (_name, text, plain) => {
    expect(withoutControls(text)).toBe(plain);
    // The rule reads the text as it would read it written without them.
    expect(withoutSecrets(text)).toBe(withoutSecrets(plain));
  });

  it("leave no secret of colour-coded names and values", () => {
    for (const text of CONTROLS.slice(0, 3).map(([, text]) => text)) expect(withoutSecrets(text)).not.toContain("a1b2c3d4e5");
  });

  it("leave the development bridge's copy of the rule as they leave the page's", () => {
    const texts = CONTROLS.map(([, text]) => text);
    const script = `
import json, sys
sys.path.insert(0, sys.argv[1])
import bridge
print(json.dumps([[bridge._without_controls(text), bridge.without_secrets(text)] for text in json.load(sys.stdin)]))`;
    const run = spawnSync("python3", ["-c", script, dirname(BRIDGE)], { input: JSON.stringify(texts), encoding: "utf-8" });
    expect(run.stderr).toBe("");
    expect(JSON.parse(run.stdout)).toEqual(texts.map((text) => [withoutControls(text), withoutSecrets(text)]));
  });

  it("are read in one pass however many there are", () => {
    const unit = `${ESC}]0;${"t".repeat(5)}${ESC}[1;2;3m`;
    const text = unit.repeat((1 << 20) / unit.length);
    expect(withoutControls(text)).toBe("");
    expect(withoutControls(`${ESC}]`.repeat(1 << 19))).toBe("");
  });
});
