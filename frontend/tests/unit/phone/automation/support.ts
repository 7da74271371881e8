// A recording host for the automation parts and a phone agent that runs tasks in memory.
import type { AutomationDevice, AutomationHost } from "../../../../pages/phone/automation/host";
import { AUTOMATION_FILE } from "../../../../pages/phone/automation/document";
import { deferred, type Deferred } from "../../support/deferred";
import { fakeBridge, type Route } from "../../support/fakeBridge";

export { deferred, type Deferred };

export interface Line {
  tone: string;
  title: string;
  detail?: string;
}

export function device(id: string, configured = true): AutomationDevice {
  return { id, name: `Phone ${id}`, baseUrl: configured ? `http://127.0.0.1:${9000 + id.length}` : "", token: configured ? "tok" : "" };
}

export interface PhoneCall {
  device: string;
  path: string;
  method: string;
  body: unknown;
  timeoutMs: number;
}

interface FakeTask {
  id: string;
  device: string;
  status: string;
  events: unknown[];
  answer?: string;
}

/**
 * Tasks on fake phones. A submitted task stays "running" until the test finishes or fails it;
 * `holdSubmit` keeps submissions waiting; `cancelFails` makes cancels fail.
 */
export class FakePhones {
  readonly calls: PhoneCall[] = [];
  readonly tasks = new Map<string, FakeTask>();
  private counter = 0;
  holdSubmit: Deferred<void> | null = null;
  cancelFails = false;
  /** Overrides the reply of a submission. */
  submitReply: ((taskId: string) => unknown) | null = null;

  async call(target: AutomationDevice, path: string, method: string, body: unknown, timeoutMs: number): Promise<unknown> {
    this.calls.push({ device: target.id, path, method, body, timeoutMs });
    if (path === "/api/kova/agent/tasks" && method === "POST") {
      const id = `task-${++this.counter}`;
      if (this.holdSubmit) await this.holdSubmit.promise;
      this.tasks.set(id, { id, device: target.id, status: "running", events: [] });
      return this.submitReply ? this.submitReply(id) : { taskId: id, status: "running" };
    }
    const match = /^\/api\/kova\/agent\/tasks\/([^/]+)(\/cancel)?$/.exec(path);
    const task = match ? this.tasks.get(decodeURIComponent(match[1])) : undefined;
    if (!task) throw new Error("task_not_found");
    if (match?.[2]) {
      if (this.cancelFails) throw new Error("cancel refused");
      task.status = "cancelled";
    }
    return { taskId: task.id, status: task.status, events: [...task.events], result: { answer: task.answer } };
  }

  submissions(): PhoneCall[] {
    return this.calls.filter((call) => call.path === "/api/kova/agent/tasks");
  }

  cancels(): PhoneCall[] {
    return this.calls.filter((call) => call.path.endsWith("/cancel"));
  }

  polls(): PhoneCall[] {
    return this.calls.filter((call) => call.method === "GET");
  }

  taskOf(deviceId: string): FakeTask | undefined {
    return [...this.tasks.values()].find((task) => task.device === deviceId);
  }

  running(): FakeTask[] {
    return [...this.tasks.values()].filter((task) => task.status === "running");
  }
}

export class RecordingHost implements AutomationHost {
  readonly log: Line[] = [];
  readonly toasts: Line[] = [];
  readonly failures: { title: string; error: string }[] = [];

  constructor(private readonly phones: FakePhones = new FakePhones()) {}

  callPhone(target: AutomationDevice, path: string, method: "GET" | "POST", body: unknown, timeoutMs: number) {
    return this.phones.call(target, path, method, body, timeoutMs);
  }

  appendLog(tone: string, title: string, detail?: string) {
    this.log.push(detail === undefined ? { tone, title } : { tone, title, detail });
  }

  reportFailure(error: unknown, title: string) {
    this.failures.push({ title, error: error instanceof Error ? error.message : String(error) });
  }

  friendlyMessage(text: string) {
    return `friendly: ${text}`;
  }

  toast(tone: string, title: string, detail?: string) {
    this.toasts.push(detail === undefined ? { tone, title } : { tone, title, detail });
  }

  titles(): string[] {
    return this.log.map((line) => line.title);
  }
}

/**
 * The automation file behind the bridge's configuration read and write (the test file mocks the
 * launcher core with fakeShell). `stored` undefined is a missing file, answered with the default;
 * `holdReads` and `holdWrites` keep those calls waiting; `failingWrites` fails that many writes
 * from the next one on; `other` answers further bridge routes.
 */
export class AutomationFile {
  stored: unknown = undefined;
  readFails = false;
  writeFails = false;
  failingWrites = 0;
  holdReads: Deferred<void> | null = null;
  holdWrites: Deferred<void> | null = null;
  /** Each next write lands at once and is answered with the reply given here (not the bridge's success, say). */
  readonly landedAnswers: unknown[] = [];
  readonly writes: any[] = [];
  /** The default each read of the file was sent. */
  readonly readDefaults: unknown[] = [];

  constructor(other: Record<string, Route> = {}) {
    fakeBridge({
      ...other,
      "POST /api/config/read": async (body) => {
        if (body.path !== AUTOMATION_FILE) return { data: body.default };
        this.readDefaults.push(body.default);
        if (this.holdReads) await this.holdReads.promise;
        if (this.readFails) return { error: "read refused" };
        return { data: this.stored === undefined ? body.default : structuredClone(this.stored) };
      },
      "POST /api/config/write": async (body) => {
        this.writes.push(body.data);
        const fails = this.writeFails || this.failingWrites > 0;
        if (this.failingWrites > 0) this.failingWrites -= 1;
        const answer = this.landedAnswers.shift();
        if (answer !== undefined) this.stored = body.data;
        if (this.holdWrites) await this.holdWrites.promise;
        if (answer !== undefined) return answer;
        if (fails) return { error: "bridge down" };
        this.stored = body.data;
        return { success: true };
      },
    });
  }
}
