// The shell plug-in as the page uses it: run an allowed helper command line and wait for
// its result, or spawn it and receive its output line by line; end a spawned child; open an
// address in the user's default program.
import { invoke } from "./core";
import { openChannel } from "./transport";

export interface SpawnOptions {
  cwd?: string;
  env?: Record<string, string>;
  encoding?: string;
}

export interface ChildProcess {
  code: number | null;
  signal: number | null;
  stdout: string;
  stderr: string;
}

export interface TerminatedPayload {
  code: number | null;
  signal: number | null;
}

type ChannelMessage =
  | { event: "Stdout"; payload: string }
  | { event: "Stderr"; payload: string }
  | { event: "Terminated"; payload: TerminatedPayload }
  | { event: "Error"; payload: string };

type Listener<A extends unknown[]> = (...args: A) => void;

class Emitter<Events extends Record<string, unknown[]>> {
  private listeners: { [K in keyof Events]?: Listener<Events[K]>[] } = {};

  on<K extends keyof Events>(event: K, listener: Listener<Events[K]>): this {
    (this.listeners[event] ??= []).push(listener);
    return this;
  }

  off<K extends keyof Events>(event: K, listener: Listener<Events[K]>): this {
    this.listeners[event] = (this.listeners[event] ?? []).filter((l) => l !== listener);
    return this;
  }

  emit<K extends keyof Events>(event: K, ...args: Events[K]): void {
    for (const listener of [...(this.listeners[event] ?? [])]) listener(...args);
  }
}

/** A spawned helper: its process id; `kill` ends it (with its process group). */
export class Child {
  constructor(readonly pid: number) {}

  kill(): Promise<void> {
    return invoke<void>("plugin:shell|kill", { pid: this.pid });
  }
}

/** An allowed helper command line, by the name the launcher lists and its exact arguments. */
export class Command extends Emitter<{ close: [TerminatedPayload]; error: [string] }> {
  readonly stdout = new Emitter<{ data: [string] }>();
  readonly stderr = new Emitter<{ data: [string] }>();

  private constructor(
    readonly program: string,
    readonly args: string[],
    readonly options: SpawnOptions,
  ) {
    super();
  }

  static create(program: string, args: string | string[] = [], options: SpawnOptions = {}): Command {
    return new Command(program, typeof args === "string" ? [args] : args, options);
  }

  /** Starts the helper; output arrives as lines (each with its line feed), then `close`. */
  async spawn(): Promise<Child> {
    const channel = openChannel((raw) => {
      const message = raw as ChannelMessage;
      switch (message.event) {
        case "Stdout":
          this.stdout.emit("data", message.payload);
          break;
        case "Stderr":
          this.stderr.emit("data", message.payload);
          break;
        case "Terminated":
          channel.close();
          this.emit("close", message.payload);
          break;
        case "Error":
          this.emit("error", message.payload);
          break;
      }
    });
    try {
      const pid = await invoke<number>("plugin:shell|spawn", {
        program: this.program,
        args: this.args,
        options: this.options,
        onEvent: channel.id,
      });
      return new Child(pid);
    } catch (error) {
      channel.close();
      throw error;
    }
  }

  /** Runs the helper to its end. */
  execute(): Promise<ChildProcess> {
    return invoke<ChildProcess>("plugin:shell|execute", {
      program: this.program,
      args: this.args,
      options: this.options,
    });
  }
}

/** Opens a web, mail or telephone address in the user's default program. */
export function open(path: string): Promise<void> {
  return invoke<void>("plugin:shell|open", { path });
}
