import { afterEach, beforeEach, describe, expect, it } from "vitest";

import type { GenerationTemplate, StudioDefaults } from "../../../data/bridgeApi";
import { defaultStudioDraft, type StudioDraft } from "../../../data/store";
import {
  ACTIVE_VIDEO_JOB_KEY,
  jobMessageOf,
  loadActiveVideoJob,
  resumeLimitMs,
  saveActiveVideoJob,
} from "../../../pages/studio/activeVideoJob";
import { elapsedText, waitTip } from "../../../pages/studio/GenerationProgress";
import { clampImageCount, coerceImageCount, coerceVideoDuration } from "../../../pages/studio/studioChoices";
import { buildImageRequest, buildVideoPayload, videoEndpointOf } from "../../../pages/studio/studioPayloads";
import { templatePatch } from "../../../pages/studio/studioTemplates";

const NOW = 1_800_000_000_000;
const draft = (patch: Partial<StudioDraft> = {}): StudioDraft => ({ ...defaultStudioDraft(), ...patch });

describe("typed numbers", () => {
  it.each([
    ["3", 3, 3],
    ["0", 1, 5],
    ["", 1, 5],
    ["abc", 1, 5],
    ["12", 12, 12],
    ["-2", -2, -2],
  ])("%j is kept as count %j and duration %j", (typed, count, duration) => {
    expect(coerceImageCount(typed)).toBe(count);
    expect(coerceVideoDuration(typed)).toBe(duration);
  });

  it.each([
    [0, 1],
    [-3, 1],
    [2, 2],
    [2.6, 3],
    [9, 4],
    [Number.NaN, 1],
  ])("a count of %j is sent as %j", (count, sent) => {
    expect(clampImageCount(count)).toBe(sent);
  });
});

describe("the stored video job", () => {
  const job = (startedAt: number) => ({
    jobId: "video-1",
    payload: { prompt: "city", mode: "t2v", resolution: "720P", ratio: "16:9", duration: 5 },
    startedAt,
    updatedAt: startedAt,
    message: "步骤 1/4",
  });

  beforeEach(() => localStorage.clear());
  afterEach(() => localStorage.clear());

  it.each([
    ["1,500,001 ms old: removed", 1_500_001, null],
    ["1,170,000 ms old: a minute left", 1_170_000, 60_000],
    ["300,000 ms old: the rest of the wait", 300_000, 900_000],
    ["just started", 0, 1_200_000],
  ])("%s", (_case, age, limit) => {
    saveActiveVideoJob(job(NOW - age));
    const loaded = loadActiveVideoJob(NOW);
    if (limit === null) {
      expect(loaded).toBeNull();
      expect(localStorage.getItem(ACTIVE_VIDEO_JOB_KEY)).toBeNull();
    } else {
      expect(loaded).toEqual(job(NOW - age));
      expect(resumeLimitMs(loaded!.startedAt, NOW)).toBe(limit);
    }
  });

  it("a start in the future never lengthens the wait", () => {
    expect(resumeLimitMs(NOW + 5000, NOW)).toBe(1_200_000);
  });

  it.each([
    ["not JSON", "{"],
    ["no job id", JSON.stringify({ ...job(NOW), jobId: "" })],
    ["no payload", JSON.stringify({ ...job(NOW), payload: null })],
    ["a start of 0", JSON.stringify({ ...job(NOW), startedAt: 0 })],
    ["not a record", "[1]"],
  ])("answers none for a record with %s", (_case, raw) => {
    localStorage.setItem(ACTIVE_VIDEO_JOB_KEY, raw);
    expect(loadActiveVideoJob(NOW)).toBeNull();
  });

  it("keeps no key and no picture in storage, and removes the key for none", () => {
    const payload = { ...job(NOW).payload, dashKey: "sk-secret", apiBase: "https://v.test", imagePath: "data:image/png;base64,AAAA" };
    saveActiveVideoJob({ ...job(NOW), payload });
    const raw = localStorage.getItem(ACTIVE_VIDEO_JOB_KEY)!;
    expect(raw).not.toContain("sk-secret");
    expect(raw).not.toContain("base64");
    expect(JSON.parse(raw).payload).toEqual(job(NOW).payload);
    saveActiveVideoJob(null);
    expect(localStorage.getItem(ACTIVE_VIDEO_JOB_KEY)).toBeNull();
  });

  it.each([
    [{ progress: { message: " 步骤 2/4 " }, message: "own" }, "步骤 2/4"],
    [{ progress: { message: "  " }, message: " own " }, "own"],
    [{ progress: null }, ""],
    [{}, ""],
  ])("the message of polled job %j is %j", (polled, message) => {
    expect(jobMessageOf(polled)).toBe(message);
  });
});

describe("request bodies", () => {
  const video = (patch: Partial<StudioDefaults["videoDefaults"]>): StudioDefaults["videoDefaults"] => ({
    apiBase: "https://video.test/v1",
    apiKey: " vk ",
    apiKeyMasked: "",
    model: "",
    providerId: "",
    ...patch,
  });

  it.each([
    ["an Agnes configuration without a model", { providerId: "agnes" }, "agnes", "agnes-video-v2.0"],
    ["Agnes by its address", { apiBase: "https://api.agnes-ai.com/v1" }, "agnes", "agnes-video-v2.0"],
    ["Seedance by its model", { model: "seedance-lite" }, "seedance", "seedance-lite"],
    ["Seedance without a model", { providerId: "seedance" }, "seedance", ""],
    ["a provider the console does not know", { providerId: "acme", model: "m1" }, "dashscope", "m1"],
    ["DashScope without a model", { providerId: "dashscope" }, "dashscope", ""],
    ["no provider at all", {}, "dashscope", ""],
    ["a custom service", { providerId: "custom", model: "mine" }, "custom", "mine"],
  ])("the video payload of %s", (_case, patch, provider, model) => {
    const payload = buildVideoPayload(videoEndpointOf(video(patch)), draft({ videoPrompt: "  night city  ", videoDuration: 8 }));
    expect(Object.keys(payload)).toEqual(["providerId", "apiBase", "model", "dashKey", "prompt", "mode", "resolution", "duration", "ratio"]);
    expect(payload).toMatchObject({ providerId: provider, model, dashKey: "vk", prompt: "night city", duration: 8 });
  });

  it("puts the reference picture last in the video payload", () => {
    const payload = buildVideoPayload(videoEndpointOf(video({})), draft({ videoImagePath: "data:image/png;base64,AA" }));
    expect(Object.keys(payload).at(-1)).toBe("imagePath");
    expect(payload.imagePath).toBe("data:image/png;base64,AA");
  });

  it.each([
    ["without a reference", {}, ["baseUrl", "apiKey", "prompt", "size", "count", "model"], 3],
    ["with a reference", { imageEditPath: "data:image/png;base64,BB" }, ["baseUrl", "apiKey", "prompt", "size", "count", "editImagePath", "model"], 3],
    ["with too many pictures asked", { imageCount: 12 }, ["baseUrl", "apiKey", "prompt", "size", "count", "model"], 4],
  ])("the image request %s", (_case, patch, keys, count) => {
    const request = buildImageRequest(
      { baseUrl: " https://img.test ", apiKey: " ik ", model: "gpt-image-2" },
      draft({ imagePrompt: " cat ", imageCount: 3, ...patch }),
    );
    expect(Object.keys(request)).toEqual(keys);
    expect(request).toMatchObject({ baseUrl: "https://img.test", apiKey: "ik", prompt: "cat", count });
  });
});

describe("templates", () => {
  const template = (kind: "image" | "video", params: Record<string, string | number>): GenerationTemplate => ({
    id: 1,
    kind,
    title: "t",
    prompt: "p",
    params,
    coverUrl: "",
    tags: [],
    sort: 0,
  });

  it.each<[string, GenerationTemplate, Partial<StudioDraft>]>([
    ["an image template with a size", template("image", { size: 1024 }), { imagePrompt: "p", imageSize: "1024" }],
    ["an image template without a size", template("image", {}), { imagePrompt: "p" }],
    [
      "a full video template",
      template("video", { mode: "i2v", resolution: "1080P", ratio: "9:16", duration: "10" }),
      { videoPrompt: "p", videoMode: "i2v", videoResolution: "1080P", videoRatio: "9:16", videoDuration: 10 },
    ],
    ["a video template without a duration", template("video", { ratio: "1:1" }), { videoPrompt: "p", videoRatio: "1:1" }],
    ["a video template whose duration is no number", template("video", { duration: "long" }), { videoPrompt: "p", videoDuration: 5 }],
  ])("%s", (_case, given, patch) => {
    expect(templatePatch(given)).toEqual(patch);
  });
});

describe("waiting panel", () => {
  it.each<["image" | "video", number, string]>([
    ["image", 0, "正在连接图像网关…"],
    ["image", 8, "模型绘制中，请稍候…"],
    ["image", 31, "马上好了，正在收尾…"],
    ["image", 400, "马上好了，正在收尾…"],
    ["video", 19, "任务已提交，等待网关排队"],
    ["video", 20, "生成中，通常需要 1-3 分钟"],
    ["video", 999, "接近完成，等待视频文件返回"],
  ])("the %s tip after %i s", (kind, seconds, tip) => {
    expect(waitTip(kind, seconds)).toBe(tip);
  });

  it.each([
    [0, "0:00"],
    [65, "1:05"],
    [-4, "0:00"],
  ])("%i s read %j", (seconds, text) => {
    expect(elapsedText(seconds)).toBe(text);
  });
});
