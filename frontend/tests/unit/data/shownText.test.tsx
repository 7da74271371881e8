import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createStore } from "zustand/vanilla";

vi.mock("../../../ui/clipboard", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../../ui/clipboard")>()),
  copyText: vi.fn(async () => true),
}));

import { diagnosticsViewOf, serviceStatusFrom } from "../../../data/bridgeApi";
import { bothFailedText, commandFailureText } from "../../../data/helperRuns";
import { errorText, SHOWN_TEXT_LIMIT, shownText } from "../../../data/notifications";
import { appStore } from "../../../data/store";
import { repairActionsOf } from "../../../pages/diagnostics/diagnosticsStatus";
import { LogsTab } from "../../../pages/phone/automation/LogsTab";
import type { PhoneAutomation } from "../../../pages/phone/automation/phoneAutomation";
import { queryNotice } from "../../../pages/queryNotice";
import { jobMessageOf } from "../../../pages/studio/activeVideoJob";
import { applyDistEvent, initialOverlayState } from "../../../shell/downloadProgress";
import { ToastStack } from "../../../shell/ToastStack";
import { useCachedQuery } from "../../../ui/cachedQuery";
import { copyText } from "../../../ui/clipboard";

// What a failure from outside may echo: an address with its password, a JSON request with its key, a bearer header.
const SECRETS = ["hunter2pw", "vk-9876543210", "tok-bearer-987654"];
const OUTSIDE = `proxy http://user:${SECRETS[0]}@10.0.0.1:7890 refused {"apiKey":"${SECRETS[1]}","model":"m"} Authorization: Bearer ${SECRETS[2]}`;

function FailedRead({ text }: { text: string }) {
  const query = useCachedQuery(() => Promise.reject(new Error(text)), [text]);
  return <>{queryNotice(query, "正在读取", "诊断信息读取失败")}</>;
}

afterEach(() => {
  cleanup();
  appStore.setState({ toasts: [] });
  vi.mocked(copyText).mockClear();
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
    ["a video job's message", async (text) => jobMessageOf({ id: "j", status: "failed", message: text }) + jobMessageOf({ id: "j", status: "running", progress: { message: text } })],
    [
      "the phone automation's run log and queue",
      async (text) => {
        const document = {
          templates: [],
          queue: [{ id: "q-1", status: "failed", templateId: "t", updatedAt: "", result: text }],
          logs: [{ id: "l-1", status: "failed", deviceName: "phone", templateTitle: "t", failureReason: text }],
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
        await waitFor(() => expect(copyText).toHaveBeenCalled());
        return `${document.body.textContent ?? ""} ${vi.mocked(copyText).mock.calls.map(([value]) => String(value)).join(" ")}`;
      },
    ],
  ])("%s", async (_surface, shown) => {
    const visible = await shown(OUTSIDE);
    expect(visible).toContain("10.0.0.1");
    for (const secret of SECRETS) expect(visible).not.toContain(secret);
  });

  it("clips before the rule: a secret cut at the clip still goes", () => {
    const text = `${"x".repeat(SHOWN_TEXT_LIMIT - 12)} password="abcdefghijklmnop"`;
    expect(shownText(text)).not.toContain("abc");
    expect(shownText("a".repeat(SHOWN_TEXT_LIMIT * 64))).toBe(`${"a".repeat(SHOWN_TEXT_LIMIT)}…`);
  });
});
