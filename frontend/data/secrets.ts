// What counts as a secret, by a member's name and by a text's shape: one rule for the raw views of
// the configuration documents, every text from outside that the pages show or copy, and the diagnostics
// export of the development bridge (its bridge.py keeps a copy of this rule, written step for step like
// this one; one table of cases, tests/fixtures/secret_cases.json, holds the two to one another).
//
// Every step scans the text once from left to right and never goes back over what it has passed, so the
// rule takes time linear in the text's length whatever the text holds. The patterns it uses match only
// runs of one class of characters at a fixed place, and only ASCII classes, so that both copies read a
// text alike whatever its script.
import { isRecord } from "./records";

const BLANK = "***";

/** Words that make a name a secret's when they end it (a copy's number or written form may follow). */
const SECRET_WORDS = new Set([
  "key", "keys", "token", "tokens", "secret", "secrets", "password", "passwords", "passwd", "pass", "pwd", "passphrase",
  "passcode", "authorization", "auth", "credential", "credentials", "cookie", "cookies", "sk", "sig", "signature", "bearer",
  "jsessionid", "apikey", "accesskey", "secretkey", "privatekey", "accesstoken", "authtoken", "refreshtoken", "apitoken",
  "clientsecret", "appsecret",
]);
/** Words that may follow a secret's word at the end of its name: the written form of the same value. */
const FORM_WORDS = new Set(["value", "val", "str", "string", "text", "raw", "b64", "base64", "encoded", "hex"]);
/** Words before "key" that make it a table's or a keyboard's key. */
const KEY_KINDS = new Set(["primary", "foreign", "public", "unique", "sort", "partition", "composite", "duplicate", "hot"]);
/** Words before "token(s)" that make them a count of a model's tokens. */
const TOKEN_COUNTS = new Set(["max", "min", "remaining", "total", "used", "prompt", "completion", "input", "output", "num", "reasoning", "cached"]);
/** Names that are a secret's only as a whole (an OAuth profile's `access` and `refresh` tokens). */
const SECRET_NAMES = new Set(["access", "refresh"]);
/** Chinese names end with their main word. */
const WIDE_SECRET_ENDINGS = ["密码", "密钥", "令牌"];
/** Secrets whose value may hold blanks and ";": it runs to the end of the line. */
const PASSWORD_WORDS = new Set(["password", "passwords", "passwd", "pass", "pwd", "passphrase", "passcode", "密码"]);
/** The words an authorization value starts with, before its credentials. */
const AUTH_SCHEMES = new Set(["basic", "digest", "bearer", "token", "negotiate"]);

const WIDE = "\\u3400-\\u4dbf\\u4e00-\\u9fff\\uf900-\\ufaff";
const NAME_WORDS = new RegExp(`[${WIDE}]+|[A-Za-z0-9]+`, "g");
const WIDE_CHAR = new RegExp(`^[${WIDE}]`);
const HINTS = /secret|key|tok|pass|pwd|auth|cred|cookie|sk|sig|bearer|jsession|access|refresh|value|密码|密钥|令牌/i;

/** A name's words: Chinese runs whole, the rest split at case changes, digits and anything but letters and digits. */
export function nameWords(name: string): string[] {
  const words: string[] = [];
  for (const [run] of name.matchAll(NAME_WORDS)) {
    if (WIDE_CHAR.test(run)) {
      words.push(run);
      continue;
    }
    const spaced = run
      .replace(/([a-z])([A-Z])/g, "$1 $2")
      .replace(/([A-Z])([A-Z][a-z])/g, "$1 $2")
      .replace(/([A-Za-z])([0-9])/g, "$1 $2")
      .replace(/([0-9])([A-Za-z])/g, "$1 $2");
    words.push(...spaced.toLowerCase().split(" "));
  }
  return words;
}

type SecretKind = "" | "secret" | "password" | "cookie";

/** What a name's value is, judged by its last word and the one before it (`before`: the words written before the name). */
function secretKind(name: string, before: readonly string[] = []): SecretKind {
  if (!HINTS.test(name)) return "";
  if (SECRET_NAMES.has(name.toLowerCase())) return "secret";
  const words = [...before, ...nameWords(name)];
  let end = words.length;
  while (end > 0 && (FORM_WORDS.has(words[end - 1]) || /^[0-9]+$/.test(words[end - 1]))) end -= 1;
  if (end === 0) return "";
  const head = words[end - 1];
  const previous = end >= 2 ? words[end - 2] : "";
  if (WIDE_CHAR.test(head)) {
    const ending = WIDE_SECRET_ENDINGS.find((word) => head.endsWith(word));
    return ending === undefined ? "" : PASSWORD_WORDS.has(ending) ? "password" : "secret";
  }
  if (!SECRET_WORDS.has(head)) return "";
  if ((head === "key" || head === "keys") && KEY_KINDS.has(previous)) return "";
  if ((head === "token" || head === "tokens") && TOKEN_COUNTS.has(previous)) return "";
  if (PASSWORD_WORDS.has(head)) return "password";
  return head === "cookie" || head === "cookies" ? "cookie" : "secret";
}

export function isSecretName(name: string): boolean {
  return secretKind(name) !== "";
}

// ---------------------------------------------------------------------------------------------------
// Private key blocks: everything between the block's first line and its last, or the text's end.

const BLOCK_BEGIN = "-----BEGIN ";
const BLOCK_END = "-----END ";

/** A stretch [start, end) of a text. */
type Span = readonly [number, number];

/** The text with each span [start, end), in order and apart, replaced by the blank. */
function blankSpans(text: string, spans: Iterable<Span>): string {
  let result = "";
  let copied = 0;
  for (const [start, end] of spans) {
    result += text.slice(copied, start) + BLANK;
    copied = end;
  }
  return result + text.slice(copied);
}

function* privateKeySpans(text: string): Generator<Span> {
  let at = 0;
  for (;;) {
    const begin = text.indexOf(BLOCK_BEGIN, at);
    if (begin < 0) return;
    const labelStart = begin + BLOCK_BEGIN.length;
    const labelEnd = text.indexOf("-----", labelStart);
    if (labelEnd < 0) return;
    at = labelEnd;
    if (labelEnd - labelStart > 64 || !text.slice(labelStart, labelEnd).endsWith("PRIVATE KEY")) continue;
    const bodyStart = labelEnd + 5;
    const end = text.indexOf(BLOCK_END, bodyStart);
    if (end < 0) {
      yield [bodyStart, text.length];
      return;
    }
    yield [bodyStart, end];
    at = end + BLOCK_END.length;
  }
}

// ---------------------------------------------------------------------------------------------------
// A password in an address: scheme "://" user ":" password "@". The address's authority runs to a blank,
// "/", "?", a quote or a backslash; the password to its last "@", and it may hold "#" and "'" unencoded.

const AUTHORITY = /[^ \t\n\r\f\v/?"\\<>`]*/y;
const SCHEME_CHAR = /[A-Za-z0-9+.-]/;

function runEnd(pattern: RegExp, text: string, at: number): number {
  pattern.lastIndex = at;
  return pattern.test(text) ? pattern.lastIndex : at;
}

function* addressPasswordSpans(text: string): Generator<Span> {
  let at = 0;
  for (;;) {
    const mark = text.indexOf("://", at);
    if (mark < 0) return;
    const start = mark + 3;
    const stop = runEnd(AUTHORITY, text, start);
    at = stop > start ? stop : start;
    if (mark === 0 || !SCHEME_CHAR.test(text[mark - 1])) continue;
    const authority = text.slice(start, stop);
    const atSign = authority.lastIndexOf("@");
    const colon = authority.indexOf(":");
    if (atSign < 0 || colon < 0 || colon > atSign) continue;
    const password = authority.slice(colon + 1, atSign);
    if (password === "" || password === BLANK) continue;
    yield [start + colon + 1, start + atSign];
  }
}

// ---------------------------------------------------------------------------------------------------
// Provider keys wherever they stand ("Incorrect API key provided: sk-…", an address's user "ghp_…@").

const PROVIDER_KEY_START = /(?<![A-Za-z0-9_-])(?:sk-|gh[pousr]_|github_pat_)/g;
const PROVIDER_KEY_BODY = /[A-Za-z0-9_*-]*/y;
const PROVIDER_KEY_MIN_BODY = 12;
/** Provider keys this long keep their last four characters in the raw views. */
const HINTED_KEY_LENGTH = 24;

/**
 * The spans judge gives for the matches of starts, from left to right; the search goes on after a span,
 * or after a match that gives none.
 */
function* judgedSpans(text: string, starts: RegExp, judge: (text: string, match: RegExpExecArray) => Span | null): Generator<Span> {
  const search = new RegExp(starts.source, starts.flags.includes("g") ? starts.flags : `${starts.flags}g`);
  for (let match = search.exec(text); match; match = search.exec(text)) {
    const span = judge(text, match);
    if (span) {
      yield span;
      search.lastIndex = span[1];
    }
  }
}

function providerKey(text: string, start: RegExpExecArray): Span | null {
  const bodyStart = start.index + start[0].length;
  const end = runEnd(PROVIDER_KEY_BODY, text, bodyStart);
  return end - bodyStart >= PROVIDER_KEY_MIN_BODY ? [start.index, end] : null;
}

/** True when the whole text is a provider key. */
function isProviderKey(text: string): boolean {
  const start = new RegExp(PROVIDER_KEY_START.source, "y");
  if (!start.test(text)) return false;
  return runEnd(PROVIDER_KEY_BODY, text, start.lastIndex) === text.length && text.length - start.lastIndex >= PROVIDER_KEY_MIN_BODY;
}

// ---------------------------------------------------------------------------------------------------
// A bearer credential wherever it stands; "the bearer of this note" holds none: a credential has eight
// characters or more, or one that is no letter.

const BEARER = /(?<![A-Za-z0-9_])bearer(?![A-Za-z0-9_])/gi;
const BEARER_CREDENTIAL = /[ \t\n\r\f\v]+([A-Za-z0-9._~+/-]+=*)/y;

function bearerCredential(text: string, word: RegExpExecArray): Span | null {
  BEARER_CREDENTIAL.lastIndex = word.index + word[0].length;
  const credential = BEARER_CREDENTIAL.exec(text);
  if (!credential) return null;
  const value = credential[1];
  if (value.length < 8 && /^[A-Za-z]*$/.test(value)) return null;
  const end = BEARER_CREDENTIAL.lastIndex;
  return [end - value.length, end];
}

// ---------------------------------------------------------------------------------------------------
// Named values: a name (bare, quoted, or quoted with escaped quotes as in JSON inside a text, at any depth
// of escaping), ":", "：" or "=" (or "%3D" in an encoded query; or blanks after an option's "--name"), and its
// value. An address's scheme is no name. A secret's value goes: a quoted one to its closing quote, an
// authorization to the end of its credentials, a cookie header with its further pairs, a password to the
// end of its line, any other to the end of its word. The value of a list entry `"name": "<secret name>"`
// that follows it is a secret's too.

const ASCII_NAME = /[A-Za-z0-9_.-]+/y;
const WIDE_NAME = new RegExp(`[${WIDE}]+`, "y");
const BLANKS = /[ \t\n\r\f\v]*/y;
const BACKSLASHES = /\\*/y;
const LETTERS_BEFORE = /[A-Za-z]+$/;
const WORD_VALUE = /(?:[^ \t\n\r\f\v"',;&{}[\]()<>\\%\uff0c\uff1b\u3001\u3002]|%(?!26))*/y;
const OPTION_VALUE = /[^ \t\n\r\f\v]*/y;
const PASSWORD_VALUE = /(?:[^\r\n"'`&,{}[\]()<>\\%\uff0c\uff1b\u3001\u3002]|%(?!26))*/y;
const COOKIE_PAIRS = /(?:;[ \t\n\r\f\v]*[^ \t\n\r\f\v"',;&{}[\]()<>\\=]+=[^ \t\n\r\f\v"',;&{}[\]()<>\\]*)*/y;
const PERCENT_HEX = /^[0-9A-Fa-f]{2}/;
const ESCAPE_LETTERS = "nrtbf";

function isNameChar(code: number): boolean {
  return (
    (code >= 0x61 && code <= 0x7a) ||
    (code >= 0x41 && code <= 0x5a) ||
    (code >= 0x30 && code <= 0x39) ||
    code === 0x5f ||
    code === 0x2e ||
    code === 0x2d ||
    (code >= 0x3400 && code <= 0x4dbf) ||
    (code >= 0x4e00 && code <= 0x9fff) ||
    (code >= 0xf900 && code <= 0xfaff)
  );
}

function nameEnd(text: string, at: number): number {
  const code = text.charCodeAt(at);
  if (code < 0x80) return runEnd(ASCII_NAME, text, at);
  return runEnd(WIDE_NAME, text, at);
}

/** The end of a quote that opens at `at` (backslashes, then a quote), or -1. */
function quoteEnd(text: string, at: number): number {
  const quote = runEnd(BACKSLASHES, text, at);
  return text[quote] === '"' || text[quote] === "'" ? quote + 1 : -1;
}

/**
 * Where the quoted text that opened with `escapes` backslashes before its quote closes (the index of its
 * closing backslashes), or -1. A quote closes it when the backslashes before it are the opening's count
 * plus a whole number of the escaped backslashes of that depth.
 */
function closingQuote(text: string, from: number, quote: string, escapes: number): number {
  let at = from;
  for (;;) {
    const found = text.indexOf(quote, at);
    if (found < 0) return -1;
    let run = 0;
    while (found - run - 1 >= from && text.charCodeAt(found - run - 1) === 0x5c) run += 1;
    if (run >= escapes && (run - escapes) % (2 * (escapes + 1)) === 0) return found - escapes;
    at = found + 1;
  }
}

/** The end of the blanks at `at` (most names and values have none after them). */
function blanksEnd(text: string, at: number): number {
  const code = text.charCodeAt(at);
  return code === 0x20 || (code >= 0x09 && code <= 0x0d) ? runEnd(BLANKS, text, at) : at;
}

/** The end of the separator after a name that ends at `at`, or -1. */
function separatorEnd(text: string, at: number, option: boolean): number {
  const mark = blanksEnd(text, at);
  const sign = text[mark];
  if (sign === "=" || sign === "\uff1a" || (sign === ":" && !text.startsWith("//", mark + 1))) return blanksEnd(text, mark + 1);
  if (mark === at && sign === "%" && text.slice(mark + 1, mark + 3).toUpperCase() === "3D") return mark + 3;
  if (option && mark > at && mark < text.length && sign !== "-") return mark;
  return -1;
}

function withoutNamedValues(text: string): string {
  const n = text.length;
  const kinds = new Map<string, SecretKind>();
  let result = "";
  let copied = 0;
  let listedSecret = false;
  let at = 0;

  const blank = (from: number, to: number) => {
    if (to <= from || text.slice(from, to) === BLANK) return;
    result += text.slice(copied, from) + BLANK;
    copied = to;
  };

  /** Judges a name and blanks its value (`sign`: where its ":" or "=" stands); gives where the scan goes on. */
  const namedValue = (name: string, before: string[], sign: number, valueStart: number, option: boolean): number => {
    let kind: SecretKind = "";
    if (HINTS.test(name)) {
      const key = `${before.join(" ")} ${name}`;
      kind = kinds.get(key) ?? secretKind(name, before);
      kinds.set(key, kind);
    }
    const listed = listedSecret && name.toLowerCase() === "value";
    listedSecret = false;
    if (kind === "" && !listed) {
      if (name.length === 4 && name.toLowerCase() === "name") {
        const open = quoteEnd(text, valueStart);
        if (open >= 0) {
          const end = nameEnd(text, open);
          listedSecret = end > open && text.startsWith(text.slice(valueStart, open), end) && isSecretName(text.slice(open, end));
        }
      }
      return valueStart;
    }
    const open = quoteEnd(text, valueStart);
    if (open >= 0) {
      const escapes = open - valueStart - 1;
      const close = closingQuote(text, open, text[open - 1], escapes);
      if (close < 0) {
        blank(open, n);
        return n;
      }
      blank(open, close);
      return close + escapes + 1;
    }
    if (option) {
      const end = runEnd(OPTION_VALUE, text, valueStart);
      blank(valueStart, end);
      return end;
    }
    if (kind === "password") {
      let end = runEnd(PASSWORD_VALUE, text, valueStart);
      while (end > valueStart && /[ \t\f\v]/.test(text[end - 1])) end -= 1;
      blank(valueStart, end);
      return end;
    }
    let end = runEnd(WORD_VALUE, text, valueStart);
    if (AUTH_SCHEMES.has(text.slice(valueStart, end).toLowerCase())) {
      const credentials = blanksEnd(text, end);
      const credentialsEnd = runEnd(WORD_VALUE, text, credentials);
      if (credentials > end && credentialsEnd > credentials) end = credentialsEnd;
    }
    if (kind === "cookie" && text[sign] === ":") end = runEnd(COOKIE_PAIRS, text, end);
    blank(valueStart, end);
    return end;
  };

  while (at < n) {
    const code = text.charCodeAt(at);
    if (code === 0x5c || code === 0x22 || code === 0x27) {
      // A quoted name: the same quote (escaped alike) on both sides of it.
      const open = quoteEnd(text, at);
      if (open < 0) {
        // Backslashes before no quote: an escape, whose letter ("\\n" before a name) is no part of a name.
        at = runEnd(BACKSLASHES, text, at);
        if (at < n && ESCAPE_LETTERS.includes(text[at])) at += 1;
        continue;
      }
      const end = open < n && isNameChar(text.charCodeAt(open)) ? nameEnd(text, open) : open;
      const quote = text.slice(at, open);
      if (end > open && text.startsWith(quote, end)) {
        const valueStart = separatorEnd(text, end + quote.length, false);
        if (valueStart >= 0) {
          at = namedValue(text.slice(open, end), [], blanksEnd(text, end + quote.length), valueStart, false);
          continue;
        }
      }
      at = open;
      continue;
    }
    if (!isNameChar(code)) {
      at += 1;
      continue;
    }
    const start = at;
    const end = nameEnd(text, at);
    let name = text.slice(start, end);
    // A name in an encoded query ("%3Ftoken%3D…") starts after the escape's two digits.
    if (start > 0 && text[start - 1] === "%" && PERCENT_HEX.test(name)) name = name.slice(2);
    const option = name.startsWith("--");
    const valueStart = separatorEnd(text, end, option);
    if (valueStart < 0 || name === "") {
      at = end;
      continue;
    }
    if (!listedSecret && !HINTS.test(name) && (name.length !== 4 || name.toLowerCase() !== "name")) {
      at = valueStart;
      continue;
    }
    // A bare name is judged with the word written before it ("duplicate key: id", "API key: …").
    const before: string[] = [];
    if (!option && start >= 2 && text[start - 1] === " " && HINTS.test(name)) {
      const word = LETTERS_BEFORE.exec(text.slice(Math.max(0, start - 33), start - 1));
      if (word) before.push(...nameWords(word[0]));
    }
    at = namedValue(name, before, blanksEnd(text, end), valueStart, option);
  }
  return result + text.slice(copied);
}

/**
 * The text with every secret its shape gives away blanked: private key blocks, address passwords,
 * provider keys, bearer credentials and the values of secret names.
 */
export function withoutSecrets(text: string): string {
  let blanked = text;
  const passes = [
    privateKeySpans,
    addressPasswordSpans,
    (text: string) => judgedSpans(text, PROVIDER_KEY_START, providerKey),
    (text: string) => judgedSpans(text, BEARER, bearerCredential),
  ];
  for (const spans of passes) {
    blanked = blankSpans(blanked, spans(blanked));
  }
  return withoutNamedValues(blanked);
}

/** How the raw views show a secret-named value: a long provider key keeps its last four characters, any other goes whole. */
export function hintedBlank(value: string): string {
  return value.length >= HINTED_KEY_LENGTH && isProviderKey(value) ? "*".repeat(value.length - 4) + value.slice(-4) : BLANK;
}

/**
 * The document with every non-empty text and every number below a secret-named member (lists and records
 * of them too, and the `value` of a `{"name": "<secret name>", "value": …}` entry) given as `blank` makes
 * it, and every other text without the secrets its shape gives away.
 */
export function redactedDocument(value: unknown, blank: (text: string) => string, secret = false): unknown {
  if (Array.isArray(value)) return value.map((entry) => redactedDocument(entry, blank, secret));
  if (isRecord(value)) {
    const listed = typeof value.name === "string" && isSecretName(value.name);
    const result: Record<string, unknown> = {};
    for (const [key, member] of Object.entries(value)) {
      result[key] = redactedDocument(member, blank, secret || isSecretName(key) || (listed && key === "value"));
    }
    return result;
  }
  if (typeof value === "number") return secret ? blank(String(value)) : value;
  if (typeof value !== "string" || value === "") return value;
  return secret ? blank(value) : withoutSecrets(value);
}
