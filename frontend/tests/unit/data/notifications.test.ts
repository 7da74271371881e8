import { describe, expect, it } from "vitest";
import {
  classifyGeneralError,
  classifyGenerationError,
  classifyPhoneError,
  errorText,
  hasStatusCode,
} from "../../../data/notifications";

describe("errorText", () => {
  const circular: Record<string, unknown> = {};
  circular.self = circular;
  it.each([
    ["null", null, ""],
    ["undefined", undefined, ""],
    ["a text", "boom", "boom"],
    ["an error", new Error("bad thing"), "bad thing"],
    ["an error without message", new TypeError(""), "TypeError"],
    ["detail first", { message: "m", detail: "d" }, "d"],
    ["blank message falls to reason", { message: "  ", reason: "x" }, "x"],
    ["untrimmed", { error: " spaced " }, " spaced "],
    ["non-text keys skipped", { detail: 5, msg: "ok" }, "ok"],
    ["empty object", {}, "{}"],
    ["other object", { code: 3 }, '{"code":3}'],
    ["circular object", circular, "[object Object]"],
    ["a number", 404, "404"],
  ])("%s", (_name, value, expected) => expect(errorText(value)).toBe(expected));
});

describe("status codes are matched as codes", () => {
  it.each([
    ["[401] unauthorized", true],
    ["http_401", true],
    ["bridge said 401 ", true],
    ["status 403", true],
    ["HTTP 403: forbidden", true],
    ["bridge_http_401", true],
    ["HTTP401", true],
    ["request failed: http403", true],
    ["xhttp401", false],
    ["job_timeout:job_1717401552", false],
    ["req-401abc", false],
    ["id 4013", false],
    ["v1.401", false],
    ["job_401_x", false],
  ])("%j -> %s", (text, expected) => expect(hasStatusCode(text, [401, 403])).toBe(expected));
});

describe("classifyPhoneError", () => {
  it.each([
    ["invalid kova signature", "电脑和手机的安全配对失效"],
    ["签名校验失败", "电脑和手机的安全配对失效"],
    ["missing_token", "手机连接令牌无效"],
    ["[403] forbidden", "手机连接令牌无效"],
    ["bridge_http_401", "手机连接令牌无效"],
    ["HTTP401", "手机连接令牌无效"],
    ['kova_signature_repair_failed: [403] {"error":"denied"}', "手机连接令牌无效"],
    ["agent clientVersion too old", "手机端 APP 版本不匹配"],
    ["请升级 APK", "手机端 APP 版本不匹配"],
    ["connect ECONNREFUSED 192.168.1.5:9527", "连不上手机"],
    ["phone_request_failed job_1717401 at 1717403000", "手机操作失败"],
    ["", "手机操作失败"],
  ])("%j -> %s", (text, title) => {
    const hint = classifyPhoneError(text);
    expect(hint.title).toBe(title);
    expect(hint.logRoute).toBe("phone");
    expect(hint.diagnostic).toBe(text);
  });

  it("gives the fallback hint text", () => {
    expect(classifyPhoneError(null)).toEqual({
      title: "手机操作失败",
      hint: "可点“一键修复连接”自动排查，或复制诊断给维护人员。",
      diagnostic: "",
      logRoute: "phone",
    });
  });
});

describe("classifyGenerationError", () => {
  it.each([
    ["[401] model not found", "image", "API Key 不正确", "settings", "请到统一设置里检查图像接口的 API Key 是否填对。"],
    ["Incorrect API key provided", "video", "API Key 不正确", "settings", "请到统一设置里检查视频接口的 API Key 是否填对。"],
    ["no such model: wan-x", "video", "模型名不存在", "settings", "请确认视频模型名称与服务商提供的一致（区分大小写）。"],
    ["connect timeout", "image", "排队超时", "studio", "服务商当前较忙，请稍后重试；视频生成耗时较长属正常。"],
    ["job_timeout:job_1717401552", "video", "排队超时", "studio", "服务商当前较忙，请稍后重试；视频生成耗时较长属正常。"],
    ["job_timeout:job_17174031", "video", "排队超时", "studio", "服务商当前较忙，请稍后重试；视频生成耗时较长属正常。"],
    ["no url in reply", "video", "没有返回视频", "studio", "接口已响应但没有产物，可能是内容被拦截或额度不足，请稍后重试。"],
    ["Failed to fetch", "image", "图像接口不可达", "settings", "请到统一设置检查图像接口地址，或确认网络是否正常。"],
    ["job_failed:job_1", "image", "图像生成失败", "studio", "请稍后重试，或复制诊断信息排查接口配置。"],
  ])("%j (%s) -> %s", (text, kind, title, logRoute, hint) => {
    expect(classifyGenerationError(text, kind as "image" | "video")).toEqual({ title, hint, diagnostic: text, logRoute });
  });

  it("defaults to the image wording", () => {
    expect(classifyGenerationError(new Error("weird")).title).toBe("图像生成失败");
  });
});

describe("classifyGeneralError", () => {
  it("names network failures and leads to the service page", () => {
    expect(classifyGeneralError({ message: "socket hang up" })).toEqual({
      title: "网络连接失败",
      hint: "请检查网络或本机服务是否运行后重试。",
      diagnostic: "socket hang up",
      logRoute: "service",
    });
  });

  it("falls back without a log route", () => {
    const hint = classifyGeneralError("[500] internal");
    expect(hint).toEqual({ title: "操作失败", hint: "请重试，或展开详情复制诊断信息。", diagnostic: "[500] internal" });
    expect("logRoute" in hint).toBe(false);
  });
});
