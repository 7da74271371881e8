// The entry page's inline theme script, run as the page runs it before the first paint.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";

const html = readFileSync(resolve(__dirname, "../../../index.html"), "utf8");

function themeScript(): string {
  const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  expect(inline).toHaveLength(1);
  return inline[0];
}

function runWithStorage(getItem: (key: string) => string | null) {
  const root = document.documentElement;
  root.removeAttribute("data-theme-mode");
  root.removeAttribute("style");
  vi.spyOn(window, "localStorage", "get").mockReturnValue({ getItem } as unknown as Storage);
  new Function(themeScript())();
  return root;
}

describe("entry page", () => {
  afterEach(() => vi.restoreAllMocks());

  it("declares the language, the root element and the entry module", () => {
    expect(html).toContain('<html lang="zh-CN">');
    expect(html).toContain('<meta charset="UTF-8" />');
    expect(html).toContain("<title>Kova - AI Creative Console</title>");
    expect(html).toContain('<div id="root"></div>');
    // No page icon: the web view never asks for one, so none is embedded.
    expect(html).not.toContain('rel="icon"');
    expect(html).toMatch(/<script type="module" src="[^"]+main\.tsx"><\/script>/);
    expect(html.indexOf("<script>")).toBeLessThan(html.indexOf('<script type="module"'));
  });

  it.each([
    ["light", "light", "rgb(243, 244, 246)"],
    ["dark", "dark", "rgb(5, 5, 16)"],
    [null, "dark", "rgb(5, 5, 16)"],
    ["Light", "dark", "rgb(5, 5, 16)"],
    [" light", "dark", "rgb(5, 5, 16)"],
  ])("stored mode %j gives %s", (stored, mode, background) => {
    const getItem = vi.fn(() => stored);
    const root = runWithStorage(getItem);
    expect(getItem).toHaveBeenCalledWith("kova_theme_mode");
    expect(root.dataset.themeMode).toBe(mode);
    expect(root.style.background).toBe(background);
    expect(root.style.colorScheme).toBe(mode);
  });

  it("falls back to light and sets nothing else when storage throws", () => {
    const root = runWithStorage(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(root.dataset.themeMode).toBe("light");
    expect(root.getAttribute("style")).toBeNull();
  });
});
