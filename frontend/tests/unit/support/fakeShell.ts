// A stand-in for the launcher's command interface: tests choose whether the page runs inside
// the shell and answer the commands themselves.
//   vi.mock("../../../native/core", async () => (await import("../support/fakeShell")).fakeCore);
import { vi } from "vitest";

export const fakeShell = {
  inside: true,
  invoke: vi.fn<(command: string, args?: Record<string, unknown>) => Promise<unknown>>(),
};

export const fakeCore = {
  isInsideShell: () => fakeShell.inside,
  invoke: (command: string, args?: Record<string, unknown>) => fakeShell.invoke(command, args),
};
