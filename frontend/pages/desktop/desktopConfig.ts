// The desktop agent's configuration as the page reads and edits it, and the texts it shows of it.
import { readDesktopAgentConfig, saveDesktopAgentConfig } from "../../data/bridgeApi";
import type { DocumentAccess, DocumentChange } from "../../data/bridgeDocument";
import { recordOf } from "../../data/records";

export type AgentConfig = Record<string, any>;

export const DESKTOP_COMPONENT_BYTES = 188_743_680;
export const DEFAULT_AGENT_PORT = 21900;
export const DEFAULT_AGENT_DIR = "agents/dravex-desktop";

const sendModeLabels: Record<string, string> = {
  draft_only: "只生成草稿",
  paste_only: "只粘贴不发送",
  auto_enter: "允许回车发送",
};

export function sendModeLabel(mode: unknown): string {
  const text = typeof mode === "string" ? mode : "";
  if (!text) return "未设置";
  return sendModeLabels[text] ?? text;
}

/** A folder as far as a tile has room: the last three segments of a longer path. */
export function shortAgentDir(path: unknown): string {
  const text = typeof path === "string" ? path : "";
  if (!text) return "未配置";
  const segments = text.split(/[\\/]/).filter(Boolean);
  return segments.length > 3 ? `.../${segments.slice(-3).join("/")}` : text;
}

/** A screenshot as an image source: a data URL stays, anything else is base64 PNG. */
export function toImageDataUrl(value: unknown): string {
  const text = typeof value === "string" ? value : "";
  if (!text) return "";
  return text.startsWith("data:") ? text : `data:image/png;base64,${text}`;
}

export const policyOf = (config: AgentConfig) => recordOf<AgentConfig>(config.policy);
export const wechatOf = (config: AgentConfig) => recordOf<AgentConfig>(config.wechat);

/** Automatic sending is on only when the policy allows it and the send mode presses enter. */
export function autoSendOf(config: AgentConfig): boolean {
  return policyOf(config).allowWechatSend === true && wechatOf(config).sendMode === "auto_enter";
}

/**
 * The save that switches automatic sending on or off: the two members, laid over the policy and
 * WeChat settings of the given configuration (nothing else of the page's edits).
 */
export function autoSendPatch(loaded: AgentConfig, on: boolean): AgentConfig {
  return {
    policy: { ...policyOf(loaded), allowWechatSend: on },
    wechat: { ...wechatOf(loaded), sendMode: on ? "auto_enter" : "draft_only" },
  };
}

/** The members the editor changes; the bridge's read-only ones (token preview, resolved folder) stay out. */
export const EDITABLE_KEYS = ["enabled", "agentDir", "port", "appType", "policy", "wechat"] as const;

export function editedConfig(working: AgentConfig): AgentConfig {
  const record: AgentConfig = {};
  for (const key of EDITABLE_KEYS) {
    if (working[key] !== undefined) record[key] = working[key];
  }
  return record;
}

/**
 * What a save sends: the editor's members that differ from the configuration as the save found it.
 * The bridge lays a record over its configuration member by member, so what others changed stays.
 */
export function changedMembers(found: AgentConfig, saved: AgentConfig): AgentConfig {
  const before = editedConfig(found);
  const record = editedConfig(saved);
  for (const key of Object.keys(record)) {
    if (JSON.stringify(record[key]) === JSON.stringify(before[key])) delete record[key];
  }
  return record;
}

/** Where the page keeps the configuration: read from the agent's status, saved through its config call. */
export const DESKTOP_CONFIG_PATH = "/api/desktop-agent/config";

export const desktopConfigAccess: DocumentAccess = {
  read: (settings) => readDesktopAgentConfig(settings),
  write: (settings, saved, found) => saveDesktopAgentConfig(settings, changedMembers(found, saved)),
};

/** A change of one member (a key path into nested objects) of the configuration as found. */
export function memberChange(path: readonly string[], value: unknown): DocumentChange {
  const setIn = (record: AgentConfig, [key, ...rest]: readonly string[]): AgentConfig => ({
    ...record,
    [key]: rest.length ? setIn(recordOf<AgentConfig>(record[key]), rest) : value,
  });
  return (file) => setIn(file, path);
}

/** The auto-send switch's change: its two members over the policy and WeChat settings as found. */
export const autoSendChange = (on: boolean): DocumentChange => (file) => ({ ...file, ...autoSendPatch(file, on) });

/** The port as typed: 21900 for a value that reads as 0 or not a number. */
export function coercePort(value: unknown): number {
  const number = Number(value);
  return Number.isFinite(number) && number !== 0 ? number : DEFAULT_AGENT_PORT;
}

export function sourceLabel(source: string): string {
  return source === "mock" ? "预览" : source === "live" ? "真实接口" : source === "mixed" ? "混合" : source;
}
