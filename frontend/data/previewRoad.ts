// The preview road of the bridge transport. The preview backend is not part of this build yet,
// so every call in preview mode reports that the preview is not available.
export async function mockBridgeRequest(_path: string, _method = "GET", _body?: unknown): Promise<unknown> {
  throw new Error("preview_unavailable");
}
