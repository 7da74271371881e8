// Reading phone replies: images in their forms, the battery, the warnings, the failure texts, and
// the page-side time limit of a call that waits in a queue.
import { afterEach, describe, expect, it, vi } from "vitest";
import { friendlyPhoneMessage, isSecureChannelFailure, withoutSecret } from "../../../pages/phone/phoneMessages";
import {
  ACCESSIBILITY_WARNING,
  batteryText,
  extractImageUrl,
  imageFromValue,
  shownImageSource,
  statusWarnings,
} from "../../../pages/phone/snapshot";
import { withTimeLimit } from "../../../data/bridgeTransport";

const LONG = "iVBORw0KGgo" + "A".repeat(120);

describe("images in phone replies", () => {
  it.each([
    { name: "a bare base64 text longer than 100 characters", value: LONG, expected: `data:image/png;base64,${LONG}` },
    { name: "a bare base64 text of 100 characters or fewer", value: "A".repeat(100), expected: "" },
    { name: "base64 broken by line breaks", value: `${LONG.slice(0, 60)}\r\n${LONG.slice(60)}`, expected: `data:image/png;base64,${LONG}` },
    { name: "jpeg mime with the image inside data", value: { mime: "image/jpeg", data: { base64: LONG } }, expected: `data:image/jpeg;base64,${LONG}` },
    { name: "the mime of the image member", value: { image: { mimeType: "image/webp", base64: LONG } }, expected: `data:image/webp;base64,${LONG}` },
    { name: "a data address as it is", value: { dataUrl: "data:image/svg+xml;base64,PHN2Zz4=" }, expected: "data:image/svg+xml;base64,PHN2Zz4=" },
    { name: "an earlier key wins", value: { screenshot: "blob:x", base64: LONG }, expected: "blob:x" },
    { name: "the agent's short sample", value: { mime: "image/png", base64: "iVBORw0KGgo=" }, expected: "" },
    { name: "a text that is no image", value: { content: "hello world" }, expected: "" },
    { name: "a number", value: 42, expected: "" },
  ])("$name", ({ value, expected }) => {
    expect(extractImageUrl(value)).toBe(expected);
  });

  it("keeps web addresses for the caller to judge", () => {
    expect(imageFromValue(" HTTP://10.0.0.2:9527/shot.png ", "image/png")).toBe("HTTP://10.0.0.2:9527/shot.png");
    expect(imageFromValue("javascript:alert(1)", "image/png")).toBe("");
  });

  it.each([
    ["data:image/png;base64,AAAA", "data:image/png;base64,AAAA"],
    ["blob:http://x/1", "blob:http://x/1"],
    ["http://192.168.1.4:9527/shot.png", "http://192.168.1.4:9527/shot.png"],
    ["http://192.168.1.4:8080/shot.png", ""],
    ["https://tracker.example/pixel.png", ""],
    ["data:text/html,<b>x</b>", ""],
  ])("an image at %j is shown as %j for the phone at 192.168.1.4:9527", (url, expected) => {
    expect(shownImageSource(url, "http://192.168.1.4:9527")).toBe(expected);
  });
});

describe("battery and warnings", () => {
  it.each([
    [{ battery: { level: 86.4 } }, "86%"],
    [{ batteryLevel: "55" }, "55%"],
    [{ battery: {}, batteryPercent: 12.5 }, "13%"],
    [{ battery: { level: "full" } }, "暂无"],
    [{ batteryLevel: "" }, "暂无"],
    [{}, "暂无"],
    [null, "暂无"],
  ])("batteryText(%j) is %j", (profile, expected) => {
    expect(batteryText(profile)).toBe(expected);
  });

  it.each([
    { status: { accessibilityRunning: true, keyguardLocked: false }, expected: null },
    { status: { accessibilityRunning: "false", overlayPermission: 0 }, expected: null },
    {
      status: { accessibilityRunning: false, keyguardLocked: true },
      expected: {
        tone: "danger",
        title: "演示前请先修复：手机无障碍服务已关闭",
        text: `${ACCESSIBILITY_WARNING} 手机当前锁屏：请点上方「唤醒」或手动解锁后再操作。`,
      },
    },
    {
      status: { deviceLocked: true, overlayPermission: false },
      expected: {
        tone: "warn",
        title: "设备状态提醒",
        text: "手机当前锁屏：请点上方「唤醒」或手动解锁后再操作。 悬浮窗权限未开：光标预览不可用（不影响截图与点击）。",
      },
    },
  ])("warnings of $status", ({ status, expected }) => {
    expect(statusWarnings(status)).toEqual(expected);
  });
});

describe("failure texts", () => {
  it.each([
    ["kova_signature_repair_failed: [401] unauthorized", "Kova 安全签名修复失败。"],
    ["[403] unknown kova launcher", "安全配对失败或已失效。"],
    ["http_401", "Token 无效。"],
    ["error sending request for url", "无法访问手机服务。"],
    ["missing_token", "缺少 Mobrixa Token。"],
  ])("%j is explained", (text, start) => {
    expect(friendlyPhoneMessage(text).startsWith(start)).toBe(true);
  });

  it("returns a text without a known marker unchanged", () => {
    expect(friendlyPhoneMessage("Phone Busy")).toBe("Phone Busy");
  });

  it.each([
    ["kova_signature_repair_failed: x", true],
    ["[403] Unknown Kova Launcher", true],
    ["missing kova security headers", true],
    ["kova nonce has already been used", false],
    ["[401] unauthorized", false],
  ])("isSecureChannelFailure(%j) is %s", (text, expected) => {
    expect(isSecureChannelFailure(text)).toBe(expected);
  });

  it("takes every copy of a secret out of a text", () => {
    expect(withoutSecret('bad request {"apiKey":"sk-1","echo":"sk-1"}', " sk-1 ")).toBe('bad request {"apiKey":"***","echo":"***"}');
    expect(withoutSecret("unchanged", "")).toBe("unchanged");
  });
});

describe("withTimeLimit", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("fails with the label once the time has passed", async () => {
    vi.useFakeTimers();
    const limited = withTimeLimit(new Promise(() => undefined), "/api/tool/screen_tree", 2200);
    const outcome = expect(limited).rejects.toThrow("/api/tool/screen_tree timeout after 2200ms");
    await vi.advanceTimersByTimeAsync(2200);
    await outcome;
  });

  it("starts the clock only when the call is sent", async () => {
    vi.useFakeTimers();
    let sent!: () => void;
    let answer!: (value: string) => void;
    const call = (signal: () => void) => {
      sent = signal;
      return new Promise<string>((resolve) => {
        answer = resolve;
      });
    };
    let settled = false;
    const limited = withTimeLimit(call, "/api/kova/media/videos", 2200);
    limited.then(
      () => (settled = true),
      () => (settled = true),
    );
    // Queued behind a long call for 10 s: the limit has not begun.
    await vi.advanceTimersByTimeAsync(10000);
    expect(settled).toBe(false);
    sent();
    await vi.advanceTimersByTimeAsync(2000);
    answer("ok");
    await expect(limited).resolves.toBe("ok");
  });
});
