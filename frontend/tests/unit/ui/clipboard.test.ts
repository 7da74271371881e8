import { afterEach, describe, expect, it, vi } from "vitest";
import { copyText } from "../../../ui/clipboard";

describe("copyText", () => {
  afterEach(() => {
    Reflect.deleteProperty(navigator, "clipboard");
    Reflect.deleteProperty(document, "execCommand");
  });

  function setClipboard(writeText: (text: string) => Promise<void>) {
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
  }
  function setExecCommand(impl: (command: string) => boolean) {
    Object.defineProperty(document, "execCommand", { value: vi.fn(impl), configurable: true });
  }

  it("writes through the clipboard interface", async () => {
    const writeText = vi.fn(async () => {});
    setClipboard(writeText);
    await expect(copyText(42)).resolves.toBe(true);
    expect(writeText).toHaveBeenCalledWith("42");
  });

  it("falls back to the copy command with a hidden text area that is removed again", async () => {
    setClipboard(async () => {
      throw new Error("denied");
    });
    let copiedValue = "";
    setExecCommand((command) => {
      copiedValue = (document.activeElement as HTMLTextAreaElement).value;
      return command === "copy";
    });
    await expect(copyText("diag")).resolves.toBe(true);
    expect(copiedValue).toBe("diag");
    expect(document.querySelector("textarea")).toBeNull();
  });

  it.each([
    ["the command refuses", () => false],
    [
      "the command throws",
      () => {
        throw new Error("no");
      },
    ],
  ])("resolves false when %s and leaves no text area behind", async (_name, impl) => {
    setExecCommand(impl);
    await expect(copyText("the whole diagnostic")).resolves.toBe(false);
    expect(document.querySelector("textarea")).toBeNull();
  });
});
