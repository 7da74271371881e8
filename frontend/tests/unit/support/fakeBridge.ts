// A bridge behind the launcher's relay for page tests: routes answer by method and path, every
// call is recorded with its parsed body, and a route may fail with the bridge's error text.
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { appStore, defaultSettings } from "../../../data/store";
import { queryCache } from "../../../ui/cachedQuery";
import { fakeShell } from "./fakeShell";

export interface BridgeCall {
  method: string;
  path: string;
  body: any;
}

export type Route = (body: any) => unknown;

/** Installs the routes ("POST /api/x") and answers other launcher commands from `commands`. */
export function fakeBridge(routes: Record<string, Route>, commands: Record<string, (args: any) => unknown> = {}) {
  const calls: BridgeCall[] = [];
  fakeShell.invoke.mockImplementation(async (command, args) => {
    if (command !== "proxy_request") {
      const handler = commands[command];
      if (!handler) throw `command ${command} not found`;
      return handler(args);
    }
    const method = String(args?.method);
    const path = String(args?.path);
    const body = typeof args?.body === "string" ? JSON.parse(args.body) : null;
    calls.push({ method, path, body });
    const route = routes[`${method} ${path}`];
    if (!route) throw "[404] not_found";
    return JSON.stringify(await route(body));
  });
  return calls;
}

/**
 * The frame of a page test: fake timers, the page inside the shell, no cached query, fresh
 * settings and no toasts before each test; rendered views removed after it.
 */
export function usePageTestFrame() {
  beforeEach(() => {
    vi.useFakeTimers();
    fakeShell.inside = true;
    fakeShell.invoke.mockReset();
    queryCache.clear();
    appStore.setState({ settings: { ...defaultSettings }, toasts: [] });
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });
}

/** The toasts pushed so far, as "tone title detail". */
export const toastLines = () =>
  appStore.getState().toasts.map((toast) => `${toast.tone} ${toast.title} ${toast.detail ?? ""}`.trim());
