import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const api = vi.hoisted(() => ({
  fetchDesktopAgentStatus: vi.fn(),
  readDesktopAgentConfig: vi.fn(),
  startDesktopAgent: vi.fn(),
  stopDesktopAgent: vi.fn(),
  saveDesktopAgentConfig: vi.fn(),
  installDesktopAgent: vi.fn(),
}));
vi.mock("../../../data/bridgeApi", async (original) => ({ ...(await original<object>()), ...api }));
const transport = vi.hoisted(() => ({ bridgeRequest: vi.fn() }));
vi.mock("../../../data/bridgeTransport", async (original) => ({ ...(await original<object>()), ...transport }));

// A test may make the next look for a running install answer as it chooses.
const install = vi.hoisted(() => ({ nextAnswer: undefined as Promise<boolean> | undefined }));
vi.mock("../../../pages/desktop/desktopInstall", async (original) => {
  const module = await original<typeof import("../../../pages/desktop/desktopInstall")>();
  const desktopInstallRunning = () => {
    const answer = install.nextAnswer;
    install.nextAnswer = undefined;
    return answer ?? module.desktopInstallRunning();
  };
  return { ...module, desktopInstallRunning };
});

import type { DesktopAgentStatus } from "../../../data/bridgeApi";
import { appStore, defaultSettings } from "../../../data/store";
import { queryCache } from "../../../ui/cachedQuery";
import { DesktopPage } from "../../../pages/desktop/DesktopPage";

/** The fake agent behind the mocked calls; a save merges the record's members like the bridge. */
interface Agent {
  present: boolean;
  running: boolean;
  readyAfterReads: number;
  config: Record<string, any>;
}
let agent: Agent;
let statusReads: number;

function status(): DesktopAgentStatus {
  statusReads += 1;
  return {
    source: "live",
    configured: true,
    present: agent.present,
    running: agent.running,
    apiReady: agent.running && statusReads >= agent.readyAfterReads,
    pid: agent.running ? 77 : null,
    health: null,
    command: [],
    config: JSON.parse(JSON.stringify(agent.config)),
  };
}

const advance = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const click = (element: Element) => act(async () => void fireEvent.click(element));
const button = (name: string) => screen.getAllByRole("button", { name })[0] as HTMLButtonElement;
const toasts = () => appStore.getState().toasts.map((toast) => `${toast.tone}|${toast.title}|${toast.detail ?? ""}`);
const autoSendSwitch = () => screen.getByRole("button", { name: /允许自动发送到微信/ });

async function openDesktop() {
  const view = render(<DesktopPage />);
  await advance();
  return view;
}

beforeEach(() => {
  vi.useFakeTimers();
  queryCache.clear();
  Object.values(api).forEach((fn) => fn.mockReset());
  transport.bridgeRequest.mockReset();
  agent = {
    present: true,
    running: false,
    readyAfterReads: 0,
    config: { port: 21900, tokenPreview: "ab12…", resolvedAgentDir: "/pkg/VantorixFiles/agents/dravex-desktop", policy: {}, wechat: {} },
  };
  statusReads = 0;
  api.fetchDesktopAgentStatus.mockImplementation(async () => status());
  api.readDesktopAgentConfig.mockImplementation(async () => JSON.parse(JSON.stringify(agent.config)));
  api.startDesktopAgent.mockImplementation(async () => {
    agent.running = true;
    return { data: {}, source: "live" };
  });
  api.saveDesktopAgentConfig.mockImplementation(async (_settings, record) => {
    agent.config = { ...agent.config, ...record };
    return { data: {}, source: "live" };
  });
  transport.bridgeRequest.mockResolvedValue({ data: {}, source: "live" });
  appStore.setState({ settings: { ...defaultSettings }, toasts: [], route: "desktop" });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("start", () => {
  it("while the agent is not installed installs it and does not start it", async () => {
    agent.present = false;
    api.installDesktopAgent.mockResolvedValue({ data: {}, source: "live" });
    await openDesktop();
    await click(button("下载并安装桌面组件"));
    expect(api.installDesktopAgent).toHaveBeenCalledTimes(1);
    expect(api.startDesktopAgent).not.toHaveBeenCalled();
    expect(toasts()).toEqual(["ok|桌面组件已安装|Dravex Desktop Agent 已写入 VantorixFiles/agents/dravex-desktop。"]);
  });

  it("ends the health wait at the second read when the agent is ready then", async () => {
    await openDesktop();
    statusReads = 0;
    agent.readyAfterReads = 2;
    await click(button("启动"));
    expect(screen.getAllByText("等待健康检查").length).toBeGreaterThan(0);
    await advance(700);
    expect(toasts()).toEqual([]);
    await advance(700);
    expect(toasts()).toEqual(["ok|桌面 Agent 已就绪|"]);
    // Then the refresh burst: at once (already read), after 1200 ms and after 3500 ms.
    const reads = statusReads;
    await advance(1200);
    expect(statusReads).toBe(reads + 1);
    await advance(2300);
    expect(statusReads).toBe(reads + 2);
  });

  it("reads six times at most and then reports the start without the health", async () => {
    await openDesktop();
    statusReads = 0;
    agent.readyAfterReads = 1000;
    await click(button("启动"));
    await advance(700 * 5);
    expect(toasts()).toEqual([]);
    await advance(700);
    expect(statusReads).toBe(6 + 1);
    expect(toasts()).toEqual(["ok|桌面 Agent 已启动|健康检查仍在等待中，可稍后刷新查看。"]);
  });

  it("leaving the page during the health wait ends the reads and the refresh burst", async () => {
    const view = await openDesktop();
    statusReads = 0;
    agent.readyAfterReads = 1000;
    await click(button("启动"));
    await advance(700);
    view.unmount();
    const reads = statusReads;
    await advance(10000);
    expect(statusReads).toBe(reads);
    expect(toasts()).toEqual(["ok|桌面 Agent 已启动|健康检查仍在等待中，可稍后刷新查看。"]);
  });

  it("a double click on 停止 stops the agent and does not start it again", async () => {
    agent.running = true;
    api.stopDesktopAgent.mockImplementation(async () => {
      agent.running = false;
      return { data: {}, source: "live" };
    });
    await openDesktop();
    await act(async () => void fireEvent.click(button("停止"), { detail: 1 }));
    await advance();
    // Stopped and reloaded before the second click lands: the main button now starts.
    await act(async () => void fireEvent.click(button("启动"), { detail: 2 }));
    await advance(5000);
    expect(api.stopDesktopAgent).toHaveBeenCalledTimes(1);
    expect(api.startDesktopAgent).not.toHaveBeenCalled();
  });

  it("keeps no timer of a refresh burst once it fired", async () => {
    agent.readyAfterReads = 0;
    api.stopDesktopAgent.mockImplementation(async () => {
      agent.running = false;
      return { data: {}, source: "live" };
    });
    const view = await openDesktop();
    await click(button("启动"));
    await advance(700 + 3500);
    await click(button("停止"));
    await advance(3500);
    const cleared = vi.spyOn(globalThis, "clearTimeout");
    view.unmount();
    expect(cleared).not.toHaveBeenCalled();
  });

  it("a failed health read counts as not ready", async () => {
    await openDesktop();
    api.fetchDesktopAgentStatus.mockRejectedValue(new Error("Failed to fetch"));
    await click(button("启动"));
    await advance(700 * 6);
    expect(toasts()).toEqual(["ok|桌面 Agent 已启动|健康检查仍在等待中，可稍后刷新查看。"]);
  });
});

describe("install", () => {
  it("a second visit during the install joins it instead of starting another", async () => {
    agent.present = false;
    let finish: () => void = () => {};
    api.installDesktopAgent.mockReturnValue(new Promise((resolve) => (finish = () => resolve({ data: {}, source: "live" }))));
    const first = await openDesktop();
    await click(button("下载并安装桌面组件"));
    first.unmount();

    await openDesktop();
    const again = screen.getAllByRole("button", { name: "安装中..." });
    expect(again.every((element) => (element as HTMLButtonElement).disabled)).toBe(true);
    // A start while the layer is missing is an install too: still only the one.
    agent.present = false;
    expect(api.installDesktopAgent).toHaveBeenCalledTimes(1);

    agent.present = true;
    await act(async () => finish());
    await advance();
    expect(api.installDesktopAgent).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "启动" })).toBeTruthy();
  });

  it("an install that ended before the page's first step leaves no install on show", async () => {
    install.nextAnswer = new Promise(() => {});
    agent.present = false;
    await openDesktop();
    expect(screen.queryByText("安装中...")).toBeNull();
    expect(button("刷新").disabled).toBe(false);
  });

  it("a failed install says why and lets the user try again", async () => {
    agent.present = false;
    api.installDesktopAgent.mockRejectedValue("distribution layer not found: dravex-desktop");
    await openDesktop();
    await click(button("下载并安装桌面组件"));
    expect(toasts()).toEqual(["danger|桌面组件安装失败|distribution layer not found: dravex-desktop"]);
    expect(button("下载并安装桌面组件").disabled).toBe(false);
  });
});

describe("sending", () => {
  const sendCalls = () => transport.bridgeRequest.mock.calls.filter((call) => call[1] === "/api/desktop-agent/wechat/send");

  it("with auto-send off writes a draft and sends nothing", async () => {
    await openDesktop();
    await click(button("写入草稿"));
    expect(sendCalls()).toEqual([]);
    expect(toasts()[0]).toMatch(/^ok\|已写入草稿（未发送）\|/);
  });

  it("with auto-send on sends the reply only after the confirmation", async () => {
    agent.config.policy = { allowWechatSend: true };
    agent.config.wechat = { sendMode: "auto_enter" };
    await openDesktop();
    await click(button("发送到微信"));
    expect(screen.getByText("即将发送以下内容到当前微信会话：")).toBeTruthy();
    expect(sendCalls()).toEqual([]);
    await click(button("确认发送"));
    expect(sendCalls().map((call) => call.slice(1))).toEqual([
      ["/api/desktop-agent/wechat/send", "POST", { text: "你好，这是一条来自 kova 桌面自动化的回复。", confirmed: true }],
    ]);
    expect(toasts()).toEqual(["ok|已发送到微信|消息已通过桌面 Agent 自动发送。"]);
  });

  it("a configuration that allows sending but only drafts shows the switch off", async () => {
    agent.config.policy = { allowWechatSend: true };
    agent.config.wechat = { sendMode: "draft_only" };
    await openDesktop();
    expect(autoSendSwitch().getAttribute("aria-pressed")).toBe("false");
  });

  it("switching auto-send off saves the revocation, and a refresh keeps it off", async () => {
    agent.config.policy = { allowWechatSend: true, allowClick: true };
    agent.config.wechat = { sendMode: "auto_enter" };
    await openDesktop();
    expect(autoSendSwitch().getAttribute("aria-pressed")).toBe("true");
    await click(autoSendSwitch());
    expect(api.saveDesktopAgentConfig.mock.calls.map((call) => call[1])).toEqual([
      { policy: { allowWechatSend: false, allowClick: true }, wechat: { sendMode: "draft_only" } },
    ]);
    await click(button("刷新"));
    await advance();
    expect(autoSendSwitch().getAttribute("aria-pressed")).toBe("false");
    expect(button("写入草稿")).toBeTruthy();
  });

  it("switching auto-send on saves only the two members, not other unsaved edits", async () => {
    await openDesktop();
    await click(screen.getByText("编辑桌面代理配置"));
    fireEvent.change(screen.getByPlaceholderText("agents/dravex-desktop 或 Dravex.app"), { target: { value: "/elsewhere" } });
    await click(autoSendSwitch());
    expect(api.saveDesktopAgentConfig.mock.calls.map((call) => call[1])).toEqual([
      { policy: { allowWechatSend: true }, wechat: { sendMode: "auto_enter" } },
    ]);
    expect(toasts()[0]).toMatch(/^warn\|已允许自动发送到微信\|/);
  });

  it("holds the switch while its save runs, so that a revocation is saved after the grant", async () => {
    let grant = () => {};
    api.saveDesktopAgentConfig.mockImplementationOnce(
      (_settings, record) =>
        new Promise((resolve) => {
          grant = () => {
            agent.config = { ...agent.config, ...record };
            resolve({ data: {}, source: "live" });
          };
        }),
    );
    await openDesktop();
    await click(autoSendSwitch());
    expect((autoSendSwitch() as HTMLButtonElement).disabled).toBe(true);
    await click(autoSendSwitch());
    await click(button("保存代理配置"));
    expect(api.saveDesktopAgentConfig).toHaveBeenCalledTimes(1);
    await act(async () => grant());
    await advance();
    await click(autoSendSwitch());
    await advance();
    expect(api.saveDesktopAgentConfig.mock.calls.map((call) => call[1].policy.allowWechatSend)).toEqual([true, false]);
    expect(agent.config.policy.allowWechatSend).toBe(false);
    expect(autoSendSwitch().getAttribute("aria-pressed")).toBe("false");
  });

  it("a failed switch-on turns the switch back off", async () => {
    api.saveDesktopAgentConfig.mockRejectedValue(new Error("[500] save failed"));
    await openDesktop();
    await click(autoSendSwitch());
    expect(autoSendSwitch().getAttribute("aria-pressed")).toBe("false");
    expect(toasts()[0]).toMatch(/^danger\|开启自动发送失败\|/);
  });
});

describe("actions", () => {
  it("reads unread chats only after the user confirmed it", async () => {
    await openDesktop();
    await click(button("未读"));
    expect(transport.bridgeRequest).not.toHaveBeenCalled();
    await click(button("确认读取"));
    expect(transport.bridgeRequest.mock.calls.map((call) => call.slice(1))).toEqual([
      ["/api/desktop-agent/wechat/unread", "POST", { confirmed: true }],
    ]);
    expect(toasts()).toEqual(["ok|动作已发送|/api/desktop-agent/wechat/unread"]);
  });

  it.each([
    [{ screenshot: "iVBORw0KGgo=" }, "data:image/png;base64,iVBORw0KGgo="],
    [{ image: "data:image/jpeg;base64,/9j/" }, "data:image/jpeg;base64,/9j/"],
  ])("shows the screenshot reply %j", async (data, src) => {
    transport.bridgeRequest.mockResolvedValue({ data, source: "live" });
    await openDesktop();
    await click(button("截图"));
    expect(screen.getByRole("img", { name: "桌面截图" }).getAttribute("src")).toBe(src);
  });

  it("saves the edited members and never the token preview or the resolved folder", async () => {
    agent.config.provider = { apiKey: "sk-kept-by-the-bridge" };
    agent.config.port = 22000;
    await openDesktop();
    await click(screen.getByText("编辑桌面代理配置"));
    fireEvent.change(screen.getByDisplayValue("22000"), { target: { value: "0" } });
    await click(screen.getByRole("button", { name: /允许点击/ }));
    await click(button("保存代理配置"));
    expect(api.saveDesktopAgentConfig.mock.calls.map((call) => call[1])).toEqual([{ port: 21900, policy: { allowClick: true } }]);
    expect(toasts()).toEqual(["ok|配置已保存|桌面 Agent 配置已持久化。"]);
  });
});

describe("saving the configuration", () => {
  it("keeps what another component changed in the configuration between the page's read and its save", async () => {
    agent.config.appType = "weixin";
    await openDesktop();
    await click(screen.getByText("编辑桌面代理配置"));
    agent.config = { ...agent.config, appType: "wework", policy: { allowFileDrop: true }, addedByOther: 1 };
    await click(screen.getByRole("button", { name: /允许点击/ }));
    await click(button("保存代理配置"));
    expect(api.saveDesktopAgentConfig.mock.calls.map((call) => call[1])).toEqual([{ policy: { allowFileDrop: true, allowClick: true } }]);
    expect(agent.config).toMatchObject({ appType: "wework", policy: { allowFileDrop: true, allowClick: true }, addedByOther: 1 });
  });

  it.each([
    ["the read fails", () => Promise.reject(new Error("[502] bad gateway")), "[502] bad gateway"],
    ["the status holds no configuration object", () => Promise.resolve(null), "不是 JSON 对象"],
  ])("writes nothing when the read at the save finds no configuration: %s", async (_case, reread, text) => {
    await openDesktop();
    await click(screen.getByText("编辑桌面代理配置"));
    await click(screen.getByRole("button", { name: /允许点击/ }));
    api.readDesktopAgentConfig.mockImplementation(reread);
    await click(button("保存代理配置"));
    expect(api.saveDesktopAgentConfig).not.toHaveBeenCalled();
    expect(toasts()).toEqual([expect.stringMatching(/^danger\|保存失败\|没有写入任何文件/)]);
    expect(toasts()[0]).toContain(text);
    expect(button("保存代理配置").disabled).toBe(false);
  });

  it("says that nothing changed when the edits leave the configuration as found", async () => {
    agent.config.policy = { allowClick: false };
    await openDesktop();
    await click(screen.getByText("编辑桌面代理配置"));
    await click(screen.getByRole("button", { name: /允许点击/ }));
    await click(screen.getByRole("button", { name: /允许点击/ }));
    await click(button("保存代理配置"));
    expect(api.saveDesktopAgentConfig).not.toHaveBeenCalled();
    expect(toasts()).toEqual(["ok|没有需要保存的修改|配置与文件中的一致，未写入任何文件。"]);
  });
});
