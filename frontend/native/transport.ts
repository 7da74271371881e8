// The road between the page and the launcher's shell.
// Commands go through the shell's script message handler "vantorix" and are answered with a
// JSON envelope; the shell sends events and channel messages to the page as a
// "vantorix:message" DOM event on the window. A long channel message comes in "part" messages
// of its JSON text, the last one marked, that are joined here. Nothing here is a global: the
// page imports it.

export type ShellMessage =
  | { kind: "event"; event: string; payload: unknown }
  | { kind: "channel"; id: number; message: unknown }
  | { kind: "part"; id: number; text: string; last: boolean };

type Envelope = { ok: true; value: unknown } | { ok: false; error: string };
// A reply too large for the handler's answer: the envelope is fetched once from this path of
// the application's own scheme.
type KeptReply = { reply: string };

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

type EventCallback = (event: { event: string; id: number; payload: unknown }) => void;

const eventHandlers = new Map<string, Map<number, EventCallback>>();
const channels = new Map<number, (message: unknown) => void>();
const partsSoFar = new Map<number, string>();
let nextId = firstId();
let receiving = false;

// Ids start at a random point in every document: a message the launcher sent to a channel of
// the document before this one (while this one was already loading) then names no channel here.
function firstId(): number {
  const words = new Uint32Array(2);
  globalThis.crypto.getRandomValues(words);
  // below 2 ** 52, so that counting up stays within the integers a number holds exactly
  return (words[0] % 2 ** 20) * 2 ** 32 + words[1] + 1;
}

/** The shell's message handler: present only inside the launcher's window (the marker). */
export function shellHandler(): MessageHandler | undefined {
  if (typeof window === "undefined") return undefined;
  const w = window as unknown as { webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> } };
  return w.webkit?.messageHandlers?.vantorix;
}

function onShellMessage(event: Event) {
  const message = (event as CustomEvent<ShellMessage>).detail;
  if (!message || typeof message !== "object") return;
  if (message.kind === "event") {
    for (const [id, handler] of [...(eventHandlers.get(message.event) ?? [])]) {
      handler({ event: message.event, id, payload: message.payload });
    }
  } else if (message.kind === "channel") {
    channels.get(message.id)?.(message.message);
  } else if (message.kind === "part") {
    if (!channels.has(message.id)) return; // not a channel of this document, or closed
    const text = (partsSoFar.get(message.id) ?? "") + message.text;
    if (!message.last) {
      partsSoFar.set(message.id, text);
      return;
    }
    partsSoFar.delete(message.id);
    let whole: unknown;
    try {
      whole = JSON.parse(text);
    } catch {
      return; // the first parts went to an earlier document
    }
    channels.get(message.id)?.(whole);
  }
}

function ensureReceiving() {
  if (receiving || typeof window === "undefined") return;
  window.addEventListener("vantorix:message", onShellMessage);
  receiving = true;
}

// The command ran and answered; should its kept reply be lost on the way (a failed fetch, or a
// reply no longer kept, where the scheme answers with the page), the failure says so as text,
// so that nobody takes the command for one that never arrived and sends it again.
async function fetchKeptReply(command: string, path: string): Promise<Envelope> {
  try {
    const response = await fetch(path);
    if (!response.ok) throw `status ${response.status}`;
    return (await response.json()) as Envelope;
  } catch (cause) {
    throw `command ${command} answered, but its reply could not be read: ${String(cause)}`;
  }
}

export async function sendCommand(command: string, args: Record<string, unknown>): Promise<unknown> {
  const handler = shellHandler();
  if (!handler) throw `command ${command} not available outside the launcher`;
  ensureReceiving();
  // Sent as JSON text: the launcher reads the arguments in the order the page wrote them.
  const reply = await handler.postMessage(JSON.stringify({ cmd: command, args }));
  let envelope = (typeof reply === "string" ? JSON.parse(reply) : reply) as Envelope | KeptReply;
  if ("reply" in envelope) envelope = await fetchKeptReply(command, envelope.reply);
  if (envelope.ok) return envelope.value;
  throw envelope.error;
}

/** A channel for messages that belong to one call (a spawned helper's output). */
export function openChannel(onMessage: (message: unknown) => void): { id: number; close: () => void } {
  ensureReceiving();
  const id = nextId++;
  channels.set(id, onMessage);
  return {
    id,
    close: () => {
      channels.delete(id);
      partsSoFar.delete(id);
    },
  };
}

export async function addEventListener(event: string, handler: EventCallback): Promise<() => void> {
  ensureReceiving();
  const id = nextId++;
  let handlers = eventHandlers.get(event);
  if (!handlers) eventHandlers.set(event, (handlers = new Map()));
  // Registered before the shell is told, so events kept for the page reach this handler.
  handlers.set(id, handler);
  const forget = () => {
    const current = eventHandlers.get(event);
    current?.delete(id);
    if (current && current.size === 0) eventHandlers.delete(event);
  };
  try {
    await sendCommand("plugin:event|listen", { event, handler: id });
  } catch (error) {
    forget();
    throw error;
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    forget();
    sendCommand("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
  };
}
