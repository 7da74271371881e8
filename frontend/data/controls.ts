// Control sequences in text from outside: a helper's colour codes, a terminal's titles and links, and
// stray control characters. They leave a text before anything reads it, so that nothing written between
// a name and its value hides a secret from the secrets rule (the development bridge's bridge.py keeps a
// copy of this step, written step for step like this one).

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

/** The text without its control sequences and control characters (tabs, line and page breaks stay). */
export function withoutControls(text: string): string {
  ANY_CONTROL.lastIndex = 0;
  let found = ANY_CONTROL.exec(text);
  if (!found) return text;
  const kept: string[] = [];
  let start = 0;
  while (found) {
    let at = found.index;
    let end: number;
    if (found[0].length === 1) {
      end = controlEnd(text, at);
    } else {
      // An escaped ESC goes with the backslashes that escape it.
      while (at > start && text.charCodeAt(at - 1) === BACKSLASH) at -= 1;
      end = sequenceEnd(text, found.index + found[0].length);
    }
    kept.push(text.slice(start, at));
    start = end;
    ANY_CONTROL.lastIndex = end;
    found = ANY_CONTROL.exec(text);
  }
  kept.push(text.slice(start));
  return kept.join("");
}
