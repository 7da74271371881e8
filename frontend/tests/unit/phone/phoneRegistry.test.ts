// Writes of one registry file: one in flight, then only the latest document.
import { describe, expect, it, vi } from "vitest";
import { writeConfigFile } from "../../../data/bridgeApi";
import { defaultSettings } from "../../../data/store";
import { writeRegistryFile } from "../../../pages/phone/registryFiles";

vi.mock("../../../data/bridgeApi", async (original) => ({ ...(await original<object>()), writeConfigFile: vi.fn() }));

describe("registry file writes", () => {
  it("send one write at a time and skip documents that a later one replaced", async () => {
    const landed: unknown[] = [];
    const pending: (() => void)[] = [];
    vi.mocked(writeConfigFile).mockImplementation(
      (_settings, _path, data) =>
        new Promise((resolve) => {
          pending.push(() => {
            landed.push(data);
            resolve({ data: {}, source: "live" });
          });
        }),
    );
    const settings = { ...defaultSettings };
    const outcomes = [1, 2, 3].map((n) => writeRegistryFile(settings, "f.json", { n }));
    await Promise.resolve();
    expect(pending).toHaveLength(1);
    pending[0]();
    await vi.waitFor(() => expect(pending).toHaveLength(2));
    pending[1]();
    await Promise.all(outcomes);
    expect(landed).toEqual([{ n: 1 }, { n: 3 }]);
  });

  it("fail every caller whose document the failed write carried, and go on with the next", async () => {
    let count = 0;
    vi.mocked(writeConfigFile).mockImplementation(async () => {
      count += 1;
      if (count === 1) throw new Error("[500] disk full");
      return { data: {}, source: "live" };
    });
    const settings = { ...defaultSettings };
    const first = writeRegistryFile(settings, "g.json", { n: 1 });
    const second = writeRegistryFile(settings, "g.json", { n: 2 });
    await expect(first).rejects.toThrow("disk full");
    await expect(second).resolves.toBeUndefined();
  });
});
