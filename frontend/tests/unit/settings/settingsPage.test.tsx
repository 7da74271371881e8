import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { fakeBridge, toastLines, usePageTestFrame } from "../support/fakeBridge";

vi.mock("../../../native/core", async () => (await import("../support/fakeShell")).fakeCore);

import { SettingsPage } from "../../../pages/settings/SettingsPage";
import { appStore } from "../../../data/store";

const AUTH = "data/.vantorix/agents/main/agent/auth-profiles.json";
const MAIN = "data/.vantorix/vantorix.json";

function stored(): Record<string, unknown> {
  return {
    [AUTH]: { models: { primary: "p", providers: { p: { baseUrl: "https://gw.test/v1", apiKey: "sk-gateway-1234", models: ["gpt-5"] } } } },
    "imgapi_config.json": { extra: 1, baseUrl: "https://img.test", apiKey: "img-key-5678", model: "" },
    "videoapi_config.json": { providerId: "dashscope", apiBase: "https://dash.test", apiKey: "vid-key", model: "m" },
    [MAIN]: { launcherPreview: { on: true }, gateway: { port: 18790 } },
  };
}

/**
 * Configuration read and write over a map of files; `failReads` makes every read fail, `replies` answers a path as given,
 * and while `heldReads` is given each read takes the file as it is when sent and answers when the test lets it go.
 */
function configBridge(
  files: Record<string, unknown>,
  options: { failReads?: boolean; failWrite?: string; replies?: Record<string, unknown>; heldReads?: (() => void)[] } = {},
) {
  return fakeBridge(
    {
      "POST /api/config/read": async (body) => {
        const reply = options.failReads
          ? { error: "disk_unreadable" }
          : options.replies && Object.hasOwn(options.replies, body.path)
            ? options.replies[body.path]
            : { data: files[body.path] ?? body.default };
        if (options.heldReads) await new Promise<void>((resolve) => options.heldReads!.push(resolve));
        return reply;
      },
      "POST /api/config/write": (body) => {
        if (body.path === options.failWrite) return { error: "read_only_file" };
        files[body.path] = body.data;
        return { success: true };
      },
      "POST /api/desktop-agent/config": () => ({ success: true }),
    },
    {
      check_launcher_update: () => ({ available: true, configured: false, current: "2.1.19", latest: "2.2.0", url: "https://dl.test/x", sha256: "ab", notes: "" }),
    },
  );
}

const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const writes = (calls: { path: string; body: any }[]) => calls.filter((call) => call.path === "/api/config/write").map((call) => call.body.path);
const reads = (calls: { path: string }[]) => calls.filter((call) => call.path === "/api/config/read").length;

usePageTestFrame();

// A bridge whose writes of the settings files wait until the test lets them land, each in turn.
function holdingWrites(files: Record<string, unknown>) {
  const held: (() => void)[] = [];
  const calls = fakeBridge({
    "POST /api/config/read": (body) => ({ data: files[body.path] ?? body.default }),
    "POST /api/config/write": (body) =>
      new Promise((resolve) => held.push(() => resolve((files[body.path] = body.data) && { success: true }))),
  });
  return { held, calls };
}

describe("settings page", () => {
  it("after a failed read offers no save and writes nothing", async () => {
    const calls = configBridge(stored(), { failReads: true });
    render(<SettingsPage />);
    await flush();
    expect(screen.getByText("disk_unreadable")).toBeTruthy();
    expect(button("保存设置").disabled).toBe(true);
    fireEvent.click(button("保存设置"));
    await flush();
    expect(writes(calls)).toEqual([]);
  });

  it.each([
    ["a list", ["kept", "as", "is"]],
    ["JSON null", null],
  ])("takes a file holding %s as a failed read", async (_case, content) => {
    const calls = configBridge({ ...stored() }, { replies: { "videoapi_config.json": { data: content } } });
    render(<SettingsPage />);
    await flush();
    expect(screen.getByText("配置文件不是 JSON 对象：videoapi_config.json")).toBeTruthy();
    expect(button("保存设置").disabled).toBe(true);
    expect(writes(calls)).toEqual([]);
  });

  it.each([
    ["a text in place of the reply", "<html>gateway error</html>"],
    ["a reply without its data member", { success: true }],
  ])("takes %s as a failed read, so the file is never written over", async (_name, reply) => {
    const files = stored();
    const calls = configBridge(files, { replies: { [AUTH]: reply } });
    render(<SettingsPage />);
    await flush();
    expect(screen.getByText(`配置文件读取结果无效：${AUTH}`)).toBeTruthy();
    expect(button("保存设置").disabled).toBe(true);
    fireEvent.change(screen.getAllByRole("textbox")[0], { target: { value: "https://other.test" } });
    fireEvent.click(button("保存设置"));
    await flush();
    expect(writes(calls)).toEqual([]);
  });

  it("an edit made while a save is writing is written by the next save", async () => {
    const files = stored();
    const { held, calls } = holdingWrites(files);
    render(<SettingsPage />);
    await flush();
    const key = document.querySelector('input[type="password"]')!;
    fireEvent.change(key, { target: { value: "sk-first" } });
    fireEvent.click(button("保存设置"));
    await flush();
    fireEvent.change(key, { target: { value: "sk-second" } });
    held.splice(0).forEach((release) => release());
    await flush();
    fireEvent.click(button("保存设置"));
    await flush();
    held.splice(0).forEach((release) => release());
    await flush();
    expect(writes(calls)).toEqual([AUTH, AUTH]);
    expect((files[AUTH] as any).models.providers.p.apiKey).toBe("sk-second");
  });

  it("a save builds on the file as it is now, keeping what another component wrote since the page read it", async () => {
    const files = stored();
    const calls = configBridge(files);
    render(<SettingsPage />);
    await flush();
    fireEvent.change(document.querySelector('input[type="password"]')!, { target: { value: "sk-new" } });
    // The onboarding terminal signs in meanwhile and adds its own members to the file.
    const auth = files[AUTH] as any;
    files[AUTH] = { ...auth, profiles: { signedIn: { type: "oauth" } }, models: { ...auth.models, providers: { ...auth.models.providers, q: { baseUrl: "https://q.test" } } } };
    fireEvent.click(button("保存设置"));
    await flush();
    expect(writes(calls)).toEqual([AUTH]);
    expect(files[AUTH]).toMatchObject({ profiles: { signedIn: { type: "oauth" } }, models: { primary: "p", providers: { p: { apiKey: "sk-new" }, q: { baseUrl: "https://q.test" } } } });
  });

  it("keeps the documents of a good read when a later read fails, and saves only once the file can be read again", async () => {
    const options: { failReads?: boolean } = {};
    const files = stored();
    const calls = configBridge(files, options);
    render(<SettingsPage />);
    await flush();
    options.failReads = true;
    fireEvent.click(button("刷新"));
    await flush();
    expect(screen.getByText("disk_unreadable")).toBeTruthy();
    expect(button("保存设置").disabled).toBe(false);
    fireEvent.click(screen.getByRole("tab", { name: "高级模式" }));
    fireEvent.change(screen.getByDisplayValue("https://img.test"), { target: { value: "https://img2.test" } });
    fireEvent.click(button("保存设置"));
    await flush();
    expect(writes(calls)).toEqual([]);
    expect(toastLines()).toEqual(["danger 保存失败 没有写入任何文件：imgapi_config.json：disk_unreadable"]);

    options.failReads = false;
    fireEvent.click(button("保存设置"));
    await flush();
    expect(writes(calls)).toEqual(["imgapi_config.json"]);
    expect(files["imgapi_config.json"]).toEqual({ extra: 1, baseUrl: "https://img2.test", apiKey: "img-key-5678", model: "", gatewayMode: "manual" });
    expect(toastLines()[1]).toBe("ok 设置已保存 图像配置已写入对应文件。");
  });

  it("a form writes only the fields the user changed over what another component wrote since entry", async () => {
    const files = stored();
    const calls = configBridge(files);
    render(<SettingsPage />);
    await flush();
    fireEvent.change(screen.getByDisplayValue("gpt-5"), { target: { value: "gpt-6" } });
    const auth = files[AUTH] as any;
    files[AUTH] = { models: { ...auth.models, providers: { p: { ...auth.models.providers.p, baseUrl: "https://gw2.test", apiKey: "sk-rotated" } } } };
    fireEvent.click(button("保存设置"));
    await flush();
    expect(writes(calls)).toEqual([AUTH]);
    expect((files[AUTH] as any).models.providers.p).toMatchObject({ baseUrl: "https://gw2.test", apiKey: "sk-rotated", models: ["gpt-6", "gpt-5"] });
  });

  it("a save that changes nothing writes nothing and says so", async () => {
    const calls = configBridge(stored());
    render(<SettingsPage />);
    await flush();
    fireEvent.change(screen.getByDisplayValue("gpt-5"), { target: { value: "gpt-6" } });
    fireEvent.change(screen.getByDisplayValue("gpt-6"), { target: { value: "gpt-5" } });
    fireEvent.click(button("保存设置"));
    await flush();
    expect(writes(calls)).toEqual([]);
    expect(toastLines()).toEqual(["ok 没有需要保存的修改 配置与文件中的一致，未写入任何文件。"]);
  });

  it("a refresh that answers after a save puts back neither the old documents nor their raw texts", async () => {
    const files = stored();
    const options: { heldReads?: (() => void)[] } = {};
    const calls = configBridge(files, options);
    render(<SettingsPage />);
    await flush();
    fireEvent.click(screen.getByRole("tab", { name: "高级模式" }));
    fireEvent.click(screen.getByText("展开高级排障"));
    fireEvent.click(button("显示密钥"));
    options.heldReads = [];
    fireEvent.click(button("刷新"));
    await flush();
    const refreshReads = options.heldReads.splice(0);
    fireEvent.change(document.querySelector('input[type="password"]')!, { target: { value: "sk-new" } });
    fireEvent.click(button("保存设置"));
    await flush();
    options.heldReads.splice(0).forEach((release) => release());
    await flush();
    refreshReads.forEach((release) => release());
    await flush();
    const raw = screen.getByLabelText("模型配置") as HTMLTextAreaElement;
    expect(raw.value).toContain("sk-new");
    // A raw edit made from the text on show keeps the key the save wrote.
    options.heldReads = undefined;
    fireEvent.change(raw, { target: { value: raw.value.replace("gpt-5", "gpt-7") } });
    fireEvent.click(button("保存设置"));
    await flush();
    expect(writes(calls)).toEqual([AUTH, AUTH]);
    expect((files[AUTH] as any).models.providers.p).toMatchObject({ apiKey: "sk-new", models: ["gpt-7"] });
  });

  it("typing the proxy re-reads nothing and keeps a pending raw edit, which alone is then saved", async () => {
    const files = stored();
    const calls = configBridge(files);
    render(<SettingsPage />);
    await flush();
    fireEvent.click(screen.getByRole("tab", { name: "高级模式" }));
    fireEvent.click(screen.getByText("展开高级排障"));
    const raw = () => screen.getByLabelText("Vantorix 配置") as HTMLTextAreaElement;
    expect(raw().readOnly).toBe(true);
    fireEvent.click(button("显示密钥"));
    const edited = JSON.stringify({ launcherPreview: { on: true }, gateway: { port: 1 } });
    fireEvent.change(raw(), { target: { value: edited } });

    const proxy = screen.getByPlaceholderText("http://127.0.0.1:7890");
    for (const text of ["1", "12", "127.0.0.1:7890"]) fireEvent.change(proxy, { target: { value: text } });
    fireEvent.blur(proxy);
    await flush();
    expect(appStore.getState().settings.openaiProxy).toBe("http://127.0.0.1:7890");
    expect(reads(calls)).toBe(4);
    expect(raw().value).toBe(edited);

    fireEvent.click(button("保存设置"));
    await flush();
    expect(writes(calls)).toEqual([MAIN]);
    expect(files[MAIN]).toEqual({ gateway: { port: 1 } });
    expect(toastLines()).toEqual(["ok 设置已保存 启动器配置已写入对应文件。"]);
  });

  it("raw text typed while a save is writing stays in the raw view, is not laid over by the save, and goes with the next save", async () => {
    const files = stored();
    const { held, calls } = holdingWrites(files);
    render(<SettingsPage />);
    await flush();
    fireEvent.click(screen.getByRole("tab", { name: "高级模式" }));
    fireEvent.click(screen.getByText("展开高级排障"));
    fireEvent.click(button("显示密钥"));
    const raw = () => screen.getByLabelText("图像配置") as HTMLTextAreaElement;
    fireEvent.change(raw(), { target: { value: '{"baseUrl":"https://first.test","apiKey":"img-key-5678"}' } });
    fireEvent.click(button("保存设置"));
    await flush();
    const typing = '{"baseUrl":"https://second.test","apiKey":"img-key-5678"';
    fireEvent.change(raw(), { target: { value: typing } });
    fireEvent.change(raw(), { target: { value: `${typing}}` } });
    held.splice(0).forEach((release) => release());
    await flush();
    expect(raw().value).toBe(`${typing}}`);
    expect((files["imgapi_config.json"] as any).baseUrl).toBe("https://first.test");
    fireEvent.click(button("保存设置"));
    await flush();
    held.splice(0).forEach((release) => release());
    await flush();
    expect(writes(calls)).toEqual(["imgapi_config.json", "imgapi_config.json"]);
    expect((files["imgapi_config.json"] as any).baseUrl).toBe("https://second.test");
  });

  it("refuses raw JSON that is not an object and masks keys until they are shown", async () => {
    const calls = configBridge(stored());
    render(<SettingsPage />);
    await flush();
    fireEvent.click(screen.getByRole("tab", { name: "高级模式" }));
    fireEvent.click(screen.getByText("展开高级排障"));
    const raw = () => screen.getByLabelText("图像配置") as HTMLTextAreaElement;
    expect(raw().value).toMatch(/"apiKey": "\*\*\*"/);
    expect(raw().value).not.toContain("img-key-5678");
    fireEvent.click(button("显示密钥"));
    expect(raw().value).toContain("img-key-5678");
    fireEvent.change(raw(), { target: { value: "null" } });
    expect(screen.getByText("配置必须是 JSON 对象，仍使用上次的内容。")).toBeTruthy();
    fireEvent.click(button("保存设置"));
    await flush();
    expect(writes(calls)).toEqual([]);
  });

  it("shows a file holding one 8 MiB value after a password in its raw view, the value blanked", async () => {
    const files = stored();
    files["imgapi_config.json"] = { ...(files["imgapi_config.json"] as object), note: `password=${"a".repeat(8 << 20)}` };
    configBridge(files);
    render(<SettingsPage />);
    await flush();
    fireEvent.click(screen.getByRole("tab", { name: "高级模式" }));
    fireEvent.click(screen.getByText("展开高级排障"));
    const raw = screen.getByLabelText("图像配置") as HTMLTextAreaElement;
    expect(raw.value).toContain('"note": "password=***"');
    expect(raw.value.length).toBeLessThan(1000);
  });

  it("a failed write is reported and the other writes stay done", async () => {
    const files = stored();
    const calls = configBridge(files, { failWrite: "videoapi_config.json" });
    render(<SettingsPage />);
    await flush();
    fireEvent.change(screen.getByDisplayValue("gpt-5"), { target: { value: "gpt-6" } });
    fireEvent.click(screen.getByRole("tab", { name: "高级模式" }));
    fireEvent.change(screen.getByDisplayValue("m"), { target: { value: "m2" } });
    fireEvent.click(button("保存设置"));
    await flush();
    expect(writes(calls)).toEqual([AUTH, "videoapi_config.json"]);
    expect(toastLines()).toEqual(["danger 保存失败 read_only_file"]);
    expect((files[AUTH] as any).models.providers.p.models).toEqual(["gpt-6", "gpt-5"]);
  });

  it("syncs the gateway to the desktop agent only with address and key", async () => {
    const calls = configBridge({});
    render(<SettingsPage />);
    await flush();
    expect(button("同步授权配置").disabled).toBe(true);
    fireEvent.change(screen.getAllByRole("textbox")[0], { target: { value: " https://gw.test " } });
    expect(button("同步授权配置").disabled).toBe(true);
    fireEvent.change(document.querySelector('input[type="password"]')!, { target: { value: "sk-1" } });
    fireEvent.click(button("同步授权配置"));
    await flush();
    const record = { apiKey: "sk-1", baseUrl: "https://gw.test", baseURL: "https://gw.test", model: "gpt-4o" };
    expect(calls.find((call) => call.path === "/api/desktop-agent/config")?.body).toEqual({
      provider: record,
      llm: record,
      chatProvider: { config: record },
    });
    expect(toastLines()).toEqual(["ok 桌面 RPA 已同步 gpt-4o · https://gw.test"]);
  });

  it("an update reply that is available but not configured warns and still offers the install", async () => {
    configBridge({});
    render(<SettingsPage />);
    await flush();
    fireEvent.click(button("检查启动器更新"));
    await flush();
    expect(toastLines()).toEqual(["warn 未配置更新源 当前构建未内置启动器更新地址。"]);
    expect(screen.getByText("未配置更新源")).toBeTruthy();
    expect(button("下载并安装 2.2.0")).toBeTruthy();
  });
});
