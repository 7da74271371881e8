import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { fakeShell } from "../support/fakeShell";
import { fakeBridge, toastLines, usePageTestFrame } from "../support/fakeBridge";

vi.mock("../../../native/core", async () => (await import("../support/fakeShell")).fakeCore);

import { SkillsPage, SKILL_ZIP_LIMIT_BYTES } from "../../../pages/skills/SkillsPage";
import { runtimeLabel, skillDisplay, skillMatches } from "../../../pages/skills/skillDisplay";
import { openExternalUrl } from "../../../pages/skills/openExternalUrl";

const skill = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  name: id,
  description: "",
  category: "general",
  runtime: "node",
  icon: "SK",
  enabled: true,
  writable: true,
  hasReadme: true,
  path: `/opt/VantorixFiles/skills/${id}`,
  ...extra,
});

function listing(sites: { name: string; url: string }[] = [{ name: "官方库", url: "https://skills.example/" }]) {
  return {
    skills: [skill("image-tools", { runtime: "python" }), skill("builtin-search", { writable: false, hasReadme: false })],
    directories: [{ key: "local", label: "本地 Skills", path: "/opt/VantorixFiles/skills", writable: true }],
    sites,
    statePath: "/opt/VantorixFiles/data/.vantorix/skills-state.json",
  };
}

const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
const toasts = toastLines;

usePageTestFrame();

describe("skill display", () => {
  it.each([
    [{ id: "@larksuite/vantorix-lark", name: "x", description: "" }, "飞书 / Lark 机器人"],
    [{ id: "other", name: "@tencent-weixin/vantorix-weixin", description: "" }, "微信机器人"],
    [{ id: "a", name: "@acme/vantorix-image-tools", description: "" }, "image tools"],
    [{ id: "a", name: "@acme/Vantorix_image_tools", description: "" }, "image tools"],
    [{ id: "a", name: "@acme/vantorix", description: "" }, "@acme/vantorix"],
    [{ id: "plain-id", name: "", description: "" }, "plain id"],
    [{ id: "a", name: "my-vantorix-kit", description: "" }, "my kit"],
  ])("names %j %j", (input, name) => {
    expect(skillDisplay(input).name).toBe(name);
  });

  it("describes by the trimmed description, or points to the README when blank", () => {
    expect(skillDisplay({ id: "a", name: "a", description: "  写图  " }).description).toBe("写图");
    expect(skillDisplay({ id: "a", name: "a", description: "   " }).description).toBe("暂无中文说明，可点「说明」查看。");
  });

  it.each([
    ["python", "Python 插件"],
    ["builtin", "内置"],
    ["wasm", "wasm"],
  ])("labels the runtime %s as %s", (runtime, label) => {
    expect(runtimeLabel(runtime)).toBe(label);
  });

  it("searches name, description, category and runtime without trimming the search", () => {
    const entry = { name: "Image", description: "pictures", category: "media", runtime: "python" };
    expect(skillMatches(entry, "PYTHON")).toBe(true);
    expect(skillMatches(entry, "media python")).toBe(true);
    expect(skillMatches(entry, " image")).toBe(false);
    expect(skillMatches(entry, "")).toBe(true);
  });
});

describe("opening a skill site", () => {
  it("inside the shell a refused address stays refused: no window opens", async () => {
    const opened = vi.spyOn(window, "open").mockReturnValue(null);
    fakeShell.invoke.mockRejectedValue("address not allowed");
    await expect(openExternalUrl("https://skills.example/")).rejects.toBe("address not allowed");
    expect(opened).not.toHaveBeenCalled();
  });

  it("outside the shell opens only web addresses, without a handle back", async () => {
    fakeShell.inside = false;
    const opened = vi.spyOn(window, "open").mockReturnValue(null);
    await openExternalUrl("https://skills.example/");
    expect(opened).toHaveBeenCalledWith("https://skills.example/", "_blank", "noopener,noreferrer");
    await expect(openExternalUrl("file:///etc/passwd")).rejects.toThrow();
    await expect(openExternalUrl("javascript:alert(1)")).rejects.toThrow();
    expect(opened).toHaveBeenCalledTimes(1);
  });
});

describe("skills page", () => {
  it("lists the skills with their actions; a read-only skill has no remove, one without README no 说明", async () => {
    fakeBridge({ "GET /api/skills/list": () => listing() });
    render(<SkillsPage />);
    expect(screen.getByText("正在读取 Skills...")).toBeTruthy();
    await flush();
    const rows = Array.from(document.querySelectorAll<HTMLElement>("[data-skill-id]"));
    const buttons = (row: HTMLElement) => within(row).getAllByRole("button").map((button) => button.textContent);
    expect(rows).toHaveLength(2);
    expect(rows[0].textContent).toContain("image tools");
    expect(buttons(rows[0])).toEqual(["停用", "说明", "移除"]);
    expect(buttons(rows[1])).toEqual(["停用"]);
    expect(screen.getByText("…/VantorixFiles/data/.vantorix/skills-state.json")).toBeTruthy();

    fireEvent.change(screen.getByPlaceholderText("搜索 Skill、运行时或分类"), { target: { value: "PYTHON" } });
    expect(document.querySelectorAll("[data-skill-id]")).toHaveLength(1);
  });

  it("shows the bridge's failure", async () => {
    fakeBridge({ "GET /api/skills/list": () => ({ error: "skills_folder_unreadable" }) });
    render(<SkillsPage />);
    await flush();
    expect(screen.getByText("Skills 读取失败")).toBeTruthy();
    expect(screen.getByText("skills_folder_unreadable")).toBeTruthy();
  });

  it.each([
    ["one site opens it", 1, true],
    ["no site scrolls to the sites panel", 0, false],
    ["two sites scroll to the sites panel", 2, false],
  ])("从官方库安装: %s", async (_name, count, opens) => {
    const sites = Array.from({ length: count }, (_, i) => ({ name: `站点 ${i}`, url: `https://skills${i}.example/` }));
    const opened: string[] = [];
    fakeBridge({ "GET /api/skills/list": () => listing(sites) }, { "plugin:shell|open": (args) => opened.push(args.path) });
    const scrolled = vi.fn();
    Element.prototype.scrollIntoView = scrolled;
    render(<SkillsPage />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "从官方库安装" }));
    await flush();
    expect(opened).toEqual(opens ? ["https://skills0.example/"] : []);
    expect(scrolled).toHaveBeenCalledTimes(opens ? 0 : 1);
  });

  it("toasts an open that the shell refuses", async () => {
    fakeBridge({ "GET /api/skills/list": () => listing() }, { "plugin:shell|open": () => Promise.reject("address not allowed") });
    render(<SkillsPage />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "打开" }));
    await flush();
    expect(toasts()).toEqual(["danger 打开失败 address not allowed"]);
  });

  it("removes only after confirmation", async () => {
    const calls = fakeBridge({
      "GET /api/skills/list": () => listing(),
      "POST /api/skills/uninstall": () => ({ success: true }),
    });
    render(<SkillsPage />);
    await flush();
    const removeButton = () => screen.getAllByRole("button", { name: "移除" })[0];

    fireEvent.click(removeButton());
    expect(screen.getByRole("dialog").textContent).toContain("…/VantorixFiles/skills/image-tools");
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    await flush();
    expect(calls.filter((call) => call.path === "/api/skills/uninstall")).toEqual([]);

    fireEvent.click(removeButton());
    const dialogButtons = screen.getAllByRole("button", { name: "移除" });
    fireEvent.click(dialogButtons[dialogButtons.length - 1]);
    await flush();
    expect(calls.filter((call) => call.path === "/api/skills/uninstall").map((call) => call.body)).toEqual([{ id: "image-tools" }]);
    expect(toasts()).toEqual(["warn Skill 已移除 image-tools"]);
    expect(calls.filter((call) => call.path === "/api/skills/list")).toHaveLength(2);
  });

  it("toggles a skill and reports a failed toggle", async () => {
    let fail = false;
    const calls = fakeBridge({
      "GET /api/skills/list": () => listing(),
      "POST /api/skills/enable": () => (fail ? { error: "state_locked" } : { success: true }),
    });
    render(<SkillsPage />);
    await flush();
    fireEvent.click(screen.getAllByRole("button", { name: "停用" })[0]);
    await flush();
    fail = true;
    fireEvent.click(screen.getAllByRole("button", { name: "停用" })[0]);
    await flush();
    expect(calls.filter((call) => call.path === "/api/skills/enable").map((call) => call.body)).toEqual([
      { id: "image-tools", enabled: false },
      { id: "image-tools", enabled: false },
    ]);
    expect(toasts()).toEqual(["warn Skill 已停用 image-tools", "danger 切换失败 state_locked"]);
  });

  it("an action's end leaves the busy marks of the others: a toggle during an upload keeps 安装 ZIP held", async () => {
    let finishUpload = () => {};
    const calls = fakeBridge({
      "GET /api/skills/list": () => listing(),
      "POST /api/skills/enable": () => ({ success: true }),
      "POST /api/skills/install_zip": () => new Promise((resolve) => (finishUpload = () => resolve({ success: true }))),
    });
    render(<SkillsPage />);
    await flush();
    const upload = () => screen.getByRole("button", { name: "安装 ZIP" }) as HTMLButtonElement;
    fireEvent.change(screen.getByTestId("skill-zip-input"), { target: { files: [new File(["PK"], "tools.zip")] } });
    await vi.waitFor(async () => {
      await flush();
      expect(calls.some((call) => call.path === "/api/skills/install_zip")).toBe(true);
    });
    expect(upload().disabled).toBe(true);
    fireEvent.click(screen.getAllByRole("button", { name: "停用" })[0]);
    await flush();
    expect(toasts()).toEqual(["warn Skill 已停用 image-tools"]);
    expect(upload().disabled).toBe(true);
    await act(async () => finishUpload());
    await flush();
    expect(upload().disabled).toBe(false);
  });

  it("keeps the busy marks of the upload and of a skill whose id is \"upload\" apart", async () => {
    let finishToggle = () => {};
    let finishUpload = () => {};
    const calls = fakeBridge({
      "GET /api/skills/list": () => ({ ...listing(), skills: [skill("upload", { hasReadme: false })] }),
      "POST /api/skills/enable": () => new Promise((resolve) => (finishToggle = () => resolve({ success: true }))),
      "POST /api/skills/install_zip": () => new Promise((resolve) => (finishUpload = () => resolve({ success: true }))),
    });
    render(<SkillsPage />);
    await flush();
    const upload = () => screen.getByRole("button", { name: "安装 ZIP" }) as HTMLButtonElement;
    const toggle = () => screen.getByRole("button", { name: "停用" }) as HTMLButtonElement;
    fireEvent.click(toggle());
    await flush();
    expect([toggle().disabled, upload().disabled]).toEqual([true, false]);
    await act(async () => finishToggle());
    await flush();
    fireEvent.change(screen.getByTestId("skill-zip-input"), { target: { files: [new File(["PK"], "tools.zip")] } });
    await vi.waitFor(async () => {
      await flush();
      expect(calls.some((call) => call.path === "/api/skills/install_zip")).toBe(true);
    });
    expect([toggle().disabled, upload().disabled]).toEqual([false, true]);
    await act(async () => finishUpload());
    await flush();
  });

  it("shows the README as text", async () => {
    fakeBridge({
      "GET /api/skills/list": () => listing(),
      "POST /api/skills/readme": () => ({ path: "/x/README.md", content: "<b>not markup</b>" }),
    });
    render(<SkillsPage />);
    await flush();
    fireEvent.click(screen.getAllByRole("button", { name: "说明" })[0]);
    await flush();
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("<b>not markup</b>");
    expect(dialog.querySelector("b")).toBeNull();
  });

  it("installs a ZIP as a data URL and refuses one above the size limit before reading it", async () => {
    const calls = fakeBridge({
      "GET /api/skills/list": () => listing(),
      "POST /api/skills/install_zip": () => ({ success: true }),
    });
    render(<SkillsPage />);
    await flush();
    const input = screen.getByTestId("skill-zip-input") as HTMLInputElement;

    const big = new File(["x"], "big.zip", { type: "application/zip" });
    Object.defineProperty(big, "size", { value: SKILL_ZIP_LIMIT_BYTES + 1 });
    const read = vi.spyOn(FileReader.prototype, "readAsDataURL");
    fireEvent.change(input, { target: { files: [big] } });
    await flush();
    expect(read).not.toHaveBeenCalled();
    expect(toasts()[0]).toMatch(/^danger 安装失败 ZIP 超过 64.0 MB 上限/);

    read.mockRestore();
    fireEvent.change(input, { target: { files: [new File(["PK"], "tools.zip", { type: "application/zip" })] } });
    await vi.waitFor(async () => {
      await flush();
      expect(calls.some((call) => call.path === "/api/skills/install_zip")).toBe(true);
    });
    const install = calls.find((call) => call.path === "/api/skills/install_zip")!;
    expect(install.body).toEqual({ filename: "tools.zip", data: "data:application/zip;base64,UEs=" });
    await flush();
    expect(toasts()[1]).toBe("ok Skill 已安装 tools.zip");
  });
});
