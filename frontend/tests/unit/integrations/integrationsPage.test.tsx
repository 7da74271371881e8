import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { fakeShell as fake } from "../support/fakeShell";
import { fakeCommands } from "../support/fakeCommands";

vi.mock("../../../native/core", async () => (await import("../support/fakeShell")).fakeCore);
vi.mock("../../../native/shell", async () => (await import("../support/fakeCommands")).fakeShellModule);

import { IntegrationsPage } from "../../../pages/integrations/IntegrationsPage";
import {
  defaultIntegrations,
  defaultPlatformConfig,
  integrationsDocument,
  integrationsPath,
} from "../../../pages/integrations/platforms";
import { TRANSCRIPT_LIMIT } from "../../../data/helperRuns";
import { queryCache } from "../../../ui/cachedQuery";
import { appStore, defaultSettings } from "../../../data/store";

const readyDesktop = {
  present: true,
  config: { enabled: true, agentDir: "/opt/agent", port: 21900, policy: { allowWechatSend: true }, wechat: { sendMode: "draft_only" } },
};

/** A bridge behind proxy_request with a settings file; a failing read or status answers its error text. */
function bridge(state: {
  file: unknown;
  readFails?: string;
  readReply?: unknown;
  readGate?: Promise<void>;
  desktopFails?: string;
  desktopGate?: Promise<void>;
  writeFails?: string;
  writeGate?: Promise<void>;
}) {
  const writes: unknown[] = [];
  fake.invoke.mockImplementation(async (command, args) => {
    if (command !== "proxy_request") throw `command ${command} not found`;
    const path = String(args?.path);
    const body = args?.body ? JSON.parse(String(args.body)) : null;
    if (path === "/api/config/read") {
      if (state.readFails) throw state.readFails;
      expect(body.path).toBe(integrationsPath);
      const reply = state.readReply ?? { data: state.file };
      await state.readGate;
      return JSON.stringify(reply);
    }
    if (path === "/api/config/write") {
      if (state.writeFails) throw state.writeFails;
      writes.push(body.data);
      await state.writeGate;
      state.file = body.data;
      return JSON.stringify({ success: true });
    }
    if (path === "/api/desktop-agent/status") {
      if (state.desktopFails) throw state.desktopFails;
      await state.desktopGate;
      return JSON.stringify(readyDesktop);
    }
    if (path === "/api/system/info") return JSON.stringify({ base_path: "/opt/pkg" });
    throw `[404] ${path}`;
  });
  return writes;
}

const defaultNotes = defaultPlatformConfig("wechat").notes;
const heroSave = () => screen.getAllByRole("button", { name: "保存配置" })[0] as HTMLButtonElement;
const toasts = () => appStore.getState().toasts.map(({ tone, title, detail }) => ({ tone, title, detail }));
const field = (label: string) => screen.getByText(label, { selector: ".field-label" }).closest("label")!.querySelector("input, textarea, select") as HTMLInputElement;

beforeEach(() => {
  fake.invoke.mockReset();
  fake.inside = true;
  fakeCommands.reset();
  queryCache.clear();
  appStore.setState({ settings: { ...defaultSettings }, toasts: [], route: "integrations" });
});

afterEach(() => {
  cleanup();
});

describe("integrations page", () => {
  it("opens the stored selection and saves twice keeping the key order and unknown members", async () => {
    const writes = bridge({ file: { selectedId: "slack", extra: { keep: true }, platforms: { telegram: { id: 1 } } } });
    render(<IntegrationsPage />);
    expect(await screen.findByText("Slack 接入配置")).toBeTruthy();
    fireEvent.change(field("Webhook 地址"), { target: { value: "https://hooks.slack.test/a" } });
    fireEvent.click(heroSave());
    await waitFor(() => expect(writes).toHaveLength(1));
    fireEvent.change(field("Webhook 地址"), { target: { value: "https://hooks.slack.test/b" } });
    fireEvent.click(heroSave());
    await waitFor(() => expect(writes).toHaveLength(2));

    const [first, second] = writes as Record<string, any>[];
    expect(Object.keys(second)).toEqual(["selectedId", "updatedAt", "platforms", "extra"]);
    expect(second.extra).toEqual({ keep: true });
    expect(second.platforms.telegram).toEqual({ id: 1 });
    expect(second.platforms.slack.webhookUrl).toBe("https://hooks.slack.test/b");
    expect({ ...second, updatedAt: "", platforms: { ...second.platforms, slack: null } }).toEqual({
      ...first,
      updatedAt: "",
      platforms: { ...first.platforms, slack: null },
    });
    expect(second.updatedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(toasts()).toContainEqual({ tone: "ok", title: "平台对接配置已保存", detail: integrationsPath });
  });

  it("a failed read keeps saving off until a read succeeds", async () => {
    const state: { file: unknown; readFails?: string } = { file: { selectedId: "feishu" }, readFails: "[500] disk gone" };
    const writes = bridge(state);
    render(<IntegrationsPage />);
    expect(await screen.findByText("平台对接配置读取失败")).toBeTruthy();
    expect(screen.getByText("[500] disk gone")).toBeTruthy();
    expect(heroSave().disabled).toBe(true);
    fireEvent.click(heroSave());
    expect(writes).toEqual([]);

    delete state.readFails;
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    expect(await screen.findByText("飞书 接入配置")).toBeTruthy();
    expect(heroSave().disabled).toBe(false);
  });

  it("a refresh whose read fails after a good read says so and keeps the file as read", async () => {
    const state: { file: unknown; readFails?: string } = { file: { selectedId: "feishu" } };
    bridge(state);
    render(<IntegrationsPage />);
    expect(await screen.findByText("飞书 接入配置")).toBeTruthy();
    state.readFails = "[500] disk gone";
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    expect(await screen.findByText("平台对接配置读取失败")).toBeTruthy();
    expect(screen.getByText("[500] disk gone")).toBeTruthy();
    expect(screen.getByText("飞书 接入配置")).toBeTruthy();

    delete state.readFails;
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await waitFor(() => expect(screen.queryByText("平台对接配置读取失败")).toBeNull());
  });

  it("a record kept from an earlier visit does not allow saving when this visit's read fails", async () => {
    const state: { file: unknown; readFails?: string } = { file: { selectedId: "feishu", other: 1 } };
    const writes = bridge(state);
    const first = render(<IntegrationsPage />);
    await screen.findByText("飞书 接入配置");
    first.unmount();
    queryCache.get("integrations")!.at = 0; // no longer fresh: the next visit reads again
    state.readFails = "[422] invalid_json: " + integrationsPath;
    render(<IntegrationsPage />);
    expect(await screen.findByText("平台对接配置读取失败")).toBeTruthy();
    expect(heroSave().disabled).toBe(true);
    fireEvent.click(heroSave());
    expect(writes).toEqual([]);
  });

  it("reads the file also when the desktop agent's status fails", async () => {
    bridge({ file: {}, desktopFails: "[502] agent down" });
    render(<IntegrationsPage />);
    expect(await screen.findByText("微信 接入配置")).toBeTruthy();
    expect(screen.getByText("待配置")).toBeTruthy();
    expect(screen.getByText("桌面 RPA 未就绪")).toBeTruthy();
    expect(heroSave().disabled).toBe(false);
  });

  it("a reload keeps unsaved edits, and a failed save keeps them too", async () => {
    const state = { file: { platforms: { wechat: { notes: "stored" } } } as unknown, writeFails: "" };
    bridge(state);
    render(<IntegrationsPage />);
    await screen.findByText("微信 接入配置");
    expect(field("备注").value).toBe("stored");
    fireEvent.change(field("备注"), { target: { value: "mine" } });
    state.file = { platforms: { wechat: { notes: "changed elsewhere" } } };
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await waitFor(() => expect(fake.invoke.mock.calls.filter(([, a]) => a?.path === "/api/config/read")).toHaveLength(2));
    await act(async () => {});
    expect(field("备注").value).toBe("mine");

    state.writeFails = "[500] read-only";
    fireEvent.click(heroSave());
    await waitFor(() => expect(toasts()).toContainEqual({ tone: "danger", title: "保存失败", detail: "[500] read-only" }));
    expect(field("备注").value).toBe("mine");
  });

  it("a second click while saving writes nothing more, and edits made meanwhile stay in the working copy", async () => {
    let release = () => {};
    const state = { file: {} as unknown, writeGate: new Promise<void>((resolve) => (release = resolve)) };
    const writes = bridge(state);
    render(<IntegrationsPage />);
    await screen.findByText("微信 接入配置");
    fireEvent.change(field("备注"), { target: { value: "first" } });
    fireEvent.click(heroSave());
    fireEvent.click(heroSave());
    await waitFor(() => expect(writes).toHaveLength(1));
    fireEvent.change(field("备注"), { target: { value: "second" } });
    await act(async () => release());
    await waitFor(() => expect(toasts()).toContainEqual({ tone: "ok", title: "平台对接配置已保存", detail: integrationsPath }));
    // Read at entry, again just before the write, and once more after it.
    await waitFor(() => expect(fake.invoke.mock.calls.filter(([, a]) => a?.path === "/api/config/read")).toHaveLength(3));
    await act(async () => {});
    expect(writes).toHaveLength(1);
    expect((writes[0] as any).platforms.wechat.notes).toBe("first");
    expect(field("备注").value).toBe("second");
  });

  it("on a visit within the cache window reads the file again and offers saving only once it answered", async () => {
    let release = () => {};
    const state: { file: unknown; readGate?: Promise<void> } = { file: { selectedId: "feishu" } };
    const writes = bridge(state);
    const first = render(<IntegrationsPage />);
    await screen.findByText("飞书 接入配置");
    first.unmount();
    state.file = { selectedId: "feishu", addedElsewhere: true };
    state.readGate = new Promise<void>((resolve) => (release = resolve));
    render(<IntegrationsPage />);
    await act(async () => {});
    expect(screen.getByText("正在读取平台对接配置...")).toBeTruthy();
    expect(heroSave().disabled).toBe(true);
    fireEvent.click(heroSave());
    await act(async () => release());
    await screen.findByText("飞书 接入配置");
    fireEvent.change(field("Webhook 地址"), { target: { value: "https://open.feishu.test/hook" } });
    fireEvent.click(heroSave());
    await waitFor(() => expect(writes).toHaveLength(1));
    expect(writes[0]).toMatchObject({ addedElsewhere: true, platforms: { feishu: { webhookUrl: "https://open.feishu.test/hook" } } });
  });

  it("a platform click changes only the selection: reloads still show the file and a save keeps the others' changes", async () => {
    const state: { file: unknown } = { file: { selectedId: "wechat", platforms: { slack: { notes: "one" } } } };
    const writes = bridge(state);
    render(<IntegrationsPage />);
    await screen.findByText("微信 接入配置");
    fireEvent.click(screen.getByRole("button", { name: /^Slack/ }));
    expect(field("备注").value).toBe("one");
    state.file = { selectedId: "wechat", platforms: { slack: { notes: "two" }, wecom: { appId: "w1" } } };
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await waitFor(() => expect(field("备注").value).toBe("two"));
    fireEvent.click(heroSave());
    await waitFor(() => expect(writes).toHaveLength(1));
    expect(writes[0]).toMatchObject({ selectedId: "slack", platforms: { slack: { notes: "two" }, wecom: { appId: "w1" } } });
  });

  it("shows the file and offers saving while the desktop agent's status never answers", async () => {
    bridge({ file: {}, desktopGate: new Promise<void>(() => {}) });
    render(<IntegrationsPage />);
    expect(await screen.findByText("微信 接入配置")).toBeTruthy();
    expect(heroSave().disabled).toBe(false);
  });

  it.each([
    ["a list", { data: [1, 2] }],
    ["JSON null", { data: null }],
    ["a reply without data", { success: true }],
  ])("takes a file holding %s as a failed read and never writes over it", async (_case, readReply) => {
    const writes = bridge({ file: {}, readReply });
    render(<IntegrationsPage />);
    expect(await screen.findByText("平台对接配置读取失败")).toBeTruthy();
    expect(heroSave().disabled).toBe(true);
    fireEvent.click(heroSave());
    await act(async () => {});
    expect(writes).toEqual([]);
  });

  it("says so when a save finds nothing to write", async () => {
    const writes = bridge({ file: integrationsDocument(defaultIntegrations(), {}) });
    render(<IntegrationsPage />);
    await screen.findByText("微信 接入配置");
    fireEvent.change(field("备注"), { target: { value: "x" } });
    fireEvent.change(field("备注"), { target: { value: defaultNotes } });
    fireEvent.click(heroSave());
    await waitFor(() => expect(toasts()).toEqual([{ tone: "ok", title: "没有需要保存的修改", detail: "配置与文件中的一致，未写入任何文件。" }]));
    expect(writes).toEqual([]);
  });

  it("checks and resets the selected platform without a request", async () => {
    bridge({ file: { selectedId: "wecom", platforms: { wecom: { enabled: true, appId: "a1" } } } });
    render(<IntegrationsPage />);
    await screen.findByText("企业微信 接入配置");
    const calls = fake.invoke.mock.calls.length;
    fireEvent.click(screen.getAllByRole("button", { name: "连接校验" })[0]);
    fireEvent.click(screen.getByRole("button", { name: "重置当前" }));
    expect(field("App ID / Agent ID").value).toBe("");
    expect(fake.invoke.mock.calls.length).toBe(calls);
    expect(toasts()).toEqual([
      { tone: "warn", title: "企业微信 还缺少配置", detail: "需要补齐：Webhook 地址" },
      { tone: "warn", title: "企业微信 已恢复为默认草稿", detail: "尚未写入配置文件。" },
    ]);
  });
});

describe("binding dialog", () => {
  it("runs the helper, shows its QR code, cannot be closed while it runs and ends it when the page is left", async () => {
    bridge({ file: {} });
    const { unmount } = render(<IntegrationsPage />);
    await screen.findByText("微信 接入配置");
    fireEvent.click(screen.getByRole("button", { name: "扫码绑定" }));
    const dialog = await screen.findByRole("dialog");
    await waitFor(() => expect(within(dialog).getByText("运行中")).toBeTruthy());
    const command = fakeCommands.last("bot-plugin-login-weixin");
    expect(command.options).toMatchObject({ cwd: "/opt/pkg" });
    expect((screen.getByRole("button", { name: "扫码绑定" }) as HTMLButtonElement).disabled).toBe(true);

    act(() => command.out("scan: https://login.example.com/weixin/qrcode?session=1\n"));
    expect(await within(dialog).findByAltText("微信扫码绑定二维码")).toBeTruthy();
    expect(within(dialog).getByText("请优先扫描这里的二维码")).toBeTruthy();

    // The backdrop, the ✕ and "关闭" all leave it open.
    const closers = within(dialog).getAllByRole("button", { name: "关闭" }) as HTMLButtonElement[];
    expect(closers.map((button) => button.disabled)).toEqual([true, true]);
    fireEvent.click(document.querySelector(".modal-backdrop")!);
    closers.forEach((button) => fireEvent.click(button));
    expect(screen.getByRole("dialog")).toBeTruthy();

    unmount();
    await waitFor(() => expect(fakeCommands.killed).toEqual([command.pid]));
  });

  it("the transcript follows the newest output also once old output is let go", async () => {
    bridge({ file: {} });
    render(<IntegrationsPage />);
    await screen.findByText("微信 接入配置");
    fireEvent.click(screen.getByRole("button", { name: "扫码绑定" }));
    const dialog = await screen.findByRole("dialog");
    await within(dialog).findByText("运行中");
    const command = fakeCommands.last();
    const view = dialog.querySelector(".binding-transcript")!;
    const scrolled = vi.fn();
    Object.defineProperty(view, "scrollTop", { configurable: true, get: () => 0, set: scrolled });
    act(() => command.out("x".repeat(TRANSCRIPT_LIMIT)));
    scrolled.mockClear();
    act(() => command.out("newest line\n"));
    expect(view.textContent).toBe(`${"x".repeat(TRANSCRIPT_LIMIT - 12)}newest line\n`);
    expect(scrolled).toHaveBeenCalled();
  });

  it("stop ends the helper; then the dialog can be closed", async () => {
    bridge({ file: { selectedId: "dingtalk" } });
    render(<IntegrationsPage />);
    await screen.findByText("钉钉 接入配置");
    fireEvent.click(screen.getByRole("button", { name: "扫码绑定" }));
    const dialog = await screen.findByRole("dialog");
    await within(dialog).findByText("运行中");
    fireEvent.click(within(dialog).getByRole("button", { name: "停止命令" }));
    await within(dialog).findByText("已停止");
    expect(fakeCommands.killed).toHaveLength(1);
    expect(within(dialog).getByText(/\[launcher\] 已停止扫码绑定命令/)).toBeTruthy();
    fireEvent.click(within(dialog).getAllByRole("button", { name: "关闭" })[1]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect((screen.getByRole("button", { name: "扫码绑定" }) as HTMLButtonElement).disabled).toBe(false);
  });
});
