import { describe, expect, it } from "vitest";

import {
  autoSendOf,
  autoSendPatch,
  coercePort,
  editedConfig,
  sendModeLabel,
  shortAgentDir,
  toImageDataUrl,
} from "../../../pages/desktop/desktopConfig";

describe("desktop texts", () => {
  it.each([
    ["C:\\a\\b\\c\\d", ".../b/c/d"],
    ["agents/dravex-desktop", "agents/dravex-desktop"],
    ["/opt/x/y/z", ".../x/y/z"],
    ["/a/b/c", "/a/b/c"],
    ["a//b\\\\c", "a//b\\\\c"],
    ["", "未配置"],
  ])("shortAgentDir(%j) is %j", (path, short) => {
    expect(shortAgentDir(path)).toBe(short);
  });

  it.each([
    ["draft_only", "只生成草稿"],
    ["paste_only", "只粘贴不发送"],
    ["auto_enter", "允许回车发送"],
    ["shout", "shout"],
    ["", "未设置"],
    [undefined, "未设置"],
  ])("sendModeLabel(%j) is %j", (mode, label) => {
    expect(sendModeLabel(mode)).toBe(label);
  });

  it.each([
    ["iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="],
    ["data:image/jpeg;base64,/9j/", "data:image/jpeg;base64,/9j/"],
    ["", ""],
    [null, ""],
  ])("a screenshot of %j is shown as %j", (value, src) => {
    expect(toImageDataUrl(value)).toBe(src);
  });

  it.each([
    ["0", 21900],
    ["abc", 21900],
    ["", 21900],
    ["22000", 22000],
  ])("a typed port %j is %j", (typed, port) => {
    expect(coercePort(typed)).toBe(port);
  });
});

describe("auto-send", () => {
  it.each([
    [{ policy: { allowWechatSend: true }, wechat: { sendMode: "auto_enter" } }, true],
    [{ policy: { allowWechatSend: true }, wechat: { sendMode: "draft_only" } }, false],
    [{ policy: { allowWechatSend: false }, wechat: { sendMode: "auto_enter" } }, false],
    [{ policy: { allowWechatSend: "yes" }, wechat: { sendMode: "auto_enter" } }, false],
    [{}, false],
  ])("of %j is %j", (config, on) => {
    expect(autoSendOf(config)).toBe(on);
  });

  it.each([
    [true, true, "auto_enter"],
    [false, false, "draft_only"],
  ])("switching to %j saves only the two members over the loaded ones", (on, allow, mode) => {
    const loaded = { port: 1, tokenPreview: "ab…", policy: { allowClick: true, allowWechatSend: !on }, wechat: { sendMode: "x", delay: 3 } };
    expect(autoSendPatch(loaded, on)).toEqual({
      policy: { allowClick: true, allowWechatSend: allow },
      wechat: { sendMode: mode, delay: 3 },
    });
  });
});

describe("a saved configuration", () => {
  it("carries the editor's members only: no token preview, no resolved folder, no other member", () => {
    const working = {
      enabled: true,
      agentDir: "",
      port: 22000,
      tokenPreview: "a1b2…",
      resolvedAgentDir: "/opt/agents/dravex-desktop",
      provider: { apiKey: "sk-secret" },
      policy: { allowClick: true },
      wechat: { sendMode: "draft_only" },
    };
    expect(editedConfig(working)).toEqual({
      enabled: true,
      agentDir: "",
      port: 22000,
      policy: { allowClick: true },
      wechat: { sendMode: "draft_only" },
    });
  });

  it("leaves out members the configuration does not have", () => {
    expect(editedConfig({ port: 21900 })).toEqual({ port: 21900 });
  });
});
