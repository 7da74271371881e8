import { render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { fakeShell } from "../support/fakeShell";
import { fakeCommands } from "../support/fakeCommands";

vi.mock("../../../native/core", async () => (await import("../support/fakeShell")).fakeCore);
vi.mock("../../../native/shell", async () => (await import("../support/fakeCommands")).fakeShellModule);

import { BindingDialog } from "../../../pages/integrations/BindingDialog";
import { BindingRunner } from "../../../data/helperRuns";
import { defaultSettings } from "../../../data/store";

beforeEach(() => {
  fakeShell.inside = true;
  fakeShell.invoke.mockReset();
  fakeCommands.reset();
  fakeShell.invoke.mockImplementation(async (command, args) => {
    if (command === "proxy_request" && args?.path === "/api/system/info") return JSON.stringify({ base_path: "/opt/pkg" });
    throw `unexpected ${command}`;
  });
});

describe("the binding dialog's QR code", () => {
  it("says the code could not be drawn for an address too long for one, instead of waiting for good", async () => {
    const runner = new BindingRunner({ settings: () => ({ ...defaultSettings, transportMode: "live" }), pushToast: () => undefined });
    await runner.start("feishu");
    fakeCommands.last("bot-plugin-login-feishu").out(`login: https://accounts.feishu.cn/x?code=${"q".repeat(4000)}\n`);
    const { rerender } = render(<BindingDialog state={runner.state} runner={runner} />);
    expect(screen.getByText("正在生成二维码...")).toBeTruthy();
    runner.subscribe((state) => rerender(<BindingDialog state={state} runner={runner} />));
    await waitFor(() => expect(screen.getByText("二维码生成失败")).toBeTruthy());
    expect(screen.queryByText("正在生成二维码...")).toBeNull();
  });
});
