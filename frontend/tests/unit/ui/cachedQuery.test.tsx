import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { queryCache, useCachedQuery, type CachedQueryOptions } from "../../../ui/cachedQuery";

/** A loader whose calls stay pending until the test settles them. */
function controlledLoader<T>() {
  const calls: { resolve: (value: T) => void; reject: (failure: unknown) => void }[] = [];
  const loader = vi.fn(
    () =>
      new Promise<T>((resolve, reject) => {
        calls.push({ resolve, reject });
      }),
  );
  return { loader, calls };
}

function view<T>(loader: () => Promise<T>, options: CachedQueryOptions, dep: unknown = "settings-1") {
  return renderHook(({ dep: current }) => useCachedQuery(loader, [current], options), { initialProps: { dep } });
}

const settle = (fn: () => void) => act(async () => fn());

let key = 0;
const nextKey = () => `key-${++key}`;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(1_000_000);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("useCachedQuery", () => {
  it("loads on first open and shows the cached data without a load when reopened within the window", async () => {
    const cacheKey = nextKey();
    const { loader, calls } = controlledLoader<string>();
    const first = view(loader, { cacheKey });
    expect(first.result.current).toMatchObject({ data: null, loading: true, error: null });
    await settle(() => calls[0].resolve("v1"));
    expect(first.result.current).toMatchObject({ data: "v1", loading: false });
    first.unmount();

    vi.setSystemTime(1_000_000 + 7999);
    const again = view(loader, { cacheKey });
    expect(again.result.current).toMatchObject({ data: "v1", loading: false, error: null });
    await settle(() => {});
    expect(loader).toHaveBeenCalledTimes(1);
  });

  it("after the window shows the old data at once, quietly loads and replaces it", async () => {
    const cacheKey = nextKey();
    const { loader, calls } = controlledLoader<string>();
    view(loader, { cacheKey }).unmount();
    await settle(() => calls[0].resolve("old"));
    expect(queryCache.get(cacheKey)?.data).toBeUndefined(); // the removed view's load was dropped

    const first = view(loader, { cacheKey });
    await settle(() => calls[1].resolve("old"));
    first.unmount();

    vi.setSystemTime(1_000_000 + 8000);
    const later = view(loader, { cacheKey });
    expect(later.result.current).toMatchObject({ data: "old", loading: false });
    await settle(() => {});
    expect(loader).toHaveBeenCalledTimes(3);
    expect(later.result.current.loading).toBe(false);
    await settle(() => calls[2].resolve("new"));
    expect(later.result.current.data).toBe("new");
    expect(queryCache.get(cacheKey)).toEqual({ data: "new", at: 1_008_000 });
  });

  it("a dependency change within the window loads nothing until the first refresh; afterwards it always loads", async () => {
    const cacheKey = nextKey();
    const { loader, calls } = controlledLoader<string>();
    const page = view(loader, { cacheKey });
    await settle(() => calls[0].resolve("a"));
    page.rerender({ dep: "settings-2" });
    await settle(() => {});
    expect(loader).toHaveBeenCalledTimes(1);

    await settle(() => page.result.current.refresh());
    expect(loader).toHaveBeenCalledTimes(2);
    expect(page.result.current.loading).toBe(false); // an entry exists: no loading flag
    await settle(() => calls[1].resolve("b"));
    page.rerender({ dep: "settings-3" });
    await settle(() => {});
    expect(loader).toHaveBeenCalledTimes(3);
  });

  it("drops the result of a load that a refresh superseded", async () => {
    const { loader, calls } = controlledLoader<string>();
    const page = view(loader, { cacheKey: nextKey() });
    const refresh = page.result.current.refresh;
    await settle(() => refresh());
    expect(page.result.current.refresh).toBe(refresh);
    await settle(() => calls[1].resolve("second"));
    await settle(() => calls[0].resolve("first"));
    expect(page.result.current.data).toBe("second");
  });

  it.each([
    [new Error("bridge down"), "bridge down"],
    ["Bridge 未启动", "Bridge 未启动"],
  ])("a failing first load (%j) leaves no data, the message and no cache entry", async (failure, message) => {
    const cacheKey = nextKey();
    const { loader, calls } = controlledLoader<string>();
    const page = view(loader, { cacheKey });
    await settle(() => calls[0].reject(failure));
    expect(page.result.current).toMatchObject({ data: null, error: message, loading: false });
    expect(queryCache.has(cacheKey)).toBe(false);
  });

  it("a failed reload keeps the last data and the cache entry", async () => {
    const cacheKey = nextKey();
    const { loader, calls } = controlledLoader<string>();
    const page = view(loader, { cacheKey });
    await settle(() => calls[0].resolve("good"));
    await settle(() => page.result.current.refresh());
    await settle(() => calls[1].reject(new Error("late failure")));
    expect(page.result.current).toMatchObject({ data: "good", error: "late failure", loading: false });
    expect(queryCache.get(cacheKey)?.data).toBe("good");
  });

  it("without a key raises the loading flag on every load, refresh included, and caches nothing", async () => {
    const { loader, calls } = controlledLoader<string>();
    const size = queryCache.size;
    const page = view(loader, {});
    await settle(() => calls[0].resolve("x"));
    await settle(() => page.result.current.refresh());
    expect(page.result.current).toMatchObject({ data: "x", loading: true });
    await settle(() => calls[1].resolve("y"));
    expect(page.result.current).toMatchObject({ data: "y", loading: false });
    page.rerender({ dep: "settings-2" });
    expect(loader).toHaveBeenCalledTimes(3);
    expect(queryCache.size).toBe(size);
  });

  it("honours a longer freshness window", async () => {
    const cacheKey = nextKey();
    const { loader, calls } = controlledLoader<string>();
    view(loader, { cacheKey, ttlMs: 300_000 }).unmount();
    const page = view(loader, { cacheKey, ttlMs: 300_000 });
    await settle(() => calls[1].resolve("t"));
    page.unmount();
    vi.setSystemTime(1_000_000 + 299_999);
    view(loader, { cacheKey, ttlMs: 300_000 });
    await settle(() => {});
    expect(loader).toHaveBeenCalledTimes(2);
  });
});
