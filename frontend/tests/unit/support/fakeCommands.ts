// A stand-in for the shell plug-in's commands: tests decide per command name whether a spawn or
// an execute starts, and drive the output, end and error records of the started ones.
//   vi.mock("../../../native/shell", async () => (await import("../support/fakeCommands")).fakeShellModule);
import { vi } from "vitest";

type Handler = (...args: any[]) => void;

class Channel {
  private handlers = new Map<string, Handler[]>();
  on(event: string, handler: Handler) {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), handler]);
    return this;
  }
  emit(event: string, ...args: unknown[]) {
    for (const handler of this.handlers.get(event) ?? []) handler(...args);
  }
}

export class FakeCommand extends Channel {
  readonly stdout = new Channel();
  readonly stderr = new Channel();
  pid = 0;
  constructor(
    readonly program: string,
    readonly args: string[],
    readonly options: Record<string, unknown>,
  ) {
    super();
  }

  static create(program: string, args: string[] = [], options: Record<string, unknown> = {}) {
    const command = new FakeCommand(program, args, options);
    fakeCommands.created.push(command);
    return command;
  }

  async spawn() {
    const failure = fakeCommands.refuse.get(this.program);
    if (failure !== undefined) throw failure;
    this.pid = fakeCommands.nextPid++;
    if (fakeCommands.spawnGate) await fakeCommands.spawnGate;
    const kill = vi.fn(async () => {
      if (fakeCommands.killFailure) throw fakeCommands.killFailure;
      fakeCommands.killed.push(this.pid);
    });
    return { pid: this.pid, kill };
  }

  async execute() {
    const failure = fakeCommands.refuse.get(this.program);
    if (failure !== undefined) throw failure;
    return fakeCommands.executeResult;
  }

  /** Output and end records, as the shell delivers them. */
  out(piece: string) {
    this.stdout.emit("data", piece);
  }
  err(piece: string) {
    this.stderr.emit("data", piece);
  }
  end(code: number | null, signal: number | null = null) {
    this.emit("close", { code, signal });
  }
  fail(text: string) {
    this.emit("error", text);
  }
}

export const fakeCommands = {
  created: [] as FakeCommand[],
  refuse: new Map<string, string>(),
  killed: [] as number[],
  killFailure: null as string | null,
  nextPid: 100,
  /** While set, spawns answer only when it settles. */
  spawnGate: null as Promise<void> | null,
  executeResult: { code: 0, signal: null, stdout: "", stderr: "" } as {
    code: number | null;
    signal: number | null;
    stdout: string;
    stderr: string;
  },
  reset() {
    this.created = [];
    this.refuse = new Map();
    this.killed = [];
    this.killFailure = null;
    this.nextPid = 100;
    this.spawnGate = null;
    this.executeResult = { code: 0, signal: null, stdout: "", stderr: "" };
  },
  /** The started command of that name (the last one). */
  last(program?: string): FakeCommand {
    const list = program ? this.created.filter((command) => command.program === program) : this.created;
    const command = list[list.length - 1];
    if (!command) throw new Error(`no command ${program ?? ""} was created`);
    return command;
  },
};

export const fakeShellModule = { Command: FakeCommand };
