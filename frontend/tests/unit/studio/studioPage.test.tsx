import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const api = vi.hoisted(() => ({
  fetchStudioDefaults: vi.fn(),
  fetchTemplates: vi.fn(),
  generateImages: vi.fn(),
  generateVideo: vi.fn(),
  resumeVideoJob: vi.fn(),
  readConfigFile: vi.fn(),
}));
vi.mock("../../../data/bridgeApi", async (original) => ({ ...(await original<object>()), ...api }));
const phone = vi.hoisted(() => ({ phoneRequest: vi.fn() }));
vi.mock("../../../data/phoneClient", async (original) => ({ ...(await original<object>()), ...phone }));

import type { ImageGenerationResult, StudioDefaults, VideoGenerationResult } from "../../../data/bridgeApi";
import { appStore, defaultSettings, defaultStudioDraft } from "../../../data/store";
import { queryCache } from "../../../ui/cachedQuery";
import { ACTIVE_VIDEO_JOB_KEY, videoJobsInFlight } from "../../../pages/studio/activeVideoJob";
import { serviceKeys } from "../../../pages/studio/studioFlows";
import { StudioPage } from "../../../pages/studio/StudioPage";
import { deferred } from "../support/deferred";

const NOW = 1_800_000_000_000;

const defaults: StudioDefaults = {
  source: "live",
  gateway: { mode: "manual" } as StudioDefaults["gateway"],
  imageDefaults: { baseUrl: "https://img.test", apiKey: "ik", apiKeyMasked: "**ik", model: "gpt-image-2" },
  videoDefaults: { apiBase: "https://video.test", apiKey: "vk", apiKeyMasked: "**vk", model: "m", providerId: "dashscope" },
  imageHistory: [],
  videoHistory: [],
};

function imageResult(n: number, previewUrls = [`data:image/png;base64,IMG${n}`]): ImageGenerationResult {
  return {
    source: "live",
    data: {
      prompt: "p",
      size: "1024x1024",
      count: previewUrls.length,
      previewUrls,
      files: previewUrls.map((_, i) => ({ path: "", filename: i === 1 ? "" : `img-${n}-${i + 1}.png`, size: 0, mime: "image/png" })),
      source: "live",
    },
  };
}

const videoResult: VideoGenerationResult = {
  source: "live",
  data: {
    prompt: "city",
    mode: "t2v",
    resolution: "720P",
    ratio: "16:9",
    duration: 5,
    previewUrl: "data:video/mp4;base64,VVV",
    mime: "video/mp4",
    file: { path: "/out/clip.mp4", filename: "clip.mp4", size: 10, mime: "video/mp4" },
    source: "live",
  },
};

const advance = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const studio = () => appStore.getState().studio;
const toastTitles = () => appStore.getState().toasts.map((toast) => `${toast.title}|${toast.detail ?? ""}`);
const press = (name: string) => act(async () => void fireEvent.click(screen.getByRole("button", { name })));

async function openStudio() {
  const view = render(<StudioPage />);
  await advance();
  return view;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  localStorage.clear();
  queryCache.clear();
  videoJobsInFlight.clear();
  serviceKeys.clear();
  Object.values(api).forEach((fn) => fn.mockReset());
  phone.phoneRequest.mockReset();
  api.fetchStudioDefaults.mockResolvedValue(defaults);
  api.fetchTemplates.mockResolvedValue([]);
  api.readConfigFile.mockImplementation(async (_settings, _path, fallback) => ({ data: fallback, source: "live" }));
  phone.phoneRequest.mockResolvedValue({ data: {}, source: "live" });
  appStore.setState({ settings: { ...defaultSettings }, studio: defaultStudioDraft(), toasts: [], route: "studio" });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("image generation", () => {
  it("keeps six results in the history, the newest selected", async () => {
    let n = 0;
    api.generateImages.mockImplementation(async () => imageResult(++n));
    await openStudio();
    for (let i = 0; i < 7; i++) await press("生成图像");
    const { imageHistory, selectedImage } = studio();
    expect(imageHistory).toHaveLength(6);
    expect(selectedImage).toBe(imageHistory[0]);
    expect((imageHistory as ImageGenerationResult["data"][]).map((entry) => entry.previewUrls[0])).toEqual(
      [7, 6, 5, 4, 3, 2].map((k) => `data:image/png;base64,IMG${k}`),
    );
    expect(screen.getAllByRole("img", { name: "img-7-1.png" })).toHaveLength(1);
    expect(studio().imageBusy).toBe(false);
  });

  it("imports the picture previews into the bound phone's album, by their positions", async () => {
    appStore.setState({ settings: { ...defaultSettings, phoneBaseUrl: " http://192.168.1.5:9527 ", phoneToken: " tk " } });
    api.generateImages.mockResolvedValue(
      imageResult(1, ["data:image/png;base64,A", "https://cdn.test/b.png", "data:image/svg+xml;base64,C"]),
    );
    await openStudio();
    await press("生成图像");
    expect(phone.phoneRequest.mock.calls.map((call) => [call[1], call[2], call[3], call[4]])).toEqual([
      [{ baseUrl: "http://192.168.1.5:9527", token: "tk" }, "/api/kova/media/import_image", "POST",
        { dataUrl: "data:image/png;base64,A", album: "Vantorix", filename: "img-1-1.png" }],
      [{ baseUrl: "http://192.168.1.5:9527", token: "tk" }, "/api/kova/media/import_image", "POST",
        { dataUrl: "data:image/svg+xml;base64,C", album: "Vantorix", filename: "img-1-3.png" }],
    ]);
    expect(toastTitles()).toEqual(["图像已生成|3 个结果", "已导入手机相册|Pictures/Vantorix · 2 张"]);
  });

  it("names a preview without a file name by the clock and its position", async () => {
    appStore.setState({ settings: { ...defaultSettings, phoneBaseUrl: "http://10.0.0.2", phoneToken: "tk" } });
    const result = imageResult(1, ["data:image/png;base64,A", "data:image/png;base64,B"]);
    api.generateImages.mockResolvedValue(result);
    await openStudio();
    await press("生成图像");
    expect(phone.phoneRequest.mock.calls[1][4].filename).toBe(`vantorix-image-${NOW}-2.png`);
  });

  it("without a bound phone imports nothing and says nothing about it", async () => {
    api.generateImages.mockResolvedValue(imageResult(1));
    await openStudio();
    await press("生成图像");
    expect(phone.phoneRequest).not.toHaveBeenCalled();
    expect(toastTitles()).toEqual(["图像已生成|1 个结果"]);
  });

  it("a failed import only warns; the result stays", async () => {
    appStore.setState({ settings: { ...defaultSettings, phoneBaseUrl: "http://10.0.0.2", phoneToken: "tk" } });
    phone.phoneRequest.mockRejectedValue(new Error("phone_request_failed: refused"));
    api.generateImages.mockResolvedValue(imageResult(1, ["data:image/png;base64,A", "data:image/png;base64,B"]));
    await openStudio();
    await press("生成图像");
    expect(phone.phoneRequest).toHaveBeenCalledTimes(1);
    expect(toastTitles()).toEqual(["图像已生成|2 个结果", "手机相册导入失败|phone_request_failed: refused"]);
    expect(studio().selectedImage).not.toBeNull();
  });

  it("a failure shows its panel, and retry runs the generation again", async () => {
    api.generateImages.mockRejectedValueOnce(new Error("[401] unauthorized")).mockResolvedValueOnce(imageResult(2));
    await openStudio();
    await press("生成图像");
    expect(screen.getByText("API Key 不正确")).toBeTruthy();
    expect(screen.getByText("生成任务状态：失败")).toBeTruthy();
    await press("重试");
    expect(api.generateImages).toHaveBeenCalledTimes(2);
    expect(screen.queryByText("API Key 不正确")).toBeNull();
    expect(screen.getByText("生成任务状态：成功")).toBeTruthy();
  });

  it.each([
    ["image generation", "image", "generateImages", "生成图像", 0, 0],
    ["video generation", "video", "generateVideo", "生成视频", 0, 0],
    ["video job taken up after a relaunch", "video", "resumeVideoJob", null, 0, 1000],
    ["video job taken up after a relaunch, before the defaults were read", "video", "resumeVideoJob", null, 500, 0],
    ["video job taken up after a relaunch whose defaults read fails", "video", "resumeVideoJob", null, "fails", 0],
    ["video job taken up after a relaunch whose defaults answer after 4 s", "video", "resumeVideoJob", null, 4500, 0],
    ["video job taken up after a relaunch whose key changed since it began", "video", "resumeVideoJob", null, "changed", 0],
  ] as const)("a failed %s whose text echoes the request never shows the key", async (_case, tab, call, button, defaultsAfter, failsAfter) => {
    const keyed = {
      ...defaults,
      imageDefaults: { ...defaults.imageDefaults, apiKey: "sk-img-7f3a" },
      videoDefaults: { ...defaults.videoDefaults, apiKey: defaultsAfter === "changed" ? "sk-vid-new" : "sk-vid-9c1e" },
    };
    api.fetchStudioDefaults.mockImplementation(() =>
      defaultsAfter === "fails"
        ? Promise.reject(new Error("http_500"))
        : new Promise((resolve) => setTimeout(() => resolve(keyed), defaultsAfter === "changed" ? 0 : defaultsAfter)),
    );
    const sent = tab === "image" ? '"apiKey":"sk-img-7f3a"' : '"dashKey":"sk-vid-9c1e"';
    const echoed = new Error(`[422] {"detail":[{"msg":"Field required","input":{${sent}}}]}`);
    api[call].mockImplementation(() => new Promise((_resolve, reject) => setTimeout(() => reject(echoed), failsAfter)));
    if (!button) {
      const job = { jobId: "video-5", payload: { prompt: "city" }, startedAt: NOW - 1000, updatedAt: NOW, message: "" };
      localStorage.setItem(ACTIVE_VIDEO_JOB_KEY, JSON.stringify(job));
    }
    appStore.getState().updateStudio({ tab });
    await openStudio();
    if (button) await press(button);
    await advance(5000);
    const shown = JSON.stringify(appStore.getState().toasts);
    expect(shown).toContain("Field required");
    expect(shown).not.toMatch(/sk-img-7f3a|sk-vid-9c1e/);
  });

  it.each([
    ["image", "生成图像", { imageDefaults: { ...defaults.imageDefaults, apiKey: " " } }, "还没有配置图像接口"],
    ["video", "生成视频", { videoDefaults: { ...defaults.videoDefaults, apiBase: "" } }, "还没有配置视频接口"],
  ])("an unconfigured %s service stops before any request", async (tab, button, patch, title) => {
    api.fetchStudioDefaults.mockResolvedValue({ ...defaults, ...patch });
    appStore.getState().updateStudio({ tab });
    await openStudio();
    await press(button);
    expect(api.generateImages).not.toHaveBeenCalled();
    expect(api.generateVideo).not.toHaveBeenCalled();
    expect(appStore.getState().toasts).toMatchObject([{ tone: "danger", title, logRoute: "settings" }]);
  });
});

describe("video jobs", () => {
  it("a job that progresses while the user is on the image tab leaves the tab alone", async () => {
    const result = deferred<VideoGenerationResult>();
    let progress: (job: unknown) => void = () => {};
    api.generateVideo.mockImplementation(async (_settings, _payload, onProgress, onJobStart) => {
      progress = onProgress;
      onJobStart({ jobId: "video-7", job: { progress: { message: "排队中" } }, source: "live" });
      return result.promise;
    });
    appStore.getState().updateStudio({ tab: "video" });
    await openStudio();
    await press("生成视频");
    expect(studio().tab).toBe("video");
    await act(async () => void fireEvent.click(screen.getByRole("tab", { name: "图像" })));
    for (const step of ["步骤 1/4", "步骤 2/4", "步骤 3/4"]) {
      await act(async () => progress({ status: "running", progress: { message: step } }));
      await advance(1000);
    }
    expect(studio().tab).toBe("image");
    expect(studio().videoProgress).toBe("步骤 3/4");
    expect(JSON.parse(localStorage.getItem(ACTIVE_VIDEO_JOB_KEY)!)).toMatchObject({ jobId: "video-7", message: "步骤 3/4" });
    expect(api.resumeVideoJob).not.toHaveBeenCalled();

    await act(async () => result.resolve(videoResult));
    expect(studio()).toMatchObject({ tab: "image", videoBusy: false, activeVideoJob: null, selectedVideo: videoResult.data });
    expect(localStorage.getItem(ACTIVE_VIDEO_JOB_KEY)).toBeNull();
    expect(videoJobsInFlight.size).toBe(0);
  });

  it("a job stored before a reload is taken up with the rest of its wait, and finishes", async () => {
    const stored = {
      jobId: "video-9",
      payload: { prompt: "city", mode: "t2v", resolution: "720P", ratio: "16:9", duration: 5 },
      startedAt: NOW - 300_000,
      updatedAt: NOW - 200_000,
      message: "步骤 2/4",
    };
    localStorage.setItem(ACTIVE_VIDEO_JOB_KEY, JSON.stringify(stored));
    const result = deferred<VideoGenerationResult>();
    api.resumeVideoJob.mockReturnValue(result.promise);
    const first = await openStudio();
    expect(api.resumeVideoJob).toHaveBeenCalledTimes(1);
    const [, jobId, request, onProgress, limit] = api.resumeVideoJob.mock.calls[0];
    expect([jobId, limit]).toEqual(["video-9", 900_000]);
    expect(request).toMatchObject(stored.payload);
    expect(studio()).toMatchObject({ tab: "video", videoBusy: true, videoProgress: "步骤 2/4" });

    await act(async () => onProgress({ progress: { message: "步骤 3/4" } }));
    expect(JSON.parse(localStorage.getItem(ACTIVE_VIDEO_JOB_KEY)!).message).toBe("步骤 3/4");

    // Leaving and coming back while the poll runs shows the job and starts no second poll.
    first.unmount();
    await act(async () => appStore.getState().updateStudio({ tab: "image" }));
    await openStudio();
    expect(api.resumeVideoJob).toHaveBeenCalledTimes(1);
    expect(studio()).toMatchObject({ tab: "image", videoBusy: true });

    await act(async () => result.resolve(videoResult));
    expect(studio()).toMatchObject({ videoBusy: false, activeVideoJob: null, selectedVideo: videoResult.data });
    expect(studio().videoHistory).toEqual([videoResult.data]);
    expect(localStorage.getItem(ACTIVE_VIDEO_JOB_KEY)).toBeNull();
    expect(toastTitles()).toContain("视频已生成|clip.mp4");
  });

  it("a stored job past its age is dropped and nothing is resumed", async () => {
    localStorage.setItem(
      ACTIVE_VIDEO_JOB_KEY,
      JSON.stringify({ jobId: "video-old", payload: {}, startedAt: NOW - 1_500_001, updatedAt: 0, message: "" }),
    );
    await openStudio();
    expect(api.resumeVideoJob).not.toHaveBeenCalled();
    expect(localStorage.getItem(ACTIVE_VIDEO_JOB_KEY)).toBeNull();
    expect(studio().videoBusy).toBe(false);
  });

  it("a failed resume clears the job and shows the failure", async () => {
    localStorage.setItem(
      ACTIVE_VIDEO_JOB_KEY,
      JSON.stringify({ jobId: "video-3", payload: {}, startedAt: NOW - 1000, updatedAt: NOW, message: "" }),
    );
    api.resumeVideoJob.mockRejectedValue(new Error("job_timeout:video-3"));
    await openStudio();
    expect(studio()).toMatchObject({ videoBusy: false, activeVideoJob: null, videoStartedAt: 0 });
    expect(localStorage.getItem(ACTIVE_VIDEO_JOB_KEY)).toBeNull();
    expect(screen.getByText("排队超时")).toBeTruthy();
    expect(videoJobsInFlight.size).toBe(0);
  });

  it("sends the finished video to the bound phone after its own toast", async () => {
    appStore.setState({ settings: { ...defaultSettings, phoneBaseUrl: "http://10.0.0.2", phoneToken: "tk" } });
    api.generateVideo.mockResolvedValue(videoResult);
    appStore.getState().updateStudio({ tab: "video" });
    await openStudio();
    await press("生成视频");
    await advance();
    expect(phone.phoneRequest).toHaveBeenCalledWith(
      expect.anything(),
      { baseUrl: "http://10.0.0.2", token: "tk" },
      "/api/kova/media/import_video",
      "POST",
      { dataUrl: "data:video/mp4;base64,VVV", album: "Vantorix", filename: "clip.mp4" },
    );
    expect(toastTitles()).toEqual(["视频已生成|clip.mp4", "视频已导入手机|Movies/Vantorix · clip.mp4"]);
  });
});

describe("the album push after a launcher start", () => {
  // The phone page has not been opened: the settings keep the bound address, the token is only in the registry.
  const list = {
    selectedDeviceId: "b",
    devices: [
      { id: "a", baseUrl: "http://10.0.0.1:9527", token: "ta" },
      { id: "b", baseUrl: "http://10.0.0.2:9527", token: "tb" },
    ],
  };
  const single = { id: "b", baseUrl: "http://10.0.0.2:9527", token: "" };
  const bound = "http://10.0.0.2:9527";

  it.each([
    ["a picture goes to the bound phone with its registry token", "image", bound, { list }, "已导入手机相册|Pictures/Vantorix · 1 张", "tb"],
    ["the bound phone's token is taken, not the selected one's", "image", "10.0.0.1", { list }, "已导入手机相册|Pictures/Vantorix · 1 张", "ta"],
    ["a resumed job's video goes to the bound phone", "video", bound, { list }, "视频已导入手机|Movies/Vantorix · clip.mp4", "tb"],
    ["without a bound address no phone of the registry gets a picture", "image", "", { list }, undefined, null],
    ["without a bound address no phone of the registry gets a video", "video", "  ", { list }, undefined, null],
    ["a phone without a token in the registry gets nothing, and nothing is said", "image", bound, { single }, undefined, null],
    ["a bound address missing from the registry gets nothing, and nothing is said", "image", "http://10.0.0.9:9527", { list }, undefined, null],
    ["a bound phone without a token gets no video, and nothing is said", "video", bound, { single }, undefined, null],
    ["a registry that cannot be read is named as the reason", "video", bound, new Error("http_500"), "手机视频导入失败|http_500", null],
  ] as const)("%s", async (_case, kind, address, registry, toast, token) => {
    appStore.setState({ settings: { ...defaultSettings, phoneBaseUrl: address, phoneToken: "" } });
    api.readConfigFile.mockImplementation(async (_settings, path: string) => {
      if (registry instanceof Error) throw registry;
      const document = path.endsWith("phone-agents.json") ? (registry as { list?: unknown }).list : (registry as { single?: unknown }).single;
      return { data: document ?? null, source: "live" };
    });
    api.generateImages.mockResolvedValue(imageResult(1));
    api.resumeVideoJob.mockResolvedValue(videoResult);
    if (kind === "video") {
      const job = { jobId: "video-8", payload: { prompt: "city" }, startedAt: NOW - 1000, updatedAt: NOW, message: "" };
      localStorage.setItem(ACTIVE_VIDEO_JOB_KEY, JSON.stringify(job));
    }
    await openStudio();
    if (kind === "image") await press("生成图像");
    await advance();
    expect(toastTitles().slice(1)).toEqual(toast ? [toast] : []);
    expect(phone.phoneRequest.mock.calls.map((call) => call[1])).toEqual(token ? [{ baseUrl: address.trim(), token }] : []);
  });
});

describe("panels", () => {
  it("the failure panel reads 已复制 for 1800 ms after the diagnostic was copied", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    api.generateImages.mockRejectedValue(new Error("[500] upstream exploded"));
    await openStudio();
    await press("生成图像");
    await press("复制诊断");
    expect(writeText).toHaveBeenCalledWith(expect.stringContaining("upstream exploded"));
    expect(screen.getByRole("button", { name: "已复制" })).toBeTruthy();
    await advance(1799);
    expect(screen.getByRole("button", { name: "已复制" })).toBeTruthy();
    await advance(1);
    expect(screen.getByRole("button", { name: "复制诊断" })).toBeTruthy();
    Reflect.deleteProperty(navigator, "clipboard");
  });

  it("the waiting panel counts the time from the start it is given", async () => {
    const result = deferred<ImageGenerationResult>();
    api.generateImages.mockReturnValue(result.promise);
    await openStudio();
    await press("生成图像");
    expect(screen.getByText("正在连接图像网关…")).toBeTruthy();
    await advance(65_000);
    expect(screen.getByText("已用时 1:05")).toBeTruthy();
    expect(screen.getByText("马上好了，正在收尾…")).toBeTruthy();
    await act(async () => result.resolve(imageResult(1)));
  });

  it("templates from the bridge with mistyped members are shown and applied as text", async () => {
    api.fetchTemplates.mockImplementation(async (_settings, kind) =>
      kind === "image" ? [{ id: 7, kind: "image", title: { bold: true }, prompt: 42, tags: "glossy", params: ["x"] }] : [],
    );
    api.generateImages.mockResolvedValue(imageResult(1));
    await openStudio();
    await press("套用");
    expect(studio().imagePrompt).toBe("42");
    await press("生成图像");
    expect(api.generateImages).toHaveBeenCalledWith(expect.anything(), expect.objectContaining({ prompt: "42" }));
  });

  it.each([
    ["without ids", [{ kind: "image", title: "A", prompt: "a", tags: ["x"] }, { kind: "image", title: "B", prompt: "b", tags: ["x"] }]],
    ["with one id twice", [{ id: 3, kind: "image", title: "A", prompt: "a", tags: ["x"] }, { id: 3, kind: "image", title: "B", prompt: "b", tags: ["x"] }]],
    ["with a tag twice", [{ id: 1, kind: "image", title: "A", prompt: "a", tags: ["x", "x"] }]],
  ])("shows every template and tag of a list %s, each under a key of its own", async (_case, list) => {
    const complaints = vi.spyOn(console, "error").mockImplementation(() => {});
    api.fetchTemplates.mockImplementation(async (_settings, kind) => (kind === "image" ? list : []));
    await openStudio();
    const keyComplaints = complaints.mock.calls.filter((call) => call.join(" ").includes("same key"));
    complaints.mockRestore();
    expect(keyComplaints).toEqual([]);
    expect(screen.getAllByRole("button", { name: "套用" })).toHaveLength(list.length);
    expect(screen.getAllByText("#x")).toHaveLength(2);
  });

  it("names the missing service of the shown tab and leads to the settings", async () => {
    api.fetchStudioDefaults.mockResolvedValue({ ...defaults, videoDefaults: { ...defaults.videoDefaults, apiKey: "" } });
    await openStudio();
    expect(screen.queryByText("还没有配置视频接口")).toBeNull();
    await act(async () => void fireEvent.click(screen.getByRole("tab", { name: "视频" })));
    await press("去填写视频接口");
    expect(appStore.getState().route).toBe("settings");
  });

  it.each([
    ["a custom service without a model", { providerId: "custom", model: "" }, "暂无", ""],
    ["Seedance without a model", { providerId: "seedance", model: "" }, "暂无", ""],
    ["Agnes without a model", { providerId: "agnes", model: "" }, "agnes-video-v2.0", "agnes-video-v2.0"],
    ["a model of its own", { providerId: "dashscope", model: " wan-2 " }, "wan-2", "wan-2"],
  ])("shows the video model the request names: %s", async (_case, patch, shown, sent) => {
    api.fetchStudioDefaults.mockResolvedValue({ ...defaults, videoDefaults: { ...defaults.videoDefaults, ...patch } });
    api.generateVideo.mockResolvedValue(videoResult);
    appStore.getState().updateStudio({ tab: "video" });
    await openStudio();
    expect(screen.getByText("视频模型").nextElementSibling?.textContent).toBe(shown);
    await press("生成视频");
    expect(api.generateVideo.mock.calls[0][1].model).toBe(sent);
  });

  it("a failed defaults read is shown while the forms stay usable", async () => {
    api.fetchStudioDefaults.mockRejectedValue(new Error("bridge down"));
    await openStudio();
    expect(screen.getByText("生成配置读取失败")).toBeTruthy();
    await press("生成图像");
    expect(api.generateImages).not.toHaveBeenCalled();
    expect(toastTitles()).toEqual(["还没有配置图像接口|请先在设置里填写图像生成 API 地址和密钥。"]);
  });
});
