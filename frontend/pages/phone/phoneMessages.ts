// What the phone page says about a phone's failure texts, and about a device list not read yet.

/** Shown in place of an empty device list until the device files have answered: an unread list is not an empty one. */
export const DEVICES_LOADING = "正在读取设备列表...";

/** Shown in place of an empty device list after the device files could not be read: an unreadable list is not an empty one. */
export const DEVICES_UNREADABLE = "设备列表读取失败";

const EXPLANATIONS: readonly { markers: readonly string[]; text: string }[] = [
  { markers: ["missing_token"], text: "缺少 Mobrixa Token。请在手机端查看控制台令牌并填入。" },
  {
    markers: ["invalid_phone_base_url", "invalid url", "ipv4"],
    text: "手机地址格式不正确。局域网地址应类似 http://192.168.1.4:9527。",
  },
  {
    markers: ["kova_signature_repair_failed", "invalid kova signature"],
    text: "Kova 安全签名修复失败。启动器已尝试重新配对仍未通过；请确认电脑和手机时间一致，手机端 Mobrixa 服务仍是最新版本，然后点击“重新配对”。",
  },
  {
    markers: ["kova body hash mismatch"],
    text: "Kova 请求体校验失败。通常是任务内容在代理转发时被改写；请重新提交任务，若仍失败请升级启动器和 Mobrixa。",
  },
  {
    markers: ["kova request timestamp", "invalid kova timestamp"],
    text: "Kova 时间戳校验失败。请把电脑和手机时间同步到自动网络时间后再重试。",
  },
  { markers: ["kova nonce has already been used"], text: "Kova 防重放校验触发。请稍等几秒后重新提交任务。" },
  {
    markers: ["missing kova security headers", "unknown kova launcher", "kova_pair_failed"],
    text: "安全配对失败或已失效。请确认 Mobrixa 版本支持 Kova 安全通道，然后点击“重新配对”。",
  },
  { markers: ["401", "unauthorized"], text: "Token 无效。请重新复制手机端显示的令牌。" },
  {
    markers: ["failed to fetch", "sending request", "network"],
    text: "无法访问手机服务。确认电脑和手机在同一网络，Mobrixa 控制服务正在运行。",
  },
];

/** The explanation of the first rule whose marker the text holds; the text itself when none does. */
export function friendlyPhoneMessage(text: string): string {
  const lower = text.toLowerCase();
  return EXPLANATIONS.find((rule) => rule.markers.some((marker) => lower.includes(marker)))?.text ?? text;
}

const SECURE_CHANNEL_MARKERS = [
  "kova_signature_repair_failed",
  "invalid kova signature",
  "unknown kova launcher",
  "missing kova security headers",
];

/** A failure that a new pairing under a fresh launcher id may cure. */
export function isSecureChannelFailure(text: string): boolean {
  const lower = text.toLowerCase();
  return SECURE_CHANNEL_MARKERS.some((marker) => lower.includes(marker));
}

export { withoutSecret } from "../../data/format";

