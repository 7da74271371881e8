// Whether this machine reaches the model provider's OAuth sign-in host without a proxy. The page's
// content-security policy admits this one HTTPS origin for the probe; an opaque answer is enough.
export const OAUTH_SIGN_IN_HOST = "auth.openai.com";
export const OAUTH_SIGN_IN_URL = `https://${OAUTH_SIGN_IN_HOST}/`;
export const PROBE_LIMIT_MS = 5000;

export type ProxyProbe = "idle" | "checking" | "reachable" | "unreachable";

/** "reachable" when the HEAD request settles, "unreachable" when it fails or runs past the limit. */
export async function probeSignInHost(fetcher: typeof fetch = fetch): Promise<ProxyProbe> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PROBE_LIMIT_MS);
  try {
    await fetcher(OAUTH_SIGN_IN_URL, { method: "HEAD", mode: "no-cors", cache: "no-store", signal: controller.signal });
    return "reachable";
  } catch {
    return "unreachable";
  } finally {
    clearTimeout(timer);
  }
}
