import { afterEach, describe, expect, it, vi } from "vitest";
import { OAUTH_SIGN_IN_URL, probeSignInHost } from "../../../pages/settings/proxyProbe";

afterEach(() => {
  vi.useRealTimers();
});

/** A fetch that never answers on its own and fails when its signal aborts. */
const silentFetch = vi.fn(
  (_url: RequestInfo | URL, init?: RequestInit) =>
    new Promise<Response>((_resolve, reject) => init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")))),
);

describe("proxy probe", () => {
  it("reports reachable when the HEAD request settles, even with an opaque answer", async () => {
    const fetcher = vi.fn(async () => new Response(null, { status: 200 }));
    expect(await probeSignInHost(fetcher)).toBe("reachable");
    expect(fetcher).toHaveBeenCalledWith(OAUTH_SIGN_IN_URL, expect.objectContaining({ method: "HEAD", mode: "no-cors" }));
  });

  it("reports unreachable when the request fails", async () => {
    expect(await probeSignInHost(vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))))).toBe("unreachable");
  });

  it("gives up after 5 s", async () => {
    vi.useFakeTimers();
    const outcome = probeSignInHost(silentFetch);
    await vi.advanceTimersByTimeAsync(4999);
    expect(silentFetch.mock.calls[0][1]?.signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe("unreachable");
  });
});
