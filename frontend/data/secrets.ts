// What counts as a secret, by a member's name and by a text's shape: one rule for the raw views of
// the configuration documents, every text from outside that the pages show or copy, and the diagnostics
// export of the development bridge (its bridge.py keeps a copy of this rule, written step for step like
// this one; one table of cases, tests/fixtures/secret_cases.json, holds the two to one another).
//
// Every step scans the text once from left to right and never goes back over what it has passed, so the
// rule takes time linear in the text's length whatever the text holds, and nothing in it nests as a run
// grows: runs of characters are read by plain loops, and the few patterns left only find where a word
// such as "bearer" starts. Its classes of characters are ASCII ones (and the Chinese ideographs), so that
// both copies read a text alike whatever its script.
import { withoutControls } from "./controls";
import { isRecord } from "./records";
import SECRET_KINDS from "../../tools/dev-bridge/secret_kinds.json";

/** What a secret becomes: three of one character, which the writing out stores as its code. */
const BLANK_CODE = 0x2a;
const BLANK = String.fromCharCode(BLANK_CODE).repeat(3);
/** Names longer than this are no member's name in a text; a longer member's name is judged by its end. */
const NAME_LIMIT = 128;

/** Words that make a name a secret's when they end it (a copy's number or written form may follow). */
const SECRET_WORDS = new Set([
  "key", "keys", "token", "tokens", "secret", "secrets", "password", "passwords", "passwd", "pass", "pwd", "passphrase",
  "passcode", "authorization", "auth", "credential", "credentials", "cookie", "cookies", "sk", "sig", "signature", "bearer",
  "jsessionid", "apikey", "accesskey", "secretkey", "privatekey", "accesstoken", "authtoken", "refreshtoken", "apitoken",
  "clientsecret", "appsecret", "phpsessid", "sessid", "sessionid", "pw", "requirepass", "masterauth",
]);
/** Words that may follow a secret's word at the end of its name: the written form of the same value. */
const FORM_WORDS = new Set(["value", "val", "str", "string", "text", "raw", "b64", "base64", "encoded", "hex", "data", "base"]);
/** Secret words that also end a name written as one word ("PGPASSWORD", "identitytoken"). */
const SECRET_ENDINGS = ["password", "passwd", "passphrase", "secret", "token", "apikey"];
/** Names that are no secret's though their words say so: the shell's working folders, a tool that writes password files. */
const NOT_SECRET_NAMES = new Set(["PWD", "OLDPWD", "htpasswd"]);
const NOT_SECRET_LENGTHS = new Set([...NOT_SECRET_NAMES].map((name) => name.length));
/** Words before "code(s)" that make it a secret's: a sign-in's spare or one-time codes. */
const CODE_KINDS = new Set(["recovery", "backup", "otp", "totp", "mfa"]);
/** Words before "key" that make it a table's or a keyboard's key. */
const KEY_KINDS = new Set([
  "primary", "foreign", "public", "unique", "sort", "partition", "composite", "duplicate", "hot", "missing", "unknown", "unexpected",
]);
/** Words before "token(s)" that make them a count of a model's tokens. */
const TOKEN_COUNTS = new Set(["max", "min", "remaining", "total", "used", "prompt", "completion", "input", "output", "num", "reasoning", "cached"]);
/** Names that are a secret's only as a whole (an OAuth profile's `access` and `refresh` tokens). */
const SECRET_NAMES = ["access", "refresh"];

/**
 * Whether a name is one of SECRET_NAMES in any case, told without a lower-cased copy of every name of their
 * length. Their letters are ASCII ones with no "k" (which the Kelvin sign lowers to), so ASCII folding is
 * the whole of what lower-casing would do to a name that can match.
 */
function isWholeSecretName(name: string): boolean {
  for (const word of SECRET_NAMES) {
    if (word.length !== name.length) continue;
    let at = 0;
    while (at < word.length) {
      const code = name.charCodeAt(at);
      if (code !== word.charCodeAt(at) && !(code >= 0x41 && code <= 0x5a && (code | 0x20) === word.charCodeAt(at))) break;
      at += 1;
    }
    if (at === word.length) return true;
  }
  return false;
}
/** Chinese names end with their main word (the shared table's, a password's or another secret's). */
const WIDE_PASSWORD_ENDINGS: readonly string[] = SECRET_KINDS.wideNames.password;
const WIDE_SECRET_ENDINGS = [...WIDE_PASSWORD_ENDINGS, ...SECRET_KINDS.wideNames.secret];
/** Secrets whose value may hold blanks and ";": it runs to the end of the line. */
const PASSWORD_WORDS = new Set([
  "password", "passwords", "passwd", "pass", "pwd", "pw", "passphrase", "passcode", "requirepass", "masterauth", ...WIDE_PASSWORD_ENDINGS,
]);
/** The sets above a word is in, found by one look-up. */
const FORM_WORD = 1;
const SECRET_WORD = 2;
const PASSWORD_WORD = 4;
const WORD_SETS = new Map<string, number>();
for (const [words, set] of [[FORM_WORDS, FORM_WORD], [SECRET_WORDS, SECRET_WORD], [PASSWORD_WORDS, PASSWORD_WORD]] as const) {
  for (const word of words) WORD_SETS.set(word, (WORD_SETS.get(word) ?? 0) | set);
}
/** The words an authorization value starts with, before its credentials. */
const AUTH_SCHEMES = new Set(["basic", "digest", "bearer", "token", "negotiate"]);
const SHORTEST_SCHEME = Math.min(...[...AUTH_SCHEMES].map((scheme) => scheme.length));
const LONGEST_SCHEME = Math.max(...[...AUTH_SCHEMES].map((scheme) => scheme.length));

const HINTS = new RegExp(`secret|key|tok|pass|pw|auth|cred|cookie|sk|sig|bearer|sess|access|refresh|value|code|${WIDE_SECRET_ENDINGS.join("|")}`, "i");

/**
 * A name's words from its end, one at a time, then those of the word written before it: a Chinese run, a
 * run of digits, small letters after at most one capital, or capitals not followed by a small letter
 * ("HTTP" of "HTTPServer"), lower-cased. Anything else parts words. Only as many are read as are asked
 * for, so a name costs no more than its last words.
 */
class WordsFromEnd {
  /** Whether the word given last is the name's own (not one written before it). */
  own = true;
  private text: string;
  private at: number;

  constructor(
    name: string,
    private before: string,
  ) {
    this.text = name;
    this.at = name.length;
  }

  /** The next word towards the start, or "" when there is none. */
  next(): string {
    let end = wordEnd(this.text, this.at);
    if (end === 0) {
      this.at = 0;
      if (!this.own || this.before === "") return "";
      this.own = false;
      this.text = this.before;
      end = wordEnd(this.before, this.before.length);
      if (end === 0) return "";
    }
    const text = this.text;
    const last = text.charCodeAt(end - 1);
    // Each class read by a loop of its own: a call through a class given as a value costs more than the test.
    let start = end - 1;
    if (isSmall(last)) {
      while (start > 0 && isSmall(text.charCodeAt(start - 1))) start -= 1;
      if (start > 0 && isCapital(text.charCodeAt(start - 1))) start -= 1;
    } else if (isCapital(last)) {
      while (start > 0 && isCapital(text.charCodeAt(start - 1))) start -= 1;
    } else if (isDigit(last)) {
      while (start > 0 && isDigit(text.charCodeAt(start - 1))) start -= 1;
    } else {
      while (start > 0 && isWide(text.charCodeAt(start - 1))) start -= 1;
    }
    this.at = start;
    return text.slice(start, end).toLowerCase();
  }

  /** The last character of the next word towards the start (which tells its class), or -1 when there is none; nothing is read. */
  nextLast(): number {
    const end = wordEnd(this.text, this.at);
    if (end > 0) return this.text.charCodeAt(end - 1);
    if (!this.own || this.before === "") return -1;
    const before = wordEnd(this.before, this.before.length);
    return before > 0 ? this.before.charCodeAt(before - 1) : -1;
  }
}

/** Where the last word before `at` ends: past the characters that part words. */
function wordEnd(text: string, at: number): number {
  let end = at;
  while (end > 0 && !isWordChar(text.charCodeAt(end - 1))) end -= 1;
  return end;
}

/** A name's words in order: Chinese runs whole, the rest split at case changes, digits and anything but letters and digits. */
export function nameWords(name: string): string[] {
  const words: string[] = [];
  const reader = new WordsFromEnd(name, "");
  for (let word = reader.next(); word !== ""; word = reader.next()) words.push(word);
  return words.reverse();
}

type SecretKind = "" | "secret" | "password" | "cookie";

/** What a name's value is, judged by its last word and the one before it (`before`: the word written before the name). */
function secretKind(whole: string, before = ""): SecretKind {
  // A name is judged by its end, and only by so much of it as a name can hold.
  const name = whole.length > NAME_LIMIT ? whole.slice(-NAME_LIMIT) : whole;
  if (!HINTS.test(name)) return "";
  if (isWholeSecretName(name)) return "secret";
  if (NOT_SECRET_LENGTHS.has(name.length) && NOT_SECRET_NAMES.has(name)) return "";
  const words = new WordsFromEnd(name, before);
  // A word is all digits, all letters or all ideographs: its first character tells which.
  let head = words.next();
  let sets = 0;
  for (; head !== ""; head = words.next()) {
    if (isDigit(head.charCodeAt(0))) continue;
    sets = WORD_SETS.get(head) ?? 0;
    if ((sets & FORM_WORD) === 0) break;
  }
  if (head === "") return "";
  if (isWide(head.charCodeAt(0))) {
    const ending = WIDE_SECRET_ENDINGS.find((word) => head.endsWith(word));
    return ending === undefined ? "" : PASSWORD_WORDS.has(ending) ? "password" : "secret";
  }
  const secretWord = (sets & SECRET_WORD) !== 0;
  if (!secretWord) {
    // A name written as one word that ends in a secret's word ("PGPASSWORD", "identitytoken").
    const ending = SECRET_ENDINGS.find((word) => head.length > word.length && head.endsWith(word));
    if (ending !== undefined && !TOKEN_COUNTS.has(head.slice(0, -ending.length))) return PASSWORD_WORDS.has(ending) ? "password" : "secret";
  }
  // The word before the main one is read only for the main words it can change.
  if (head === "id") return words.next() === "session" ? "secret" : "";
  // A cookie named for the session ("laravel_session"), when a word of the name itself comes before it; "chat session" in prose is none.
  if (head === "session") return words.next() !== "" && words.own ? "secret" : "";
  if (head === "code" || head === "codes") return CODE_KINDS.has(words.next()) ? "secret" : "";
  if (!secretWord) return "";
  if (head === "key" || head === "keys" || head === "token" || head === "tokens") {
    // A word of digits ("a1Token") counts nothing and names no kind of key.
    const previous = words.nextLast();
    if (previous >= 0 && !isDigit(previous) && (head.charCodeAt(0) === 0x6b ? KEY_KINDS : TOKEN_COUNTS).has(words.next())) return "";
  }
  if ((sets & PASSWORD_WORD) !== 0) return "password";
  return head === "cookie" || head === "cookies" ? "cookie" : "secret";
}

export function isSecretName(name: string): boolean {
  return secretKind(name) !== "";
}

// ---------------------------------------------------------------------------------------------------
// Scanning: every run of characters is read by a plain loop over the text, so no step can go back over
// what it has passed, nor nest, whatever the length of the run.

/** A class of characters, told by code. */
type Chars = (code: number) => boolean;

function charsOf(chars: string, also: Chars = () => false): Chars {
  const ascii = new Uint8Array(128);
  const others = new Set<number>();
  for (const char of chars) {
    const code = char.charCodeAt(0);
    if (code < 128) ascii[code] = 1;
    else others.add(code);
  }
  if (others.size === 0) return (code) => (code < 128 ? ascii[code] === 1 : also(code));
  // A few characters past ASCII (the Chinese signs) are told by comparing codes: cheaper than a set.
  if (others.size <= 4) {
    const [a, b = a, c = a, d = a] = others;
    return (code) => (code < 128 ? ascii[code] === 1 : code === a || code === b || code === c || code === d || also(code));
  }
  return (code) => (code < 128 ? ascii[code] === 1 : others.has(code) || also(code));
}

function isWide(code: number): boolean {
  return (code >= 0x3400 && code <= 0x4dbf) || (code >= 0x4e00 && code <= 0x9fff) || (code >= 0xf900 && code <= 0xfaff);
}

const LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const DIGITS = "0123456789";
const BLANK_CHARS = " \t\n\r\f\v";
const isBlankChar = charsOf(BLANK_CHARS);
const isDigit = charsOf(DIGITS);
const isLetter = charsOf(LETTERS);
const isBackslash: Chars = (code) => code === 0x5c;
const isNameChar = charsOf(`${LETTERS}${DIGITS}_.-`, isWide);
const isAsciiNameChar = charsOf(`${LETTERS}${DIGITS}_.-`);
const isSchemeChar = charsOf(`${LETTERS}${DIGITS}+.-`);
const isKeyChar = charsOf(`${LETTERS}${DIGITS}_*-`);
const isBase64UrlChar = charsOf(`${LETTERS}${DIGITS}_-`);
const isCredentialChar = charsOf(`${LETTERS}${DIGITS}._~+/-`);
const isNotBlank: Chars = (code) => !isBlankChar(code);
const endsAuthority = charsOf(`${BLANK_CHARS}/?"\\<>\``);
/** Where an address's authority ends once its password is taken to hold "/". */
const endsLongAuthority = charsOf(`${BLANK_CHARS}?"\\<>\`@`);
const endsWordValue = charsOf(`${BLANK_CHARS}"'\`,;&{}[]()<>\\\uff0c\uff1b\u3001\u3002`);
const endsPasswordValue = charsOf(`\r\n"'\`&,{}[]()<>\\\uff0c\uff1b\u3001\u3002`);
const endsCookieValue = charsOf(`${BLANK_CHARS}"',;&{}[]()<>\\`);
const endsCookieName = charsOf(`${BLANK_CHARS}"',;&{}[]()<>\\=`);
const isLineBlank = charsOf(" \t\f\v");
/** What may follow a name that is judged: blanks, a sign, or "%" of "%3D". */
const isAfterName = charsOf(`${BLANK_CHARS}=:%\uff1a`);
const isHexDigit = charsOf(`${DIGITS}ABCDEFabcdef`);
const isLetterOrDigit = charsOf(`${LETTERS}${DIGITS}`);
const isSmall = charsOf(LETTERS.toLowerCase());
const isCapital = charsOf(LETTERS.toUpperCase());
const isWordChar: Chars = (code) => isLetterOrDigit(code) || isWide(code);

/** The end of the run at `at` of the characters of a class. */
function runEnd(text: string, at: number, inRun: Chars): number {
  let end = at;
  while (end < text.length && inRun(text.charCodeAt(end))) end += 1;
  return end;
}

/** The end of the blanks at `at`: a loop of its own, for a call through a class given as a value costs more than the test. */
function blanksEnd(text: string, at: number): number {
  let end = at;
  while (end < text.length && isBlankChar(text.charCodeAt(end))) end += 1;
  return end;
}

/** The end of a value at `at`: up to a character that ends it, or "%26" (an encoded "&"). */
function valueEnd(text: string, at: number, ends: Chars): number {
  let end = at;
  for (; end < text.length; end += 1) {
    const code = text.charCodeAt(end);
    if (code === 0x25 ? text.startsWith("26", end + 1) : ends(code)) break;
  }
  return end;
}

// ---------------------------------------------------------------------------------------------------
// Private key blocks: everything between the block's first line and its last, or the text's end; in a
// text that opens inside a block, everything before its last line.

const BLOCK_BEGIN = "-----BEGIN ";
const BLOCK_END = "-----END ";
const MARKER_DASHES = "-----";

/** A stretch [start, end) of a text. */
type Span = readonly [number, number];

/** Text between two blanks shorter than this is copied as character codes; a longer one goes as a slice. */
const SHORT_GAP = 64;
/** The codes copied become strings once they are this many. */
const PIECE = 65536;
/**
 * How many codes make one string: few enough that the string is laid out with the engine's small objects
 * (a large one costs the system fresh pages each time), many enough that a text takes few.
 */
const DECODED = 16384;
/** How many codes go through the argument list at once where the decoder cannot take them. */
const CHUNK = 8192;

/** Turns codes into a string, a byte order mark at its start kept (the decoder drops it by default). */
const decoder = typeof TextDecoder === "function" ? new TextDecoder("utf-16le", { ignoreBOM: true }) : null;

/** The buffer of codes, kept from one text to the next: a new one each time costs the system fresh pages. */
let keptCodes: Uint16Array | null = null;

function takeCodes(): Uint16Array {
  const codes = keptCodes ?? new Uint16Array(PIECE + SHORT_GAP + BLANK.length);
  keptCodes = null;
  return codes;
}

/**
 * A text written out with spans of it (given in order and apart) replaced by the blank. A text with a
 * blank every few characters is copied as codes into one buffer of bounded size, made strings a piece at
 * a time, for many short strings cost more than codes copied once.
 */
class BlankedText {
  private readonly parts: string[] = [];
  private codes: Uint16Array | null = null;
  private length = 0;
  private surrogates = false;
  private copied = 0;
  private blanks = 0;

  constructor(private readonly text: string) {}

  blank(from: number, to: number): void {
    const text = this.text;
    this.blanks += 1;
    if (from - this.copied >= SHORT_GAP) {
      this.flush();
      this.parts.push(text.slice(this.copied, from), BLANK);
    } else {
      const codes = (this.codes ??= takeCodes());
      let length = this.length;
      for (let at = this.copied; at < from; at += 1) {
        const code = text.charCodeAt(at);
        if ((code & 0xf800) === 0xd800) this.surrogates = true;
        codes[length++] = code;
      }
      for (let at = 0; at < BLANK.length; at += 1) codes[length++] = BLANK_CODE;
      this.length = length;
      if (length >= PIECE) this.flush();
    }
    this.copied = to;
  }

  /** Where the last span given so far ends, or -1. */
  get lastEnd(): number {
    return this.blanks > 0 ? this.copied : -1;
  }

  /** The text with every span given so far blanked. */
  result(): string {
    if (this.blanks === 0) return this.text;
    this.flush();
    if (this.codes !== null) keptCodes = this.codes;
    this.codes = null;
    this.parts.push(this.text.slice(this.copied));
    return this.parts.join("");
  }

  /**
   * The codes copied so far as strings: through the decoder where they hold no surrogate (it would read a
   * lone one, or half a pair at a string's end, as U+FFFD), else through the argument list.
   */
  private flush(): void {
    const codes = this.codes;
    const length = this.length;
    if (codes === null || length === 0) return;
    if (decoder !== null && !this.surrogates) {
      for (let at = 0; at < length; at += DECODED) this.parts.push(decoder.decode(codes.subarray(at, Math.min(length, at + DECODED))));
    } else {
      for (let at = 0; at < length; at += CHUNK) {
        this.parts.push(String.fromCharCode.apply(null, codes.subarray(at, Math.min(length, at + CHUNK)) as unknown as number[]));
      }
    }
    this.length = 0;
    this.surrogates = false;
  }
}

function blankSpans(text: string, spans: Iterable<Span>): string {
  const blanked = new BlankedText(text);
  for (const [start, end] of spans) blanked.blank(start, end);
  return blanked.result();
}

/** Whether the marker's label [start, end) names a private key ("RSA PRIVATE KEY", "PGP PRIVATE KEY BLOCK"). */
function isPrivateLabel(text: string, start: number, end: number): boolean {
  if (end - start > 64) return false;
  const label = text.slice(start, end);
  return label.endsWith("PRIVATE KEY") || label.endsWith("PRIVATE KEY BLOCK");
}

/** The first private key marker opening with `marker` at or after `from`, as [marker start, label end], or null. */
function privateMarker(text: string, marker: string, from: number): [number, number] | null {
  for (let at = from; ; ) {
    const found = text.indexOf(marker, at);
    if (found < 0) return null;
    const labelStart = found + marker.length;
    const labelEnd = text.indexOf("-----", labelStart);
    if (labelEnd < 0) return null;
    if (isPrivateLabel(text, labelStart, labelEnd)) return [found, labelEnd];
    at = labelEnd;
  }
}

function* privateKeySpans(text: string): Generator<Span> {
  let at = 0;
  // A text that opens inside a block (a log's tail, output kept from its end) names a private key first in
  // the block's last line, with no first line (whole or with its start blanked) before it: all before that
  // last line is the key's body.
  const firstEnd = privateMarker(text, BLOCK_END, 0);
  if (firstEnd !== null && text.indexOf("PRIVATE KEY") > firstEnd[0]) {
    if (firstEnd[0] > 0) yield [0, firstEnd[0]];
    at = firstEnd[0] + BLOCK_END.length;
  }
  for (;;) {
    const begin = privateMarker(text, BLOCK_BEGIN, at);
    if (begin === null) return;
    const bodyStart = begin[1] + 5;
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
// A password in an address: scheme "://" user ":" password "@", the slashes escaped or not ("https:\/\/"
// in JSON). The address's authority runs to a blank, "/", "?", a quote or a backslash; the password to
// its last "@", and it may hold "#" and "'" unencoded. A password may hold "/" or "?" as well: when the
// authority ends at one with a colon but no "@", and what follows the colon is no port, the password
// runs on to the next "@".

/** The end of "//" after an address's scheme at `at` (each slash may be escaped), or -1. */
function slashesEnd(text: string, at: number): number {
  if (text[at] !== "/" && text[at] !== "\\") return -1;
  let end = at;
  for (let slash = 0; slash < 2; slash += 1) {
    end = runEnd(text, end, isBackslash);
    if (text[end] !== "/") return -1;
    end += 1;
  }
  return end;
}

function* addressPasswordSpans(text: string): Generator<Span> {
  let at = 0;
  for (;;) {
    const mark = text.indexOf(":", at);
    if (mark < 0) return;
    at = mark + 1;
    const start = slashesEnd(text, mark + 1);
    if (start < 0) continue;
    const stop = runEnd(text, start, (code) => !endsAuthority(code));
    at = Math.max(start, stop);
    if (mark === 0 || !isSchemeChar(text.charCodeAt(mark - 1))) continue;
    const authority = text.slice(start, stop);
    const colon = authority.indexOf(":");
    if (colon < 0) continue;
    let atSign = authority.lastIndexOf("@");
    if (atSign < 0 && (text[stop] === "/" || text[stop] === "?") && colon > 0 && runEnd(authority, colon + 1, isDigit) < authority.length) {
      const further = runEnd(text, stop + 1, (code) => !endsLongAuthority(code));
      if (text[further] !== "@") {
        at = further;
        continue;
      }
      atSign = further - start;
      at = further + 1;
    }
    if (atSign < colon) continue;
    const password = text.slice(start + colon + 1, start + atSign);
    if (password === "" || password === BLANK) continue;
    yield [start + colon + 1, start + atSign];
  }
}

// ---------------------------------------------------------------------------------------------------
// Keys and tokens wherever they stand, told by their well-known starts ("Incorrect API key provided:
// sk-…", an address's user "ghp_…@", a chat bot's "xoxb-…"; the shared table holds each start with the
// characters of its body and the least length of that), signed web tokens (three base64url parts, the
// first a JSON header, "eyJ") and two chat bots' tokens by their shape: an id in base64, a stamp and a
// signature ("MTA….Gx….…"), or a bot's number, ":" and "AA…".

/** The classes a token's body is read by, as the shared table names them. */
const TOKEN_BODIES = new Map<string, Chars>([
  ["key", isKeyChar],
  ["alnum", isLetterOrDigit],
  ["upper", charsOf(`ABCDEFGHIJKLMNOPQRSTUVWXYZ${DIGITS}`)],
  ["hex", isHexDigit],
  ["dotted", charsOf(`${LETTERS}${DIGITS}_.-`)],
]);
/** Each token start with the class of its body and the body's least length. */
const TOKEN_STARTS = new Map<string, [Chars, number]>(
  (SECRET_KINDS.tokenStarts as [string, string, number][]).map(([start, body, least]) => [start, [TOKEN_BODIES.get(body)!, least]]),
);

/** A pattern for any of the words, their common starts written once (so a search tries one letter, not every word). */
function treePattern(words: readonly string[]): string {
  const branches = new Map<string, string[]>();
  let whole = false;
  for (const word of words) {
    if (word === "") whole = true;
    else branches.set(word[0], [...(branches.get(word[0]) ?? []), word.slice(1)]);
  }
  const parts = [...branches.keys()].sort().map((first) => first.replace(/[.*+?^${}()|[\]\\-]/g, "\\$&") + treePattern(branches.get(first)!));
  if (parts.length === 0) return "";
  const body = parts.length === 1 && !whole ? parts[0] : `(?:${parts.join("|")})`;
  return whole ? `${body}?` : body;
}

const WEB_TOKEN_START = "eyJ";
const BOT_ID_STARTS = "MNO";
const BOT_NUMBER_MARK = ":AA";
const KEY_START = new RegExp(
  `(?<![A-Za-z0-9_-])(?:${treePattern([...TOKEN_STARTS.keys(), WEB_TOKEN_START])}|[${BOT_ID_STARTS}](?=[A-Za-z0-9_-]{23,27}\\.)|[0-9]{6,12}${BOT_NUMBER_MARK})`,
  "g",
);
const WEB_TOKEN_MIN_HEADER = 10;
const BOT_STAMP: Span = [6, 7];
const BOT_SIGNATURE_MIN = 27;
const BOT_NUMBER_SECRET_MIN = 30;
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

function webTokenEnd(text: string, at: number): number {
  const header = runEnd(text, at, isBase64UrlChar);
  if (header - at < WEB_TOKEN_MIN_HEADER || text[header] !== ".") return -1;
  const payload = runEnd(text, header + 1, isBase64UrlChar);
  if (payload === header + 1 || text[payload] !== ".") return -1;
  return runEnd(text, payload + 1, isBase64UrlChar);
}

/** The end of a chat bot's three-part token at `at` (its id was found followed by "."), or -1. */
function botTokenEnd(text: string, at: number): number {
  const id = runEnd(text, at, isBase64UrlChar);
  const stamp = runEnd(text, id + 1, isBase64UrlChar);
  if (stamp - id - 1 < BOT_STAMP[0] || stamp - id - 1 > BOT_STAMP[1] || text[stamp] !== ".") return -1;
  const signature = runEnd(text, stamp + 1, isBase64UrlChar);
  return signature - stamp - 1 >= BOT_SIGNATURE_MIN ? signature : -1;
}

function keyOrToken(text: string, start: RegExpExecArray): Span | null {
  const mark = start[0];
  if (mark === WEB_TOKEN_START) {
    const end = webTokenEnd(text, start.index);
    return end < 0 ? null : [start.index, end];
  }
  if (mark.length === 1) {
    const end = botTokenEnd(text, start.index);
    return end < 0 ? null : [start.index, end];
  }
  const bodyStart = start.index + mark.length;
  const token = TOKEN_STARTS.get(mark);
  if (token === undefined) {
    // A bot's number and ":AA": the rest of its secret is a run of base64url.
    const end = runEnd(text, bodyStart, isBase64UrlChar);
    return end - bodyStart >= BOT_NUMBER_SECRET_MIN ? [start.index, end] : null;
  }
  const [inBody, least] = token;
  let end = runEnd(text, bodyStart, inBody);
  // A sentence's full stop after a dotted token is none of it.
  while (end > bodyStart && text.charCodeAt(end - 1) === 0x2e) end -= 1;
  // A body that goes on in other characters is a name's ("hf_hub_download"), not a key's.
  if (isKeyChar(text.charCodeAt(end))) return null;
  return end - bodyStart >= least ? [start.index, end] : null;
}

/** True when the whole text is a provider key. */
function isProviderKey(text: string): boolean {
  const start = new RegExp(KEY_START.source, "y").exec(text);
  if (!start || !TOKEN_STARTS.has(start[0])) return false;
  const span = keyOrToken(text, start);
  return span !== null && span[1] === text.length;
}

// ---------------------------------------------------------------------------------------------------
// Secrets in an address's path: a chat webhook's "/services/T…/B…/<secret>" or "/webhooks/<id>/<secret>",
// a bot API's "/bot<id>:<secret>", a bot's hook address "/hook/<secret>".

const PATH_SECRET_START = /\/(?:services\/T[A-Z0-9]|webhooks\/[0-9]|bot[0-9]|(?:web)?hook\/)/g;
const PATH_SECRET_MIN = 8;
/** A bot's hook address ("/hook/<secret>") ends in a secret of this length or more that holds a digit. */
const HOOK_SECRET_MIN = 16;
const isUpperOrDigit = charsOf(`ABCDEFGHIJKLMNOPQRSTUVWXYZ${DIGITS}`);

function pathSecret(text: string, start: RegExpExecArray): Span | null {
  const mark = start[0];
  let at = start.index + mark.length;
  if (mark.endsWith("hook/")) {
    const end = runEnd(text, at, isBase64UrlChar);
    const secret = text.slice(at, end);
    return end - at >= HOOK_SECRET_MIN && /[0-9]/.test(secret) ? [at, end] : null;
  }
  if (mark.startsWith("/services/")) {
    at = runEnd(text, at, isUpperOrDigit);
    if (!text.startsWith("/B", at)) return null;
    const team = runEnd(text, at + 2, isUpperOrDigit);
    if (team === at + 2) return null;
    at = team;
  } else {
    at = runEnd(text, at, isDigit);
  }
  if (text[at] !== (mark.startsWith("/bot") ? ":" : "/")) return null;
  const end = runEnd(text, at + 1, isBase64UrlChar);
  return end - (at + 1) >= PATH_SECRET_MIN ? [at + 1, end] : null;
}

// ---------------------------------------------------------------------------------------------------
// A bearer credential wherever it stands; "the bearer of this note" holds none: a credential has eight
// characters or more, or one that is no letter. A challenge's parameter (`Bearer realm="api"`) is none.

const BEARER = /(?<![A-Za-z0-9_])bearer(?![A-Za-z0-9_])/gi;
const BEARER_WORD_MAX = 24;
const isLowerLetter = charsOf("abcdefghijklmnopqrstuvwxyz");

function bearerCredential(text: string, word: RegExpExecArray): Span | null {
  const after = word.index + word[0].length;
  const start = blanksEnd(text, after);
  const body = runEnd(text, start, isCredentialChar);
  if (start === after || body === start) return null;
  const end = runEnd(text, body, (code) => code === 0x3d);
  if (end - start < 8 && runEnd(text, start, isLetter) === end) return null;
  // A word of prose ("Bearer authentication is required").
  if (end - start <= BEARER_WORD_MAX && runEnd(text, start, isLowerLetter) === end && text[end] === " " && end + 1 < text.length && isNotBlank(text.charCodeAt(end + 1))) {
    return null;
  }
  if (end > body && (text[end] === '"' || text[end] === "'")) return null;
  return [start, end];
}

// ---------------------------------------------------------------------------------------------------
// Named values: a name (bare, quoted, or quoted with escaped quotes as in JSON inside a text, at any depth
// of escaping), ":", "：" or "=" (or "%3D" in an encoded query; or blanks after an option's "--name"), and its
// value. An address's scheme is no name. A secret's value goes: a quoted one to its closing quote, an
// authorization to the end of its credentials, a cookie header with its further pairs, a password to the
// end of its line, any other to the end of its word. The value of a list entry `"name": "<secret name>"`
// that follows it is a secret's too.
//
// Without a sign, a secret's name also takes the word after it on its line when that word reads as a
// secret ("token xoxb-…", "password hunter2", but not "token expired"), and always in a netrc line
// ("login u password p"); a Chinese name takes it after "是" or "为" ("密码是 hunter2"). An unquoted value that
// is a plain answer ("auth: ok", "使用令牌：否") or a count after a plural ("secrets: 3 loaded") is no secret.
//
// Credentials on a command line are told by the program the line runs (and goes on running in a line
// after one that ends in "\\", "`" or "^"): the shared table names each program's options that carry a
// password, alone or after a user ("user:password" of curl, "user%password" of smbclient), and the options
// a password may be joined to ("-pSecret"). An element's text is told by its name (`<password>…</password>`),
// and a reference's key that names a secret ("key: password", `<add key="ApiKey" value="…"/>`) is no secret
// itself: the value after it is. Values already masked ("******"), a variable's name ("$TOKEN") and a help
// text's name for an option's value ("--password TEXT") are kept.

const ESCAPE_LETTERS = "nrtbf";
const isCopula = charsOf("是为為");
const PLAIN_ANSWERS = new Set([
  "ok", "yes", "no", "true", "false", "none", "null", "nil", "on", "off", "enabled", "disabled", "missing", "empty", "invalid",
  "expired", "required", "unset", "n/a", "valid", "failed", "success", "succeeded", "active", "inactive", "revoked", "present",
  "absent", "set", "configured", "denied", "changed", "updated", "saved", "accepted", "rejected", "verified", "unverified", "pending",
  "unknown", "default", "hidden", "masked", "redacted", "rotated", "ignored", "skipped", "error", "provided", "loaded", "found",
  "not", "correct", "incorrect", "wrong", "ready", "value", "values",
]);
const PLAIN_ANSWER_LIMIT = 10;
const COUNTED = /(?:keys|tokens|secrets|passwords|credentials|cookies)$/i;
/** A program's options that carry a password: the separator before it in a "user<sep>password" value, or "" for the password itself. */
type Program = { after: string; options: Map<string, string>; joined: readonly string[] };
const PROGRAMS = new Map<string, Program>(
  Object.entries(SECRET_KINDS.programs as Record<string, { after?: string; options?: Record<string, string>; joined?: string[] }>).map(
    ([name, program]) => [name, { after: program.after ?? "", options: new Map(Object.entries(program.options ?? {})), joined: program.joined ?? [] }],
  ),
);
/** What ends a command line that goes on in the next line ("\\" in a shell, "`" in PowerShell, "^" in cmd). */
const CONTINUATIONS = "\\`^";
/** The words a help text names an option's value by ("--password string"), besides capitals ("TEXT") and "<token>". */
const VALUE_NAMES = new Set(["string", "str", "text", "value"]);
const isPlaceholderChar = charsOf(`ABCDEFGHIJKLMNOPQRSTUVWXYZ_-`);
const isMaskChar: Chars = (code) => code === 0x2a || code === 0x2e || code === 0x2022 || code === 0x2026;
const MASK_MIN = 3;
const MASK_HINT_MAX = 4;
const MASK_PREFIX_MAX = 8;
const isRangeChar = charsOf(`${DIGITS}-~.`);
/** How far a label may follow the secret's name it speaks of ("password for user 'admin':"). */
const PHRASE_LIMIT = 64;
/** The first letters of the words that lead from a secret's name to its value ("is", "was", "for"). */
const PHRASE_STARTS = "iIwWfF";
/** Names whose value names a secret rather than holding one ("key: password" of a secret's reference). */
const LABEL_NAMES = new Set(["key"]);
const isValueSymbol = charsOf("!#$%*+-./:=?@^_|~");
/** Secret words too common in prose to take the word after them with no sign between ("key 42", "auth failed"). */
const NOT_APART = new Set([
  "key", "keys", "tokens", "secrets", "passwords", "credential", "credentials", "cookie", "cookies", "pass", "auth", "sk", "sig",
  "signature", "bearer", "authorization", "access", "refresh",
]);

function nameEnd(text: string, at: number): number {
  // Each class read by a loop of its own: a call through a class given as a value costs more than the test.
  let end = at;
  if (text.charCodeAt(at) < 0x80) {
    while (end < text.length && isAsciiNameChar(text.charCodeAt(end))) end += 1;
  } else {
    while (end < text.length && isWide(text.charCodeAt(end))) end += 1;
  }
  return end;
}

/**
 * The end of a quote that opens at `at` (backslashes, then a quote or a back-quote; or a quote written as
 * its escape, "\\u0022"), or -1.
 */
function quoteEnd(text: string, at: number): number {
  const quote = runEnd(text, at, isBackslash);
  const char = text[quote];
  if (char === '"' || char === "'" || char === "`") return quote + 1;
  return quote > at && (text.startsWith("u0022", quote) || text.startsWith("u0027", quote)) ? quote + 5 : -1;
}

/** Where the quoted text that opened at `opening` (its quote ends at `open`) closes, as [its closing quote's start, end], or null. */
function closedQuote(text: string, opening: number, open: number): [number, number] | null {
  if (isDigit(text.charCodeAt(open - 1))) {
    // A quote written as its escape closes at the same escape.
    const close = text.indexOf(text.slice(opening, open), open);
    return close < 0 ? null : [close, close + open - opening];
  }
  const escapes = open - opening - 1;
  const close = closingQuote(text, open, text[open - 1], escapes);
  return close < 0 ? null : [close, close + escapes + 1];
}

/**
 * A value [from, to) that holds no secret: one already masked ("******", "****Wx9z", "sk-****abcd"), or a variable's
 * name ("$TOKEN", "${{ secrets.X }}", "$(cat key)", "%PASSWORD%"), or a key block's marker ("-----BEGIN …").
 */
function isKeptValue(text: string, from: number, to: number): boolean {
  const first = text.charCodeAt(from);
  const next = text.charCodeAt(from + 1);
  if (first === 0x24) return isLetter(next) || next === 0x5f || next === 0x7b || next === 0x28;
  if (first === 0x25) return to - from >= 3 && isLetter(next) && text.charCodeAt(to - 1) === 0x25;
  // A key block's marker: the block's own pass blanks what lies between its markers.
  if (first === 0x2d && text.startsWith(MARKER_DASHES, from)) return true;
  // A mask may keep a key's start and its last characters ("sk-****abcd"); a value shorter than a mask is none.
  if (to - from < MASK_MIN) return false;
  let mask = from;
  while (mask < to && mask - from <= MASK_PREFIX_MAX && !isMaskChar(text.charCodeAt(mask))) mask += 1;
  if (mask === to || mask - from > MASK_PREFIX_MAX) return false;
  const prefix = runEnd(text, from, isBase64UrlChar);
  const keyStart = prefix > from && prefix - from <= MASK_PREFIX_MAX && (text[prefix - 1] === "-" || text[prefix - 1] === "_");
  const maskStart = keyStart ? prefix : from;
  const masked = Math.min(runEnd(text, maskStart, isMaskChar), to);
  return masked - maskStart >= MASK_MIN && to - masked <= MASK_HINT_MAX && runEnd(text, masked, isLetterOrDigit) >= to;
}

/** An option's value [from, to) as a help text names it: "TEXT", "API_KEY", "<token>", "string". */
function isValueName(text: string, from: number, to: number): boolean {
  const first = text[from];
  if (first === "<" || first === "[" || first === "{") return true;
  if (to - from >= 2 && runEnd(text, from, isPlaceholderChar) >= to && isLetter(text.charCodeAt(from))) return true;
  return to - from <= 6 && VALUE_NAMES.has(text.slice(from, to));
}

/** Whether the word [from, to) holds a name's sign: ":", "：", "%3D", or "=" before anything but padding. */
function holdsSign(text: string, from: number, to: number): boolean {
  for (let at = from; at < to; at += 1) {
    const code = text.charCodeAt(at);
    if (code === 0x3a || code === 0xff1a) return true;
    if (code === 0x3d && at + 1 < to && text.charCodeAt(at + 1) !== 0x3d) return true;
    if (code === 0x25 && at + 2 < to && text[at + 1] === "3" && (text[at + 2] === "D" || text[at + 2] === "d")) return true;
  }
  return false;
}

/** Whether the characters [from, to) hold no digit. */
function holdsNoDigit(text: string, from: number, to: number): boolean {
  for (let at = from; at < to; at += 1) if (isDigit(text.charCodeAt(at))) return false;
  return true;
}

/** The end of a command that starts at `from`: its line's end, or a later line's when it goes on there. */
function commandEnd(text: string, from: number): number {
  for (let at = from; ; ) {
    const line = text.indexOf("\n", at);
    if (line < 0) return text.length;
    let last = line;
    while (last > at && (text[last - 1] === "\r" || isLineBlank(text.charCodeAt(last - 1)))) last -= 1;
    if (last === at || !CONTINUATIONS.includes(text[last - 1])) return line;
    at = line + 1;
  }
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

/** The end of the separator after a name that ends at `at`, or -1. */
function separatorEnd(text: string, at: number, option: boolean): number {
  const mark = blanksEnd(text, at);
  const sign = text.charCodeAt(mark);
  if (sign === 0x3d || sign === 0xff1a || (sign === 0x3a && !text.startsWith("//", mark + 1))) return blanksEnd(text, mark + 1);
  if (mark === at && sign === 0x25 && text.charCodeAt(mark + 1) === 0x33 && (text.charCodeAt(mark + 2) | 0x20) === 0x64) return mark + 3;
  if (option && mark > at && mark < text.length && sign !== 0x2d) return mark;
  return -1;
}

/** The letters written right before a blank at `at` (the last 32 of them at most). */
function wordBefore(text: string, at: number): string {
  let start = at;
  while (start > 0 && at - start < 32 && isLetter(text.charCodeAt(start - 1))) start -= 1;
  return text.slice(start, at);
}

/**
 * A word [from, to) that reads as a secret, not as prose: it holds a digit or a sign, or mixes cases with a
 * capital past its first letter ("hunterTwo", not "Expired" nor "ID").
 */
function readsAsSecret(text: string, from: number, to: number): boolean {
  let sign = false;
  let lower = false;
  let innerUpper = false;
  // A word that starts past ASCII is prose; one that goes on past it is judged by its ASCII head, which
  // the rule reads alike once what follows the head has been blanked.
  let end = from;
  while (end < to && text.charCodeAt(end) < 0x80) end += 1;
  if (end === from) return false;
  // A sentence's full stop is no part of the word ("The password is incorrect.").
  if (end - from > 1 && text.charCodeAt(end - 1) === 0x2e) end -= 1;
  for (let index = from; index < end; index += 1) {
    const code = text.charCodeAt(index);
    if (isDigit(code) || isValueSymbol(code)) sign = true;
    else if (code >= 0x61 && code <= 0x7a) lower = true;
    else if (index > from && code >= 0x41 && code <= 0x5a) innerUpper = true;
  }
  return sign || (lower && innerUpper);
}

/** An unquoted value [from, to) that says something of the secret rather than holding it. */
function isPlainValue(name: string, text: string, from: number, to: number): boolean {
  if (to <= from) return false;
  const first = text.charCodeAt(from);
  if (isWide(first)) return runEnd(text, from, isWide) >= to;
  if (isDigit(first)) return runEnd(text, from, isDigit) >= to && COUNTED.test(name);
  if (to - from < 2 || to - from > PLAIN_ANSWER_LIMIT) return false;
  // Every answer ends in a letter once lower-cased (the Kelvin sign becomes "k").
  const last = text.charCodeAt(to - 1);
  if (!isLetter(last) && last !== 0x212a) return false;
  return isLetter(first) && PLAIN_ANSWERS.has(text.slice(from, to).toLowerCase());
}

/**
 * How many names' kinds a scan keeps at most (a power of two), in pairs of slots: a name has one pair, found
 * by a hash of all its characters, and keeps there the two names judged last in it, so that names a text
 * takes in turn are kept even when they share a pair.
 */
const KEPT_KINDS = 64;

/** The first of the two slots a name (and the length of the word before it) is kept in. */
function keptSlot(name: string, before: number): number {
  let hash = before;
  for (let at = 0; at < name.length; at += 1) hash = (Math.imul(hash, 31) + name.charCodeAt(at)) | 0;
  return (hash ^ (hash >>> 7)) & (KEPT_KINDS - 2);
}

function withoutNamedValues(text: string): string {
  const n = text.length;
  const keptNames: string[] = new Array<string>(KEPT_KINDS).fill("");
  const keptBefore: string[] = new Array<string>(KEPT_KINDS).fill("");
  const keptKinds: SecretKind[] = new Array<SecretKind>(KEPT_KINDS).fill("");
  const blanked = new BlankedText(text);
  // The name judged last, with the word before it and its kind.
  let judgedName = "";
  let judgedBefore = "";
  let judgedKind: SecretKind = "";
  let listedSecret = false;
  let at = 0;
  // The program the current line runs, and where that line ends.
  let program = "";
  let lineEnd = -1;
  // Where a netrc line's login ends (its password may follow).
  let loginEnd = -1;
  // The name read last.
  let lastName = "";

  const blank = (from: number, to: number) => {
    if (to <= from || (to - from === BLANK.length && text.startsWith(BLANK, from))) return;
    blanked.blank(from, to);
  };

  /**
   * The kind of a name (`before`: the word written before it, or ""). The names judged last are kept, a
   * bounded number of them, for texts that repeat a few names many times.
   */
  const kindOf = (name: string, before: string): SecretKind => {
    // A name read again as the same string (see lastName below) is found without its hash.
    if (name === judgedName && before === judgedBefore) return judgedKind;
    const slot = keptSlot(name, before.length);
    judgedName = name;
    judgedBefore = before;
    if (keptNames[slot] === name && keptBefore[slot] === before) return (judgedKind = keptKinds[slot]);
    const other = slot + 1;
    if (keptNames[other] === name && keptBefore[other] === before) return (judgedKind = keptKinds[other]);
    const kind = (judgedKind = secretKind(name, before));
    keptNames[other] = keptNames[slot];
    keptBefore[other] = keptBefore[slot];
    keptKinds[other] = keptKinds[slot];
    keptNames[slot] = name;
    keptBefore[slot] = before;
    keptKinds[slot] = kind;
    return kind;
  };

  /** Whether a name holds a hint of a secret's, kept for the last names asked about as kinds are. */
  const hintedNames: string[] = new Array<string>(KEPT_KINDS).fill("");
  const hintedAnswers = new Uint8Array(KEPT_KINDS);
  const hinted = (name: string): boolean => {
    const slot = keptSlot(name, 0);
    if (hintedNames[slot] === name) return hintedAnswers[slot] === 1;
    if (hintedNames[slot + 1] === name) return hintedAnswers[slot + 1] === 1;
    const answer = HINTS.test(name);
    hintedNames[slot + 1] = hintedNames[slot];
    hintedAnswers[slot + 1] = hintedAnswers[slot];
    hintedNames[slot] = name;
    hintedAnswers[slot] = answer ? 1 : 0;
    return answer;
  };

  /** Whether a secret's name takes the word after it with no sign between. */
  const takesWordAfter = (name: string): boolean =>
    kindOf(name, "") !== "" && (isWide(name.charCodeAt(0)) || !NOT_APART.has(name.toLowerCase()));

  /** Judges a name and blanks its value (`sign`: where its ":" or "=" stands); gives where the scan goes on. */
  const namedValue = (name: string, before: string, sign: number, valueStart: number, option: boolean): number => {
    const kind = kindOf(name, before);
    const listed = listedSecret && name.toLowerCase() === "value";
    listedSecret = false;
    if (kind === "" && !listed) {
      if (name.length === 4 && name.toLowerCase() === "name") labelEnd(valueStart);
      return valueStart;
    }
    if (name.length <= 4 && !isWide(name.charCodeAt(0)) && LABEL_NAMES.has(name.toLowerCase())) {
      // A key that names a setting ("key: password", `key="Theme"`) holds no secret; when it names a secret
      // (`key="ApiKey"`), the value after it is one.
      const named = labelEnd(valueStart);
      if (named >= 0) return named;
    }
    const first = text.charCodeAt(valueStart);
    const open = first === 0x5c || first === 0x22 || first === 0x27 || first === 0x60 ? quoteEnd(text, valueStart) : -1;
    if (open >= 0) {
      const close = closedQuote(text, valueStart, open);
      if (close === null) {
        blank(open, n);
        return n;
      }
      if (!isKeptValue(text, open, close[0])) blank(open, close[0]);
      return close[1];
    }
    if (option) {
      const end = runEnd(text, valueStart, isNotBlank);
      if (end > valueStart && !isKeptValue(text, valueStart, end) && !isValueName(text, valueStart, end)) blank(valueStart, end);
      return end;
    }
    if (kind === "password") {
      let end = valueEnd(text, valueStart, endsPasswordValue);
      while (end > valueStart && isLineBlank(text.charCodeAt(end - 1))) end -= 1;
      // A count of passed tests ("pass: 12 tests").
      if (name.length === 4 && name.toLowerCase() === "pass" && isCount(valueStart, end)) return end;
      if (end > valueStart && !isPlainValue(name, text, valueStart, end) && !isKeptValue(text, valueStart, end)) blank(valueStart, end);
      return end;
    }
    let end = valueEnd(text, valueStart, endsWordValue);
    if (end - valueStart >= SHORTEST_SCHEME && end - valueStart <= LONGEST_SCHEME && AUTH_SCHEMES.has(text.slice(valueStart, end).toLowerCase())) {
      const credentials = blanksEnd(text, end);
      const credentialsEnd = valueEnd(text, credentials, endsWordValue);
      // A scheme's name alone ("Authorization: Bearer <token>") holds no secret.
      if (credentials === end || credentialsEnd === credentials) return end;
      end = credentialsEnd;
    }
    if (kind === "cookie" && text[sign] === ":") end = cookiePairsEnd(text, end);
    // Code that reads the secret from elsewhere ("os.environ[…]", "getenv(…)").
    const after = text.charCodeAt(end);
    if (after === 0x28 || after === 0x5b) return end;
    if (end > valueStart && !isPlainValue(name, text, valueStart, end) && !isKeptValue(text, valueStart, end)) blank(valueStart, end);
    return end;
  };

  /**
   * Where a value at `valueStart` that is a name without digits (quoted alike on both sides, or bare and
   * alone) ends, or -1; when it is a secret's name, the value after it is a secret's.
   */
  const labelEnd = (valueStart: number): number => {
    const open = quoteEnd(text, valueStart);
    const from = open >= 0 ? open : valueStart;
    const end = from < n && isNameChar(text.charCodeAt(from)) ? nameEnd(text, from) : from;
    if (end === from || end - from > NAME_LIMIT) return -1;
    if (open >= 0 ? !text.startsWith(text.slice(valueStart, open), end) : end < n && !endsWordValue(text.charCodeAt(end))) return -1;
    if (!holdsNoDigit(text, from, end)) return -1;
    listedSecret = kindOf(text.slice(from, end), "") !== "";
    return open >= 0 ? end + open - valueStart : end;
  };

  /** The word after a secret's name with no sign between them, blanked when it reads as one; gives where the scan goes on. */
  const wordAfterName = (name: string, end: number, netrc: boolean, copula: boolean): number => {
    const valueStart = runEnd(text, end, isLineBlank);
    if (valueStart === end && !copula) return end;
    const valueStop = valueEnd(text, valueStart, endsWordValue);
    if (valueStop === valueStart) return end;
    // A label of its own ("Token usage: 1532"), a named value of its own ("key=…", "url:…") or a program's
    // option ("-p") is no value.
    if (holdsSign(text, valueStart, valueStop)) return end;
    if (text[valueStart] === "-" && (isLetter(text.charCodeAt(valueStart + 1)) || text[valueStart + 1] === "-")) return end;
    if (!(netrc || copula || readsAsSecret(text, valueStart, valueStop)) || isPlainValue(name, text, valueStart, valueStop)) return end;
    if (isKeptValue(text, valueStart, valueStop) || (copula && isMeasure(valueStart, valueStop))) return end;
    blank(valueStart, valueStop);
    return valueStop;
  };

  /** A word [from, to) after "是" or "为" that tells of the secret ("密码为 8 位", "密钥为 RSA 2048 位"): a count before a unit, or a capital name before more words. */
  const isMeasure = (from: number, to: number): boolean => {
    const first = text.charCodeAt(from);
    if (!isDigit(first) && !(first >= 0x41 && first <= 0x5a)) return false;
    const after = runEnd(text, to, isLineBlank);
    if (after === to || after >= n) return false;
    if (isDigit(text.charCodeAt(from)) && runEnd(text, from, isRangeChar) >= to) return isWide(text.charCodeAt(after));
    return to - from <= PLAIN_ANSWER_LIMIT && runEnd(text, from, (code) => code >= 0x41 && code <= 0x5a) >= to;
  };

  /** A value [from, to) that is a number and the word it counts ("12 tests"). */
  const isCount = (from: number, to: number): boolean => {
    const digits = runEnd(text, from, isDigit);
    return digits > from && digits < to && text[digits] === " " && isLetter(text.charCodeAt(digits + 1));
  };

  /**
   * A secret's name followed by words that end in a label ("password for user 'admin': …", "passphrase for
   * key id_ed25519: …", "password is: …") or by "is" ("the password is …"); gives where the scan goes on, or -1.
   */
  const phraseValue = (name: string, end: number): number => {
    const word = runEnd(text, end, isLineBlank);
    if (!PHRASE_STARTS.includes(text[word])) return -1;
    const wordEnd = runEnd(text, word, isLetter);
    const said = text.slice(word, wordEnd).toLowerCase();
    if (said === "is" || said === "was") {
      if (text[wordEnd] === ":") {
        const valueStart = runEnd(text, wordEnd + 1, isLineBlank);
        return valueStart > wordEnd + 1 ? namedValue(name, "", wordEnd, valueStart, false) : -1;
      }
      if (!isLineBlank(text.charCodeAt(wordEnd))) return -1;
      const valueStart = runEnd(text, wordEnd, isLineBlank);
      const valueStop = valueEnd(text, valueStart, endsWordValue);
      if (valueStop === valueStart || isCount(valueStart, runEnd(text, valueStop, (code) => code === 0x20 || isLetter(code)))) return -1;
      return wordAfterName(name, wordEnd, false, false);
    }
    if (said !== "for" || !isLineBlank(text.charCodeAt(wordEnd))) return -1;
    // The label's ":" within a few words, followed by a blank.
    const limit = Math.min(n, wordEnd + PHRASE_LIMIT);
    for (let at = wordEnd; at < limit; at += 1) {
      const code = text.charCodeAt(at);
      if (code === 0x0a) return -1;
      if ((code === 0x3a || code === 0xff1a) && isLineBlank(text.charCodeAt(at + 1))) {
        const valueStart = runEnd(text, at + 1, isLineBlank);
        return namedValue(name, "", at, valueStart, false);
      }
    }
    return -1;
  };

  /** Blanks a command line's password value [from, to) with its quotes, or what follows `separator` in a "user<separator>password" one. */
  const blankCredential = (from: number, to: number, separator: string, joined: boolean) => {
    let start = from;
    let stop = to;
    if (stop - start >= 2 && (text[start] === "'" || text[start] === '"') && text[stop - 1] === text[start]) {
      start += 1;
      stop -= 1;
    }
    if (separator !== "") {
      const mark = text.slice(start, stop).indexOf(separator);
      if (mark < 0) return;
      start += mark + 1;
    }
    if (stop <= start || isKeptValue(text, start, stop) || (!joined && isValueName(text, start, stop))) return;
    if (separator === "") blank(from, to);
    else blank(start, stop);
  };

  /** The end of a command line's value at `at`: to a blank, and a quoted one past its closing quote on the line. */
  const commandValueEnd = (at: number): number => {
    const quote = text.charCodeAt(at);
    if (quote === 0x22 || quote === 0x27) {
      const close = runEnd(text, at + 1, (code) => code !== quote && code !== 0x0a);
      // A word goes on past its closing quote ("'pass'word" is one word to a shell).
      if (close < n && text.charCodeAt(close) === quote) return runEnd(text, close + 1, isNotBlank);
    }
    return runEnd(text, at, isNotBlank);
  };

  /** A program's option that carries a password (`start`, `end`: the option's name); gives where the scan goes on, or -1. */
  const commandLinePassword = (start: number, end: number): number => {
    const entry = PROGRAMS.get(program)!;
    // A password joined to its option ("-pSecret", "-uuser:secret").
    for (const joined of entry.joined) {
      const valueStart = start + joined.length;
      if (valueStart < n && text.startsWith(joined, start) && text[valueStart] !== "-" && !isBlankChar(text.charCodeAt(valueStart))) {
        const valueStop = commandValueEnd(valueStart);
        blankCredential(valueStart, valueStop, entry.options.get(joined) ?? "", true);
        return valueStop;
      }
    }
    if (end - start > NAME_LIMIT) return -1;
    const separator = entry.options.get(text.slice(start, end));
    if (separator === undefined) return -1;
    const valueStart = text[end] === "=" ? end + 1 : runEnd(text, end, isLineBlank);
    if (valueStart === end || valueStart >= n || isBlankChar(text.charCodeAt(valueStart))) return -1;
    const valueStop = commandValueEnd(valueStart);
    blankCredential(valueStart, valueStop, separator, false);
    return valueStop;
  };

  /** The text of a secret-named element (`<password>…</password>`) whose name [start, end) is followed by ">"; gives where the scan goes on. */
  const elementText = (start: number, end: number): number => {
    const contentStart = end + 1;
    const contentEnd = runEnd(text, contentStart, (code) => code !== 0x3c);
    if (!text.startsWith("</", contentEnd) || !text.startsWith(text.slice(start, end), contentEnd + 2) || text[contentEnd + 2 + end - start] !== ">") {
      return contentStart;
    }
    if (kindOf(text.slice(start, end), "") === "") return contentStart;
    const from = blanksEnd(text, contentStart);
    let to = contentEnd;
    while (to > from && isBlankChar(text.charCodeAt(to - 1))) to -= 1;
    if (to > from && !isKeptValue(text, from, to) && !isPlainValue("", text, from, to)) blank(from, to);
    return contentEnd;
  };

  while (at < n) {
    const code = text.charCodeAt(at);
    if (code === 0x5c || code === 0x22 || code === 0x27 || code === 0x60) {
      // A quoted name: the same quote (escaped alike) on both sides of it.
      const open = quoteEnd(text, at);
      if (open < 0) {
        // Backslashes before no quote: an escape, whose letter ("\\n" before a name) is no part of a name.
        at = runEnd(text, at, isBackslash);
        if (at < n && ESCAPE_LETTERS.includes(text[at])) at += 1;
        continue;
      }
      const end = open < n && isNameChar(text.charCodeAt(open)) ? nameEnd(text, open) : open;
      const quote = text.slice(at, open);
      if (end > open && end - open <= NAME_LIMIT && text.startsWith(quote, end)) {
        const valueStart = separatorEnd(text, end + quote.length, false);
        if (valueStart >= 0) {
          at = namedValue(text.slice(open, end), "", blanksEnd(text, end + quote.length), valueStart, false);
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
    at = end;
    if (program !== "" && start >= lineEnd) program = "";
    // An option of the program the line runs, however long the password joined to it.
    if (code === 0x2d && program !== "" && (start === 0 || isBlankChar(text.charCodeAt(start - 1)))) {
      const next = commandLinePassword(start, end);
      if (next >= 0) {
        at = next;
        continue;
      }
    }
    if (end - start > NAME_LIMIT) continue;
    const following = text.charCodeAt(end);
    if (following === 0x3e && start > 0 && text.charCodeAt(start - 1) === 0x3c) {
      at = elementText(start, end);
      continue;
    }
    // No sign, blank or Chinese "是" follows, nor is this an option: nothing to judge (the common case).
    const copula = end - start > 1 && isCopula(text.charCodeAt(end - 1));
    if (!isAfterName(following) && code !== 0x2d && !copula) continue;
    // A text that repeats a name gives the same string each time: no new one to make, and the names kept
    // with their kinds and hints are found by identity.
    let name = end - start === lastName.length && text.startsWith(lastName, start) ? lastName : (lastName = text.slice(start, end));
    if ((end === n || isBlankChar(following)) && startsCommand(text, start)) {
      const entry = PROGRAMS.get(name);
      if (entry !== undefined && (entry.after === "" || followedBy(text, end, entry.after))) {
        program = name;
        if (lineEnd <= start) lineEnd = commandEnd(text, start);
      }
    }
    // A name in an encoded query ("%3Ftoken%3D…") starts after the escape's two digits.
    if (start > 0 && text.charCodeAt(start - 1) === 0x25 && isHexPair(name)) name = name.slice(2);
    // A Chinese name followed by "是" or "为" is judged without it ("密码是 …").
    if (copula) name = name.slice(0, -1);
    const option = name.startsWith("--");
    const valueStart = separatorEnd(text, end, option);
    if (valueStart < 0 || name === "") {
      if (name === "" || option || !(copula || isLineBlank(following))) continue;
      if (name.length === 5 && name.toLowerCase() === "login") {
        loginEnd = runEnd(text, runEnd(text, end, isLineBlank), isNotBlank);
      } else if (takesWordAfter(name)) {
        const phrase = copula ? -1 : phraseValue(name, end);
        const netrc = loginEnd >= 0 && blanksEnd(text, loginEnd) === start;
        at = phrase >= 0 ? phrase : wordAfterName(name, end, netrc, copula);
      }
      continue;
    }
    // A bare name is judged with the word written before it ("duplicate key: id", "API key: …"), unless that
    // word was a secret and is blanked. One without a hint of a secret's is passed by (any other is judged,
    // and its kind kept, by namedValue).
    const bare = !option && start >= 2 && text.charCodeAt(start - 1) === 0x20 && blanked.lastEnd !== start - 1;
    if (bare && !listedSecret && !hinted(name) && (name.length !== 4 || name.toLowerCase() !== "name")) {
      at = valueStart;
      continue;
    }
    at = namedValue(name, bare ? wordBefore(text, start - 1) : "", blanksEnd(text, end), valueStart, option);
  }
  return blanked.result();
}

/**
 * Whether a program's name at `start` may begin a command: at the text's start or after anything that
 * ends a word (a blank, a path's "/", a quote, a Chinese colon), an escaped line break ("\\ncurl") too.
 */
function startsCommand(text: string, start: number): boolean {
  if (start === 0 || !isAsciiNameChar(text.charCodeAt(start - 1))) return true;
  return start >= 2 && text[start - 2] === "\\" && ESCAPE_LETTERS.includes(text[start - 1]);
}

/** Whether the words `after` follow the blanks at `at`, and end there. */
function followedBy(text: string, at: number, after: string): boolean {
  const start = runEnd(text, at, isLineBlank);
  const end = start + after.length;
  return start > at && text.startsWith(after, start) && (end === text.length || isBlankChar(text.charCodeAt(end)));
}

function isHexPair(name: string): boolean {
  return name.length >= 2 && isHexDigit(name.charCodeAt(0)) && isHexDigit(name.charCodeAt(1));
}

/** The end of a cookie header's further pairs ("; name=value") after its first value, which ends at `at`. */
function cookiePairsEnd(text: string, at: number): number {
  let end = at;
  while (text[end] === ";") {
    const name = blanksEnd(text, end + 1);
    const nameStop = runEnd(text, name, (code) => !endsCookieName(code));
    if (nameStop === name || text[nameStop] !== "=") break;
    end = runEnd(text, nameStop + 1, (code) => !endsCookieValue(code));
  }
  return end;
}

/**
 * The text with every secret its shape gives away blanked: private key blocks, address passwords,
 * well-known keys and tokens, secrets in an address's path, bearer credentials and the values of secret
 * names.
 */
export function withoutSecrets(text: string): string {
  // Colour codes and other controls go first: written between a name and its value, they hide it.
  let blanked = withoutControls(text);
  const passes = [
    privateKeySpans,
    addressPasswordSpans,
    (text: string) => judgedSpans(text, KEY_START, keyOrToken),
    (text: string) => judgedSpans(text, PATH_SECRET_START, pathSecret),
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
