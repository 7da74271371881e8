// The six message platforms of the integrations file: their descriptors and defaults, reading
// whatever the file holds into a complete record, writing it back without losing what other
// components keep in it, and the local configuration check.
import type { DesktopAgentStatus } from "../../data/bridgeApi";
import type { Tone } from "../../ui";
import { isRecord } from "../../data/records";

export const integrationsPath = "data/.vantorix/launcher/platform-integrations.json";

export const platformIds = ["feishu", "wechat", "wecom", "dingtalk", "slack", "webhook"] as const;
export type PlatformId = (typeof platformIds)[number];

export const channelModes = [
  ["push", "消息推送"],
  ["reply", "自动回复"],
  ["relay", "桥接转发"],
] as const;
export const messageModes = [
  ["text", "纯文本"],
  ["markdown", "Markdown"],
  ["card", "卡片消息"],
] as const;
export const deliveryTargets = [
  ["service", "核心服务"],
  ["desktop", "桌面 RPA"],
  ["phone", "Mobrixa 桥接"],
] as const;

export interface PlatformConfig {
  enabled: boolean;
  channelMode: string;
  endpoint: string;
  webhookUrl: string;
  callbackUrl: string;
  appId: string;
  appSecret: string;
  token: string;
  messageMode: string;
  deliveryTarget: string;
  notes: string;
}

export type PlatformField = Exclude<keyof PlatformConfig, "enabled">;

export interface PlatformIntegrations {
  selectedId: PlatformId;
  updatedAt: string;
  platforms: Record<PlatformId, PlatformConfig>;
}

const configKeys: (keyof PlatformConfig)[] = [
  "enabled",
  "channelMode",
  "endpoint",
  "webhookUrl",
  "callbackUrl",
  "appId",
  "appSecret",
  "token",
  "messageMode",
  "deliveryTarget",
  "notes",
];

const choiceValues: Partial<Record<PlatformField, readonly string[]>> = {
  channelMode: channelModes.map(([value]) => value),
  messageMode: messageModes.map(([value]) => value),
  deliveryTarget: deliveryTargets.map(([value]) => value),
};

export function defaultPlatformConfig(id: PlatformId): PlatformConfig {
  return {
    enabled: id === "wechat",
    channelMode: id === "wechat" ? "relay" : "push",
    endpoint: id === "wechat" ? "/api/desktop-agent/wechat/send" : id === "webhook" ? "https://example.com/vantorix/webhook" : "",
    webhookUrl: "",
    callbackUrl: "",
    appId: "",
    appSecret: "",
    token: "",
    messageMode: id === "feishu" || id === "slack" ? "markdown" : "text",
    deliveryTarget: id === "wechat" ? "desktop" : "service",
    notes:
      id === "wechat"
        ? "个人微信由桌面 RPA 执行，启动器只保存桥接和安全策略。"
        : id === "webhook"
          ? "其他平台先走标准 Webhook，后续再补专用适配器。"
          : "",
  };
}

export function defaultIntegrations(): PlatformIntegrations {
  const platforms = {} as Record<PlatformId, PlatformConfig>;
  for (const id of platformIds) platforms[id] = defaultPlatformConfig(id);
  return { selectedId: "wechat", updatedAt: "", platforms };
}

export interface PlatformDescriptor {
  id: PlatformId;
  label: string;
  description: string;
  hint: string;
  fields: PlatformField[];
  required: PlatformField[];
}

export const platformDescriptors: readonly PlatformDescriptor[] = [
  {
    id: "feishu",
    label: "飞书",
    description: "机器人、应用事件与群通知",
    hint: "适合把内测通知、运行告警和审批流推送到飞书群或飞书应用。",
    fields: ["channelMode", "webhookUrl", "appId", "appSecret", "callbackUrl", "messageMode", "deliveryTarget", "notes"],
    required: ["webhookUrl"],
  },
  {
    id: "wechat",
    label: "微信",
    description: "复用桌面 RPA 的自动回复通道",
    hint: "个人微信不在启动器里直接托管账号，优先通过桌面 RPA 的受控 send/unread 接口桥接。",
    fields: ["channelMode", "endpoint", "token", "callbackUrl", "messageMode", "deliveryTarget", "notes"],
    required: ["endpoint"],
  },
  {
    id: "wecom",
    label: "企业微信",
    description: "企业机器人与应用消息",
    hint: "适合邀请制内测、企业群通知和客服侧消息同步。",
    fields: ["channelMode", "webhookUrl", "appId", "token", "callbackUrl", "messageMode", "deliveryTarget", "notes"],
    required: ["webhookUrl"],
  },
  {
    id: "dingtalk",
    label: "钉钉",
    description: "官方机器人与 Stream 模式通道",
    hint: "适合把 Vantorix 作为钉钉内部机器人使用，通过官方连接器扫码创建并授权。",
    fields: ["channelMode", "appId", "appSecret", "messageMode", "deliveryTarget", "notes"],
    required: [],
  },
  {
    id: "slack",
    label: "Slack",
    description: "海外团队通知通道",
    hint: "用于英文团队、开源协作或社区频道的事件通知。",
    fields: ["channelMode", "webhookUrl", "token", "messageMode", "deliveryTarget", "notes"],
    required: ["webhookUrl"],
  },
  {
    id: "webhook",
    label: "自定义 Webhook",
    description: "给其他平台预留的标准出口",
    hint: "用于任何没有专门页面的平台，先用标准 Webhook 协议接入。",
    fields: ["channelMode", "endpoint", "token", "callbackUrl", "messageMode", "deliveryTarget", "notes"],
    required: ["endpoint"],
  },
];

export function descriptorOf(id: PlatformId): PlatformDescriptor {
  return platformDescriptors.find((descriptor) => descriptor.id === id)!;
}

/** The names fields go by in messages. */
export const platformFieldLabels: Record<PlatformField, string> = {
  channelMode: "接入模式",
  endpoint: "接口地址",
  webhookUrl: "Webhook 地址",
  callbackUrl: "回调地址",
  appId: "App ID",
  appSecret: "App Secret",
  token: "签名 / Token",
  messageMode: "消息格式",
  deliveryTarget: "转发目标",
  notes: "备注",
};

type AnyRecord = Record<string, unknown>;

function isPlatformId(value: unknown): value is PlatformId {
  return typeof value === "string" && (platformIds as readonly string[]).includes(value);
}

function normalizePlatform(id: PlatformId, value: unknown): PlatformConfig {
  const entry = isRecord(value) ? value : {};
  const config = defaultPlatformConfig(id);
  const result = { ...config } as Record<keyof PlatformConfig, unknown>;
  for (const key of configKeys) {
    const given = entry[key];
    if (key === "enabled") {
      if (typeof given === "boolean") result.enabled = given;
      continue;
    }
    const choices = choiceValues[key];
    if (choices ? typeof given === "string" && choices.includes(given) : typeof given === "string") result[key] = given;
  }
  return result as unknown as PlatformConfig;
}

/** Whatever the file holds as a complete record: values of a wrong type take the defaults. */
export function normalizeIntegrations(value: unknown): PlatformIntegrations {
  const file = isRecord(value) ? value : {};
  const given = isRecord(file.platforms) ? file.platforms : {};
  const platforms = {} as Record<PlatformId, PlatformConfig>;
  for (const id of platformIds) platforms[id] = normalizePlatform(id, given[id]);
  return {
    selectedId: isPlatformId(file.selectedId) ? file.selectedId : "wechat",
    updatedAt: typeof file.updatedAt === "string" ? file.updatedAt : "",
    platforms,
  };
}

/**
 * The document to write: the page's record in its key order, with every member the page does
 * not know (other top-level keys, other platforms, other fields of a platform) kept from the
 * file as it was read, after the page's own.
 */
export function integrationsDocument(record: PlatformIntegrations, file: unknown): AnyRecord {
  const stored = isRecord(file) ? file : {};
  const storedPlatforms = isRecord(stored.platforms) ? stored.platforms : {};
  const platforms: AnyRecord = {};
  for (const id of platformIds) {
    const entry = isRecord(storedPlatforms[id]) ? (storedPlatforms[id] as AnyRecord) : {};
    platforms[id] = withStoredMembers({ ...record.platforms[id] }, entry);
  }
  withStoredMembers(platforms, storedPlatforms);
  return withStoredMembers({ selectedId: record.selectedId, updatedAt: record.updatedAt, platforms }, stored);
}

/** Adds the stored members `target` has not got, as own members whatever their names. */
function withStoredMembers(target: AnyRecord, stored: AnyRecord): AnyRecord {
  for (const [key, value] of Object.entries(stored)) {
    if (!Object.hasOwn(target, key)) Object.defineProperty(target, key, { value, enumerable: true, writable: true, configurable: true });
  }
  return target;
}

function blankRequired(id: PlatformId, config: PlatformConfig): PlatformField[] {
  return descriptorOf(id).required.filter((field) => !config[field].trim());
}

/** The first of the addresses that is set. */
export function platformSummary(config: PlatformConfig): string {
  return [config.webhookUrl, config.endpoint, config.callbackUrl].find((value) => value.trim()) ?? "";
}

export function platformTone(id: PlatformId, config: PlatformConfig): Tone {
  if (!config.enabled) return "neutral";
  return blankRequired(id, config).length > 0 ? "warn" : "ok";
}

export function wechatBridgeReady(desktop: DesktopAgentStatus | null): boolean {
  if (!desktop?.present) return false;
  const policy = isRecord(desktop.config.policy) ? desktop.config.policy : {};
  return desktop.config.enabled === true && policy.allowWechatSend === true;
}

export interface PlatformCheck {
  tone: "ok" | "warn";
  title: string;
  detail: string;
}

/** The local check of a platform's settings; nothing is sent anywhere. */
export function checkPlatformConfig(id: PlatformId, config: PlatformConfig, bridgeReady: boolean): PlatformCheck {
  const { label } = descriptorOf(id);
  if (!config.enabled) return { tone: "warn", title: `${label} 未启用`, detail: "打开启用开关并保存后才会参与对接。" };
  const missing = blankRequired(id, config);
  if (missing.length > 0) {
    return { tone: "warn", title: `${label} 还缺少配置`, detail: `需要补齐：${missing.map((field) => platformFieldLabels[field]).join("、")}` };
  }
  if (id === "wechat" && config.deliveryTarget === "desktop" && !bridgeReady) {
    return { tone: "warn", title: "微信桌面桥接待确认", detail: "桌面 RPA 项目或微信发送权限还没有就绪。" };
  }
  return { tone: "ok", title: `${label} 接入配置可用`, detail: platformSummary(config) || "mock fallback 校验通过。" };
}
