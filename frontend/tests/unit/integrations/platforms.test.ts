import { describe, expect, it } from "vitest";
import type { DesktopAgentStatus } from "../../../data/bridgeApi";
import {
  checkPlatformConfig,
  defaultIntegrations,
  defaultPlatformConfig,
  integrationsDocument,
  normalizeIntegrations,
  platformIds,
  platformTone,
  wechatBridgeReady,
  type PlatformConfig,
  type PlatformId,
} from "../../../pages/integrations/platforms";

describe("normalizeIntegrations", () => {
  it.each([
    ["a file with only a selection", { selectedId: "slack" }, "slack"],
    ["an unknown platform selected", { selectedId: "telegram" }, "wechat"],
    ["not an object", ["feishu"], "wechat"],
    ["nothing", null, "wechat"],
  ])("%s", (_name, file, selected) => {
    expect(normalizeIntegrations(file)).toEqual({ ...defaultIntegrations(), selectedId: selected });
  });

  it("keeps values of the right type, an empty text included, and defaults the rest", () => {
    const record = normalizeIntegrations({
      updatedAt: 7,
      platforms: {
        wechat: { endpoint: "", enabled: "yes", channelMode: "push", messageMode: "html", token: 5 },
        feishu: { enabled: true, webhookUrl: "https://open.feishu.test/hook", deliveryTarget: "phone" },
        slack: "off",
      },
    });
    expect(record.updatedAt).toBe("");
    expect(record.platforms.wechat).toEqual({ ...defaultPlatformConfig("wechat"), endpoint: "", channelMode: "push" });
    expect(record.platforms.feishu).toMatchObject({ enabled: true, webhookUrl: "https://open.feishu.test/hook", deliveryTarget: "phone" });
    expect(record.platforms.slack).toEqual(defaultPlatformConfig("slack"));
    expect(Object.keys(record.platforms)).toEqual([...platformIds]);
  });
});

function config(id: PlatformId, patch: Partial<PlatformConfig>): PlatformConfig {
  return { ...defaultPlatformConfig(id), ...patch };
}

const desktop = (present: boolean, enabled: boolean, allowWechatSend: boolean) =>
  ({ present, config: { enabled, policy: { allowWechatSend } } }) as unknown as DesktopAgentStatus;

describe("checkPlatformConfig", () => {
  it.each([
    ["feishu", { enabled: false }, true, "warn", "飞书 未启用", "打开启用开关并保存后才会参与对接。"],
    ["wechat", { endpoint: "  " }, true, "warn", "微信 还缺少配置", "需要补齐：接口地址"],
    ["wecom", { enabled: true }, true, "warn", "企业微信 还缺少配置", "需要补齐：Webhook 地址"],
    ["wechat", {}, false, "warn", "微信桌面桥接待确认", "桌面 RPA 项目或微信发送权限还没有就绪。"],
    ["wechat", {}, true, "ok", "微信 接入配置可用", "/api/desktop-agent/wechat/send"],
    ["wechat", { deliveryTarget: "service" }, false, "ok", "微信 接入配置可用", "/api/desktop-agent/wechat/send"],
    ["dingtalk", { enabled: true }, false, "ok", "钉钉 接入配置可用", "mock fallback 校验通过。"],
    ["slack", { enabled: true, webhookUrl: "https://hooks.slack.test/x", callbackUrl: "https://cb.test" }, false, "ok", "Slack 接入配置可用", "https://hooks.slack.test/x"],
  ] as const)("%s %j (bridge ready: %s)", (id, patch, ready, tone, title, detail) => {
    expect(checkPlatformConfig(id, config(id, patch), ready)).toEqual({ tone, title, detail });
  });

  it.each([
    ["absent", desktop(false, true, true), false],
    ["present but its policy forbids sending", desktop(true, true, false), false],
    ["present and disabled", desktop(true, false, true), false],
    ["present, enabled and allowed", desktop(true, true, true), true],
    ["unknown", null, false],
  ])("the WeChat bridge with a desktop agent %s", (_name, status, ready) => {
    expect(wechatBridgeReady(status)).toBe(ready);
  });

  it.each([
    ["feishu", {}, "neutral"],
    ["feishu", { enabled: true }, "warn"],
    ["feishu", { enabled: true, webhookUrl: "https://x.test" }, "ok"],
    ["dingtalk", { enabled: true }, "ok"],
  ] as const)("%s %j has tone %s", (id, patch, tone) => {
    expect(platformTone(id, config(id, patch))).toBe(tone);
  });
});

describe("the document written back", () => {
  it("keeps the record's key order and what the page does not know", () => {
    const file = {
      version: 2,
      platforms: { telegram: { botToken: "t" }, wechat: { endpoint: "/x", relayKey: "k" } },
      updatedAt: "old",
      selectedId: "wechat",
    };
    const record = { ...normalizeIntegrations(file), updatedAt: "2026-01-01T00:00:00.000Z" };
    const document = integrationsDocument(record, file) as Record<string, any>;
    expect(Object.keys(document)).toEqual(["selectedId", "updatedAt", "platforms", "version"]);
    expect(Object.keys(document.platforms)).toEqual([...platformIds, "telegram"]);
    expect(document.platforms.telegram).toEqual({ botToken: "t" });
    expect(Object.keys(document.platforms.wechat).at(-1)).toBe("relayKey");
    expect(document.platforms.wechat.endpoint).toBe("/x");
    expect(normalizeIntegrations(document)).toEqual(record);
  });

  it("keeps members whatever their names, also those every object answers to", () => {
    const file = JSON.parse(
      '{"constructor":1,"__proto__":{"a":2},"platforms":{"toString":{"b":3},"wechat":{"valueOf":4,"hasOwnProperty":5}}}',
    );
    const document = integrationsDocument(normalizeIntegrations(file), file);
    expect(JSON.parse(JSON.stringify(document))).toMatchObject(file);
  });
});
