// Control sequences in text from outside: a helper's colour codes, a terminal's titles and links, and
// stray control characters. They leave a text before anything reads it, so that nothing written between
// a name and its value hides a secret from the secrets rule. The development bridge's bridge.py keeps a
// copy of this step that removes the same characters; both read a text once, from left to right.

const ESC = 0x1b;
const BEL = 0x07;
const LINE_FEED = 0x0a;
const BACKSLASH = 0x5c;
/** The 8-bit forms of the introducers and of the string terminator. */
const CSI_8BIT = 0x9b;
const STRING_TERMINATOR = 0x9c;
/** What opens a control string, after ESC: device control, start of string, OSC, privacy message, application command. */
const STRING_OPENERS = new Set(["P", "X", "]", "^", "_"].map((char) => char.charCodeAt(0)));
const STRING_OPENERS_8BIT = new Set([0x90, 0x98, 0x9d, 0x9e, 0x9f]);

/**
 * Any control but tab, line feed, vertical tab, form feed and carriage return, which read as blanks; and a
 * colour code's ESC written escaped, as JSON and program literals write it ("\\u001b[", "\\x1b[").
 */
const ANY_CONTROL = /[\u0000-\u0008\u000e-\u001f\u007f-\u009f]|\\(?:u001[bB]|x1[bB])\[/g;
const ESCAPED_ESC = ["\\u001b[", "\\u001B[", "\\x1b[", "\\x1B["];

function between(code: number, low: number, high: number): boolean {
  return code >= low && code <= high;
}

/** Where a control sequence's parameters and intermediates end, past its final character when it has one. */
function sequenceEnd(text: string, from: number): number {
  let at = from;
  while (at < text.length && between(text.charCodeAt(at), 0x30, 0x3f)) at += 1;
  while (at < text.length && between(text.charCodeAt(at), 0x20, 0x2f)) at += 1;
  return at < text.length && between(text.charCodeAt(at), 0x40, 0x7e) ? at + 1 : at;
}

/**
 * Where a control string ends: past BEL or the string terminator; at an ESC that starts the next sequence
 * (past it when it is the terminator ESC \); at the line's end when it is never closed.
 */
function stringEnd(text: string, from: number): number {
  for (let at = from; at < text.length; at += 1) {
    const code = text.charCodeAt(at);
    if (code === BEL || code === STRING_TERMINATOR) return at + 1;
    if (code === ESC) return text.charCodeAt(at + 1) === BACKSLASH ? at + 2 : at;
    if (code === LINE_FEED) return at;
  }
  return text.length;
}

/** Where the control that starts at `at` ends. */
function controlEnd(text: string, at: number): number {
  const code = text.charCodeAt(at);
  if (code === CSI_8BIT) return sequenceEnd(text, at + 1);
  if (STRING_OPENERS_8BIT.has(code)) return stringEnd(text, at + 1);
  if (code !== ESC || at + 1 >= text.length) return at + 1;
  const next = text.charCodeAt(at + 1);
  if (next === 0x5b) return sequenceEnd(text, at + 2);
  if (STRING_OPENERS.has(next)) return stringEnd(text, at + 2);
  // Any other escape: intermediates, then one final character.
  let end = at + 1;
  while (end < text.length && between(text.charCodeAt(end), 0x20, 0x2f)) end += 1;
  return end < text.length && between(text.charCodeAt(end), 0x30, 0x7e) ? end + 1 : end;
}

/** Where the colour code after an escaped ESC at `at` ("\\u001b[", "\\x1b[") starts its parameters, or -1. */
function escapedSequenceStart(text: string, at: number): number {
  for (const escape of ESCAPED_ESC) if (text.startsWith(escape, at)) return at + escape.length;
  return -1;
}

/** The text without its control sequences and control characters (tabs, line and page breaks stay). */
export function withoutControls(text: string): string {
  ANY_CONTROL.lastIndex = 0;
  if (!ANY_CONTROL.test(text)) return text;
  let kept = "";
  let start = 0;
  let at = 0;
  while (at < text.length) {
    const code = text.charCodeAt(at);
    let begin = at;
    let end = -1;
    if (code <= 0x08 || between(code, 0x0e, 0x1f) || between(code, 0x7f, 0x9f)) {
      end = controlEnd(text, at);
    } else if (code === BACKSLASH) {
      const parameters = escapedSequenceStart(text, at);
      if (parameters >= 0) {
        // An escaped ESC goes with the backslashes that escape it.
        while (begin > start && text.charCodeAt(begin - 1) === BACKSLASH) begin -= 1;
        end = sequenceEnd(text, parameters);
      }
    }
    if (end < 0) {
      at += 1;
      continue;
    }
    kept += text.slice(start, begin);
    start = end;
    at = end;
  }
  return kept + text.slice(start);
}
