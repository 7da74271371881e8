import type { ReactElement } from "react";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createStore } from "zustand/vanilla";

vi.mock("../../../native/core", async () => (await import("../support/fakeShell")).fakeCore);
vi.mock("../../../native/shell", async () => (await import("../support/fakeCommands")).fakeShellModule);
// What each QR code encodes.
const qrTexts = vi.hoisted(() => [] as string[]);
vi.mock("qrcode", () => ({
  default: {
    toDataURL: async (text: string) => {
      qrTexts.push(text);
      return "data:image/png;base64,QR";
    },
  },
}));

import { diagnosticsViewOf, serviceStatusFrom, studioDefaultsFrom, type GenerationTemplate } from "../../../data/bridgeApi";
import { bothFailedText, BindingRunner, commandFailureText, Transcript, TRANSCRIPT_LIMIT } from "../../../data/helperRuns";
import { errorText, SHOWN_TEXT_LIMIT, shownText } from "../../../data/notifications";
import { appStore, defaultSettings } from "../../../data/store";
import { DiagnosticsPage } from "../../../pages/diagnostics/DiagnosticsPage";
import { BindingDialog } from "../../../pages/integrations/BindingDialog";
import { AdvancedDiagnostics } from "../../../pages/phone/AdvancedDiagnostics";
import { DeviceList } from "../../../pages/phone/DeviceList";
import { PhoneConsole } from "../../../pages/phone/phoneConsole";
import { PhoneConsoleContext } from "../../../pages/phone/phoneContext";
import { snapshotTarget } from "../../../pages/phone/snapshot";
import { StatusPanel } from "../../../pages/phone/StatusPanel";
import { DefaultsPanel } from "../../../pages/studio/DefaultsPanel";
import { TemplateGallery } from "../../../pages/studio/TemplateGallery";
import { repairActionsOf } from "../../../pages/diagnostics/diagnosticsStatus";
import { LogsTab } from "../../../pages/phone/automation/LogsTab";
import type { PhoneAutomation } from "../../../pages/phone/automation/phoneAutomation";
import { queryNotice } from "../../../pages/queryNotice";
import { jobMessageOf } from "../../../pages/studio/activeVideoJob";
import { applyDistEvent, initialOverlayState, layerLine, sourceLine } from "../../../shell/downloadProgress";
import { ToastStack } from "../../../shell/ToastStack";
import { queryCache, useCachedQuery } from "../../../ui/cachedQuery";
import { DesktopConfigEditor } from "../../../pages/desktop/DesktopConfigEditor";
import { StudioPage } from "../../../pages/studio/StudioPage";
import { SkillsPage } from "../../../pages/skills/SkillsPage";
import { SettingsPage } from "../../../pages/settings/SettingsPage";
import { Button, Chip, DetailRows, Field, PageHero, StatTile, Tabs, Toggle } from "../../../ui";
import { Dashboard } from "../../../pages/dashboard/Dashboard";
import { DesktopPage } from "../../../pages/desktop/DesktopPage";
import { ImageResult, VideoResult } from "../../../pages/studio/StudioResults";
import { fakeBridge } from "../support/fakeBridge";
import { fakeCommands } from "../support/fakeCommands";
import { fakeShell } from "../support/fakeShell";

// What a failure from outside may echo: an address with its password, a JSON request with its key, a bearer
// header, a private key block over several lines, and a helper's colour codes around names and values.
const SECRETS = ["hunter2pw", "vk-9876543210", "tok-bearer-987654", "KeyBodyLineOne", "KeyBodyLineTwo", "tinted1a2b3c", "tinted4d5e6f", "tinted7a8b9c"];
const ESC = "\u001b";
const OUTSIDE =
  `proxy http://user:${SECRETS[0]}@10.0.0.1:7890 refused {"apiKey":"${SECRETS[1]}","model":"m"} Authorization: Bearer ${SECRETS[2]}\n` +
  `-----BEGIN PRIVATE KEY-----\n${SECRETS[3]}\n${SECRETS[4]}\n-----END PRIVATE KEY-----\n` +
  `${ESC}[33mtoken${ESC}[0m: ${SECRETS[5]} token=${ESC}[1m${SECRETS[6]}${ESC}[22m ${ESC}[1mapi_key${ESC}[0m=${SECRETS[7]}`;

// What reached the clipboard.
const clipboardWrites = vi.fn(async (_text: string) => undefined);
Object.defineProperty(navigator, "clipboard", { value: { writeText: clipboardWrites }, configurable: true });

/** Everything the page shows: its text, every attribute, what was copied and what a QR code encodes. */
function pageText(): string {
  const attributes = [...document.body.querySelectorAll("*")].flatMap((element) => [...element.attributes].map((attribute) => attribute.value));
  const copied = clipboardWrites.mock.calls.map(([value]) => String(value));
  return [document.body.textContent ?? "", ...attributes, ...copied, ...qrTexts].join("\n");
}

/** The phone page's parts over one selected phone whose snapshot holds `snapshot`. */
function renderPhone(token: string, snapshot: object) {
  const phone = new PhoneConsole();
  const device = {
    id: "p", name: "phone", baseUrl: "http://192.168.1.10:9527", token, relayBaseUrl: "", relayChannelId: "", relayToken: "",
    enabled: true, tags: [], online: true, active: true, lastSeenAt: "", lastAuthorizedAt: "",
  };
  phone.store.setState({
    devices: [device],
    selectedId: device.id,
    snapshotTarget: snapshotTarget(device),
    snapshot: { ...phone.store.getState().snapshot, ...snapshot },
  });
  render(
    <PhoneConsoleContext.Provider value={phone}>
      <DeviceList />
      <StatusPanel />
      <AdvancedDiagnostics />
    </PhoneConsoleContext.Provider>,
  );
  fireEvent.click(screen.getByText("高级诊断（一般无需打开）"));
}

/** A page rendered inside the launcher against a bridge that answers `routes`, once its first reads are in. */
async function renderPage(page: ReactElement, routes: Parameters<typeof fakeBridge>[0]) {
  vi.useFakeTimers();
  fakeShell.inside = true;
  fakeBridge(routes);
  render(page);
  await act(async () => void (await vi.advanceTimersByTimeAsync(100)));
}

function FailedRead({ text }: { text: string }) {
  const query = useCachedQuery(() => Promise.reject(new Error(text)), [text]);
  return <>{queryNotice(query, "正在读取", "诊断信息读取失败")}</>;
}

afterEach(() => {
  cleanup();
  appStore.setState({ toasts: [] });
  clipboardWrites.mockClear();
  qrTexts.length = 0;
  queryCache.clear();
  vi.useRealTimers();
});

describe("every text from outside is shown without its secrets", () => {
  // Each surface: what the page shows (and copies) when the outside text reaches it.
  it.each<[string, (text: string) => Promise<string>]>([
    [
      "a page's read failure line",
      async (text) => {
        const { container } = render(<FailedRead text={text} />);
        await screen.findByText("诊断信息读取失败");
        return container.textContent ?? "";
      },
    ],
    [
      "the diagnostics page's start-up error and check messages",
      async (text) => JSON.stringify(diagnosticsViewOf({ startupError: text, checks: [{ id: "c", label: text, message: text, detail: text }] }, "live")),
    ],
    ["the repair's action messages", async (text) => JSON.stringify(repairActionsOf({ actions: [{ label: text, message: text }, text] }))],
    [
      "the service page's failure reason and log lines",
      async (text) =>
        JSON.stringify(
          serviceStatusFrom({ data: { startupError: text }, source: "live" }, { data: { log: `start\n${text}\n` }, source: "live" }, { data: {}, source: "live" }),
        ),
    ],
    [
      "a helper that failed to start",
      async (text) => bothFailedText("helper", new Error(text), "helper.cmd", text) + commandFailureText({ code: 1, stdout: text, stderr: text }),
    ],
    ["the download overlay's failure", async (text) => applyDistEvent(initialOverlayState, "dist://error", { message: text }, 0).error ?? ""],
    [
      "the download overlay's layer line and source line",
      async (text) => {
        const source = applyDistEvent(initialOverlayState, "dist://source", { host: text, mirror: 2, mirrors: 3 }, 0);
        const progress = { id: "node", title: text, phase: "download", downloaded: 1, total: 2, index: 1, count: 1 };
        const state = applyDistEvent(source, "dist://progress", progress, 0);
        return layerLine(state.progress ?? progress) + sourceLine(state.source);
      },
    ],
    [
      "the dashboard's running note",
      async (text) => {
        await renderPage(<Dashboard />, {
          "GET /api/process/status": () => ({ running: false, startupStage: text }),
          "GET /api/log/get?offset=0&tail=1&maxBytes=200000": () => ({ log: "" }),
        });
        expect(document.querySelector(".launcher-action-note")).not.toBeNull();
        return pageText();
      },
    ],
    [
      "the desktop page's send-mode hint",
      async (text) => {
        await renderPage(<DesktopPage />, {
          "GET /api/desktop-agent/status": () => ({ configured: true, present: true, running: true, apiReady: true, pid: 7, config: { wechat: { sendMode: text } } }),
        });
        expect(document.querySelector(".field-hint")).not.toBeNull();
        return pageText();
      },
    ],
    [
      "the component kit's labels, terms and headings",
      async (text) => {
        render(
          <>
            <PageHero eyebrow={text} title={text} />
            <Field label={text} />
            <Toggle checked={false} onChange={() => undefined} label={text} />
            <Tabs value="a" onChange={() => undefined} items={[{ key: "a", label: text }]} />
            <StatTile label={text} value={1} />
            <DetailRows rows={[[text, "v"]]} />
          </>,
        );
        return pageText();
      },
    ],
    ["a video job's message", async (text) => jobMessageOf({ id: "j", status: "failed", message: text }) + jobMessageOf({ id: "j", status: "running", progress: { message: text } })],
    [
      "the phone automation's run log and queue",
      async (text) => {
        const document = {
          templates: [],
          queue: [{ id: "q-1", status: "failed", templateId: "t", updatedAt: "", result: text }],
          logs: [{ id: "l-1", status: "failed", deviceName: text, templateTitle: text, failureReason: text, screenshotPath: text }],
        };
        const automation = { model: { store: createStore(() => ({ document })) }, scheduler: { clearLogs: () => undefined } };
        const { container } = render(<LogsTab automation={automation as unknown as PhoneAutomation} />);
        return container.textContent ?? "";
      },
    ],
    ["a thrown value of any shape", async (text) => errorText({ detail: text }) + errorText(text) + errorText(new Error(text))],
    [
      "a toast whoever pushed it, and its copied diagnostic",
      async (text) => {
        render(<ToastStack />);
        act(() => appStore.getState().pushToast({ tone: "danger", title: text, detail: text, diagnostic: text }));
        fireEvent.click(screen.getByText("展开详情"));
        fireEvent.click(screen.getByText("复制诊断"));
        await waitFor(() => expect(clipboardWrites).toHaveBeenCalled());
        return pageText();
      },
    ],
    [
      "the binding dialog's transcript of a helper's output, and its login address and QR code",
      async (text) => {
        fakeShell.inside = true;
        fakeBridge({ "GET /api/system/info": () => ({ base_path: "/opt/pkg" }) });
        const runner = new BindingRunner({ settings: () => ({ ...defaultSettings, transportMode: "live" }), pushToast: () => undefined });
        await runner.start("feishu");
        fakeCommands.last("bot-plugin-login-feishu").out(text.slice(0, 60));
        fakeCommands.last("bot-plugin-login-feishu").out(`${text.slice(60)}\n`);
        render(<BindingDialog state={runner.state} runner={runner} />);
        return pageText();
      },
    ],
    [
      "the studio's configured image and video addresses",
      async (text) => {
        const defaults = studioDefaultsFrom({ baseUrl: text, apiKey: "" } as never, { baseUrl: text }, { apiBase: text }, "live");
        const panel = (tab: string) => <DefaultsPanel tab={tab} defaults={defaults} loading={false} error={null} onOpenSettings={() => undefined} />;
        const { rerender } = render(panel("image"));
        const image = pageText();
        rerender(panel("video"));
        return image + pageText();
      },
    ],
    [
      "the studio's templates from the bridge",
      async (text) => {
        const template = { id: "t", kind: "image", title: text, prompt: text, tags: [text] } as unknown as GenerationTemplate;
        render(<TemplateGallery templates={[template]} onApply={() => undefined} onCopy={() => undefined} />);
        return pageText();
      },
    ],
    [
      "the component kit's texts written in parts, a secret split between a literal and a value among them",
      async (text) => {
        const [head, tail] = [text.slice(0, text.indexOf("hunter2") + 3), text.slice(text.indexOf("hunter2") + 3)];
        render(
          <>
            <Chip>代理 {text}</Chip>
            <Button>
              {head}
              {tail}
            </Button>
            <Chip>
              地址 {text} <b>!</b>
            </Chip>
          </>,
        );
        return pageText();
      },
    ],
    [
      "the skills page's skills, folders and sites",
      async (text) => {
        await renderPage(<SkillsPage />, {
          "GET /api/skills/list": () => ({
            skills: [{ id: text, name: text, description: text, version: text, category: text, icon: text, path: text, runtime: text, hasReadme: true }],
            directories: [{ key: text, label: text, path: text, writable: true }],
            sites: [{ name: text, url: "https://skills.example/" }],
            statePath: text,
          }),
        });
        expect(document.querySelector(".skill-name")).not.toBeNull();
        return pageText();
      },
    ],
    [
      "the settings page's video provider as configured",
      async (text) => {
        await renderPage(<SettingsPage />, {
          "POST /api/config/read": (body) => ({ data: body.path === "videoapi_config.json" ? { providerId: text, apiBase: "", apiKey: "", model: "" } : body.default }),
        });
        fireEvent.click(screen.getByRole("tab", { name: "高级模式" }));
        return [...document.querySelectorAll("option")].map((option) => option.textContent).join("\n");
      },
    ],
    [
      "a template's prompt copied from the studio",
      async (text) => {
        await renderPage(<StudioPage />, {
          "GET /api/templates?kind=image": () => ({ templates: [{ id: "t", kind: "image", title: "模板", prompt: text, tags: [] }] }),
        });
        fireEvent.click(screen.getByRole("button", { name: "复制" }));
        await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
        expect(clipboardWrites).toHaveBeenCalled();
        return pageText();
      },
    ],
    [
      "the studio's image and video results",
      async (text) => {
        const file = { path: text, filename: text, size: 1, mime: text };
        render(<ImageResult result={{ prompt: text, size: text, count: 1, previewUrls: ["data:image/png;base64,I"], files: [file], source: "live" }} />);
        render(
          <VideoResult
            result={{ prompt: text, mode: "t2v", resolution: "720P", ratio: "16:9", duration: 5, previewUrl: "", mime: text, file, source: "live" }}
          />,
        );
        return pageText();
      },
    ],
    [
      "the phone's version row, screen-tree texts and recordings",
      async (text) => {
        renderPhone("t", {
          status: { online: true, version: text },
          tree: { nodes: [{ depth: 0, className: text, text }] },
          recordings: [{ filename: text, downloadUrl: `http://192.168.1.10:9527/rec.mp4?token=${SECRETS[1]}`, mimeType: text }],
          vision: { mode: text },
        });
        return pageText();
      },
    ],
    [
      "the diagnostics summary block",
      async (text) => {
        vi.useFakeTimers();
        fakeShell.inside = true;
        let result: unknown = null;
        fakeBridge({
          "POST /api/diagnostics/run_job": () => {
            result = { checks: [{ id: text, label: "c", status: "ok" }], summary: { status: "ok", ok: 0, total: 0, note: text }, basePath: text };
            return { jobId: "j" };
          },
          "GET /api/jobs/j": () => ({ job: { id: "j", status: "succeeded", result } }),
        });
        render(<DiagnosticsPage />);
        await act(async () => void (await vi.advanceTimersByTimeAsync(2000)));
        expect(document.querySelector(".code-block")?.textContent).toContain("note");
        return pageText();
      },
    ],
  ])("%s", async (_surface, shown) => {
    const visible = await shown(OUTSIDE);
    expect(visible).toContain("10.0.0.1");
    for (const secret of SECRETS) expect(visible).not.toContain(secret);
  });

  // Each line a helper may print before its login page: none is a page to sign in on.
  it.each([
    ["an address with a password", `proxy http://user:${SECRETS[0]}@10.0.0.1:7890`],
    ["an address with a token in its query", `api https://api.test/v1?access_token=${SECRETS[1]}`],
    ["a group bot's webhook on the sign-in host", `webhook https://open.feishu.cn/open-apis/bot/v2/hook/${SECRETS[5]}`],
    ["a webhook host's address", `posting to https://hooks.chat.test/T01/${SECRETS[5]}`],
    ["an address the rule blanks where it stands", `token: https://login.test/qr?ticket=${SECRETS[5]}`],
  ])("puts %s into neither the binding dialog's login address nor its QR code, and takes the login page after it", async (_line, line) => {
    fakeShell.inside = true;
    fakeBridge({ "GET /api/system/info": () => ({ base_path: "/opt/pkg" }) });
    const runner = new BindingRunner({ settings: () => ({ ...defaultSettings, transportMode: "live" }), pushToast: () => undefined });
    await runner.start("feishu");
    const helper = fakeCommands.last("bot-plugin-login-feishu");
    helper.out(`${line}\n`);
    expect(runner.state.loginUrl).toBe("");
    render(<BindingDialog state={runner.state} runner={runner} />);
    expect(document.querySelector(".binding-qr")).toBeNull();
    cleanup();
    helper.out("open https://login.test/qr?ticket=7\n");
    expect(runner.state.loginUrl).toBe("https://login.test/qr?ticket=7");
    await vi.waitFor(() => expect(qrTexts).toEqual(["https://login.test/qr?ticket=7"]));
  });

  it("clips the diagnostics summary block: a summary of megabytes puts no more than the limit into the page", async () => {
    vi.useFakeTimers();
    fakeShell.inside = true;
    let result: unknown = null;
    fakeBridge({
      "POST /api/diagnostics/run_job": () => {
        result = { checks: [], summary: { status: "ok", ok: 0, total: 0, note: "n".repeat(8 << 20) } };
        return { jobId: "j" };
      },
      "GET /api/jobs/j": () => ({ job: { id: "j", status: "succeeded", result } }),
    });
    render(<DiagnosticsPage />);
    await act(async () => void (await vi.advanceTimersByTimeAsync(2000)));
    const block = document.querySelector(".code-block")?.textContent ?? "";
    expect(block).toContain("nnnn");
    expect(block.length).toBeLessThanOrEqual(SHOWN_TEXT_LIMIT + 1);
  });

  // A key hint gives away neither a short secret's tail nor its length, whoever made the hint.
  it.each<[string, (secret: string) => string]>([
    [
      "the phone's device card",
      (secret) => {
        renderPhone(secret, {});
        return document.querySelector(".device-card")?.textContent ?? "";
      },
    ],
    [
      "the desktop agent's own preview of its token",
      (secret) => {
        render(<DesktopConfigEditor working={{ tokenPreview: `****${secret.slice(-4)}` }} onEdit={() => undefined} onSave={() => undefined} />);
        render(<DesktopConfigEditor working={{ tokenPreview: secret }} onEdit={() => undefined} onSave={() => undefined} />);
        return pageText();
      },
    ],
  ])("hints a secret beside its field blanked whole: %s", (_surface, hint) => {
    expect(hint("abc123")).not.toContain("c123");
  });

  // Short texts' shown forms are remembered: asked again, after the memory filled and emptied too, a
  // secret is still blanked, and texts that differ only in their secret each keep their own form.
  it("a short text asked again is shown as the first time, whatever came between", () => {
    const asked = ["token=tinted1a2b3c", "token=tinted1a2b3d", "名称 abc"];
    const first = asked.map((text) => shownText(text));
    expect(first[0]).not.toContain("tinted");
    expect(first[2]).toBe("名称 abc");
    for (let index = 0; index < 5000; index += 1) shownText(`标签 ${index}`);
    expect(asked.map((text) => shownText(text))).toEqual(first);
    expect(asked.map((text) => shownText(text))).toEqual(first);
  });

  // A secret that straddles the cut: the rule reads past the cut, so not even its head shows.
  it.each([
    ["a named value", ' password="SuperSecretValue1"'],
    ["an address's password", " http://user:SuperSecretValue1@10.0.0.1:7890/"],
    ["a bearer credential", " Authorization: Bearer SuperSecretValue1"],
    ["a private key block", ` -----BEGIN PRIVATE KEY-----\nSuperSecretValue1${"Q".repeat(3000)}\n-----END PRIVATE KEY-----`],
  ])("clips after the rule: %s cut at the clip still goes", (_shape, secret) => {
    for (const before of [SHOWN_TEXT_LIMIT - 20, SHOWN_TEXT_LIMIT - 10, SHOWN_TEXT_LIMIT - 3]) {
      const shown = shownText(`${"x".repeat(before)}${secret} and more after it`);
      expect(shown.endsWith("…")).toBe(true);
      expect(shown).not.toContain("Super");
      expect(shown.length).toBeLessThanOrEqual(SHOWN_TEXT_LIMIT + 1);
    }
  });

  // A key block longer than what a surface keeps of a text's end: the kept part opens inside the block.
  const bodyLines = (count: number) => Array.from({ length: count }, (_, index) => `KeyBody${index}${"Q".repeat(56)}`).join("\n");
  it.each<[string, (block: string) => string]>([
    [
      "the service page's log tail",
      (block) => {
        const log = `start\n${block}\nserver up\n`;
        return JSON.stringify(serviceStatusFrom({ data: {}, source: "live" }, { data: { log: log.slice(-4000) }, source: "live" }, { data: {}, source: "live" }));
      },
    ],
    [
      "the binding dialog's transcript",
      (block) => {
        let transcript = Transcript.empty;
        for (const line of `${block}\nserver up\n`.split("\n")) transcript = transcript.appended(`${line}\n`);
        return transcript.text;
      },
    ],
  ])("shows no body line of a key block longer than what is kept: %s", (_surface, shown) => {
    const block = `-----BEGIN PRIVATE KEY-----\n${bodyLines(Math.ceil((TRANSCRIPT_LIMIT * 2) / 64))}\n-----END PRIVATE KEY-----`;
    const visible = shown(block);
    expect(visible).toContain("server up");
    expect(visible).not.toContain("KeyBody");
  });

  it("clips a long text to the limit, and a text that the rule brings under it is shown whole", () => {
    expect(shownText("a".repeat(SHOWN_TEXT_LIMIT * 64))).toBe(`${"a".repeat(SHOWN_TEXT_LIMIT)}…`);
    // A character of two code units across the cut goes whole.
    expect(shownText(`${"a".repeat(SHOWN_TEXT_LIMIT - 1)}😀${"b".repeat(10)}`)).toBe(`${"a".repeat(SHOWN_TEXT_LIMIT - 1)}…`);
    const text = `${"x".repeat(SHOWN_TEXT_LIMIT - 20)} password="${"p".repeat(100)}"`;
    expect(shownText(text)).toBe(`${"x".repeat(SHOWN_TEXT_LIMIT - 20)} password="***"`);
  });
});
