// Turning outside text into words the page shows: the one function every text from the bridge, a helper,
// a phone, the launcher or an exception goes through, the display text of any thrown value, and the three
// classifiers that map an error text to a hint for a toast.

import { withoutSecrets } from "./secrets";

export interface ErrorHint {
  title: string;
  hint: string;
  diagnostic: string;
  logRoute?: string;
}

const TEXT_KEYS = ["detail", "message", "error", "msg", "reason"] as const;

/** How much of a text from outside the page shows, copies or keeps. */
export const SHOWN_TEXT_LIMIT = 2000;

/**
 * How far past the limit the secrets rule reads before the cut: a secret that starts before the cut is
 * judged whole (an address's password needs its "@", a key block its end line), so no head of it shows.
 */
const SHOWN_TEXT_LOOKAHEAD = 4096;

/**
 * A text from outside as the page shows it: without the secrets its shape gives away (a failure may echo
 * its request), then cut to what the page shows (a peer may answer megabytes). The rule reads the text
 * up to a little past the cut, so its cost stays bounded whatever the text's length.
 */
export function shownText(text: string): string {
  if (text.length <= REMEMBERED_TEXT_LENGTH) return rememberedShownText(text);
  if (text.length <= SHOWN_TEXT_LIMIT) return withoutSecrets(text);
  const read = text.slice(0, SHOWN_TEXT_LIMIT + SHOWN_TEXT_LOOKAHEAD);
  const blanked = withoutSecrets(read);
  if (read.length === text.length && blanked.length <= SHOWN_TEXT_LIMIT) return blanked;
  // The cut never halves a character written as two code units.
  const cut = isHighSurrogate(blanked.charCodeAt(SHOWN_TEXT_LIMIT - 1)) ? SHOWN_TEXT_LIMIT - 1 : SHOWN_TEXT_LIMIT;
  return `${blanked.slice(0, cut)}…`;
}

/**
 * Short texts (labels, names, states) come again in every render of a page: their shown text is
 * remembered, up to a bounded number of them (all forgotten at once when full).
 */
const REMEMBERED_TEXT_LENGTH = 256;
const REMEMBERED_TEXTS = 4096;
const remembered = new Map<string, string>();

function rememberedShownText(text: string): string {
  const known = remembered.get(text);
  if (known !== undefined) return known;
  const result = withoutSecrets(text);
  if (remembered.size >= REMEMBERED_TEXTS) remembered.clear();
  remembered.set(text, result);
  return result;
}

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}

/** The display text of any thrown value, as shown text. */
export function errorText(error: unknown): string {
  return shownText(rawErrorText(error));
}

function rawErrorText(error: unknown): string {
  if (error == null) return "";
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message || String(error);
  if (typeof error === "object") {
    const record = error as Record<string, unknown>;
    for (const key of TEXT_KEYS) {
      const value = record[key];
      if (typeof value === "string" && value.trim()) return value;
    }
    try {
      const json = JSON.stringify(error);
      if (typeof json === "string") return json;
    } catch {
      // fall through to the plain text form
    }
    return String(error);
  }
  return String(error);
}

export function textHasAny(text: string, markers: readonly string[]): boolean {
  const lower = text.toLowerCase();
  return markers.some((marker) => lower.includes(marker.toLowerCase()));
}

const NETWORK_MARKERS = [
  "econnrefused",
  "enotfound",
  "etimedout",
  "network",
  "failed to fetch",
  "connection refused",
  "connect timeout",
  "getaddrinfo",
  "socket hang up",
  "ehostunreach",
  "拒绝",
  "无法连接",
  "连接被",
];

export function isNetworkErrorText(text: string): boolean {
  return textHasAny(text, NETWORK_MARKERS);
}

/**
 * True when the text carries one of the HTTP status codes as a status: "[401]", "http_401", "bridge_http_401",
 * "HTTP401", "status 401", "401 " or the code standing alone as a word. Digits inside ids and timestamps
 * ("job_1717401…") do not count.
 */
export function hasStatusCode(text: string, codes: readonly number[]): boolean {
  return codes.some((code) =>
    new RegExp(`(?:(?<![\\w.-])|(?<=(?:^|[^a-z0-9])http[_ ]?))${code}(?![\\w]|[.-]\\w)`, "i").test(text),
  );
}

type Rule = { test: (text: string) => boolean; title: string; hint: string; logRoute?: string };

function markers(...list: string[]) {
  return (text: string) => textHasAny(text, list);
}

function classify(error: unknown, rules: Rule[], fallback: Omit<Rule, "test">): ErrorHint {
  const diagnostic = errorText(error);
  const rule = rules.find((candidate) => candidate.test(diagnostic)) ?? fallback;
  const hint: ErrorHint = { title: rule.title, hint: rule.hint, diagnostic };
  if (rule.logRoute) hint.logRoute = rule.logRoute;
  return hint;
}

const AUTH_CODES = [401, 403];

const PHONE_RULES: Rule[] = [
  {
    test: markers("invalid kova signature", "kova signature", "signature mismatch", "签名"),
    title: "电脑和手机的安全配对失效",
    hint: "请在手机控制台点“重新配对”，重新生成安全通道后再试。",
  },
  {
    test: (text) => hasStatusCode(text, AUTH_CODES) || textHasAny(text, ["unauthorized", "forbidden", "token"]),
    title: "手机连接令牌无效",
    hint: "令牌可能已过期，请重新复制手机端的连接令牌，或点“一键修复连接”。",
  },
  {
    test: markers("apk", "version", "版本"),
    title: "手机端 APP 版本不匹配",
    hint: "请把手机上的 Mobrixa 更新到最新版本后重试。",
  },
  {
    test: isNetworkErrorText,
    title: "连不上手机",
    hint: "请确认手机和电脑在同一个网络，Mobrixa 已打开，再点“一键修复连接”。",
  },
];

export function classifyPhoneError(error: unknown): ErrorHint {
  const hint = classify(error, PHONE_RULES, {
    title: "手机操作失败",
    hint: "可点“一键修复连接”自动排查，或复制诊断给维护人员。",
  });
  return { ...hint, logRoute: "phone" };
}

export function classifyGenerationError(error: unknown, kind: "image" | "video" = "image"): ErrorHint {
  const medium = kind === "video" ? "视频" : "图像";
  const rules: Rule[] = [
    {
      test: (text) =>
        hasStatusCode(text, AUTH_CODES) ||
        textHasAny(text, ["unauthorized", "forbidden", "api key", "apikey", "invalid key", "密钥", "incorrect api"]),
      title: "API Key 不正确",
      hint: `请到统一设置里检查${medium}接口的 API Key 是否填对。`,
      logRoute: "settings",
    },
    {
      test: markers("model", "模型", "not found model", "no such model", "does not exist", "不存在"),
      title: "模型名不存在",
      hint: `请确认${medium}模型名称与服务商提供的一致（区分大小写）。`,
      logRoute: "settings",
    },
    {
      test: markers("timeout", "timed out", "超时", "queue", "排队", "pending too long"),
      title: "排队超时",
      hint: "服务商当前较忙，请稍后重试；视频生成耗时较长属正常。",
      logRoute: "studio",
    },
    {
      test: markers("no video", "empty", "无返回", "no result", "no url", "missing"),
      title: `没有返回${medium}`,
      hint: "接口已响应但没有产物，可能是内容被拦截或额度不足，请稍后重试。",
      logRoute: "studio",
    },
    {
      test: isNetworkErrorText,
      title: `${medium}接口不可达`,
      hint: `请到统一设置检查${medium}接口地址，或确认网络是否正常。`,
      logRoute: "settings",
    },
  ];
  return classify(error, rules, {
    title: `${medium}生成失败`,
    hint: "请稍后重试，或复制诊断信息排查接口配置。",
    logRoute: "studio",
  });
}

const GENERAL_RULES: Rule[] = [
  {
    test: isNetworkErrorText,
    title: "网络连接失败",
    hint: "请检查网络或本机服务是否运行后重试。",
    logRoute: "service",
  },
];

export function classifyGeneralError(error: unknown): ErrorHint {
  return classify(error, GENERAL_RULES, { title: "操作失败", hint: "请重试，或展开详情复制诊断信息。" });
}
