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
import { isRecord } from "./records";

const BLANK = "***";
/** Names longer than this are no member's name in a text; a longer member's name is judged by its end. */
const NAME_LIMIT = 128;

/** Words that make a name a secret's when they end it (a copy's number or written form may follow). */
const SECRET_WORDS = new Set([
  "key", "keys", "token", "tokens", "secret", "secrets", "password", "passwords", "passwd", "pass", "pwd", "passphrase",
  "passcode", "authorization", "auth", "credential", "credentials", "cookie", "cookies", "sk", "sig", "signature", "bearer",
  "jsessionid", "apikey", "accesskey", "secretkey", "privatekey", "accesstoken", "authtoken", "refreshtoken", "apitoken",
  "clientsecret", "appsecret", "phpsessid", "sessid", "sessionid",
]);
/** Words that may follow a secret's word at the end of its name: the written form of the same value. */
const FORM_WORDS = new Set(["value", "val", "str", "string", "text", "raw", "b64", "base64", "encoded", "hex"]);
/** Words before "key" that make it a table's or a keyboard's key. */
const KEY_KINDS = new Set([
  "primary", "foreign", "public", "unique", "sort", "partition", "composite", "duplicate", "hot", "missing", "unknown", "unexpected",
]);
/** Words before "token(s)" that make them a count of a model's tokens. */
const TOKEN_COUNTS = new Set(["max", "min", "remaining", "total", "used", "prompt", "completion", "input", "output", "num", "reasoning", "cached"]);
/** Names that are a secret's only as a whole (an OAuth profile's `access` and `refresh` tokens). */
const SECRET_NAMES = new Set(["access", "refresh"]);
const LONGEST_SECRET_NAME = Math.max(...[...SECRET_NAMES].map((name) => name.length));
/** Chinese names end with their main word. */
const WIDE_SECRET_ENDINGS = ["密码", "密钥", "令牌"];
/** Secrets whose value may hold blanks and ";": it runs to the end of the line. */
const PASSWORD_WORDS = new Set(["password", "passwords", "passwd", "pass", "pwd", "passphrase", "passcode", "密码"]);
/** The words an authorization value starts with, before its credentials. */
const AUTH_SCHEMES = new Set(["basic", "digest", "bearer", "token", "negotiate"]);

const HINTS = /secret|key|tok|pass|pwd|auth|cred|cookie|sk|sig|bearer|sess|access|refresh|value|密码|密钥|令牌/i;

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
    let end = this.at;
    while (end > 0 && !isWordChar(this.text.charCodeAt(end - 1))) end -= 1;
    if (end === 0) {
      if (!this.own || this.before === "") return "";
      this.own = false;
      this.text = this.before;
      this.at = this.before.length;
      return this.next();
    }
    const text = this.text;
    const last = text.charCodeAt(end - 1);
    let start: number;
    if (isSmall(last)) {
      start = runStart(text, end, isSmall);
      if (start > 0 && isCapital(text.charCodeAt(start - 1))) start -= 1;
    } else {
      start = runStart(text, end, isWide(last) ? isWide : isDigit(last) ? isDigit : isCapital);
    }
    this.at = start;
    return text.slice(start, end).toLowerCase();
  }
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
  if (name.length <= LONGEST_SECRET_NAME && SECRET_NAMES.has(name.toLowerCase())) return "secret";
  const words = new WordsFromEnd(name, before);
  // A word is all digits, all letters or all ideographs: its first character tells which.
  let head = words.next();
  while (head !== "" && (FORM_WORDS.has(head) || isDigit(head.charCodeAt(0)))) head = words.next();
  if (head === "") return "";
  const previous = words.next();
  // Whether a word of the name itself comes before its main word.
  const named = previous !== "" && words.own;
  if (isWide(head.charCodeAt(0))) {
    const ending = WIDE_SECRET_ENDINGS.find((word) => head.endsWith(word));
    return ending === undefined ? "" : PASSWORD_WORDS.has(ending) ? "password" : "secret";
  }
  // A session's id, or a cookie named for the session ("laravel_session"); "chat session" in prose is none.
  if (head === "id") return previous === "session" ? "secret" : "";
  if (head === "session") return named ? "secret" : "";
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
  return (code) => (code < 128 ? ascii[code] === 1 : others.has(code) || also(code));
}

/** The start of the run of the characters of a class that ends at `end`. */
function runStart(text: string, end: number, inRun: Chars): number {
  let start = end;
  while (start > 0 && inRun(text.charCodeAt(start - 1))) start -= 1;
  return start;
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
const endsWordValue = charsOf(`${BLANK_CHARS}"',;&{}[]()<>\\\uff0c\uff1b\u3001\u3002`);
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

/** A stretch [start, end) of a text. */
type Span = readonly [number, number];

/** Past this many spans a text is blanked through one buffer of character codes, not through slices. */
const MANY_SPANS = 4096;
const CHUNK = 8192;

/** The bounds of spans, one after another, in a buffer that doubles as it fills (a text may have a span every few characters). */
class Bounds {
  values = new Int32Array(64);
  length = 0;

  push(from: number, to: number): void {
    if (this.length + 2 > this.values.length) {
      const grown = new Int32Array(this.values.length * 2);
      grown.set(this.values);
      this.values = grown;
    }
    this.values[this.length] = from;
    this.values[this.length + 1] = to;
    this.length += 2;
  }
}

/** The text with each span [start, end) of `bounds` (in order and apart) replaced by the blank. */
function blankedText(text: string, bounds: Bounds): string {
  const spans = bounds.values;
  if (bounds.length === 0) return text;
  if (bounds.length < 2 * MANY_SPANS) {
    const parts: string[] = [];
    let copied = 0;
    for (let index = 0; index < bounds.length; index += 2) {
      parts.push(text.slice(copied, spans[index]), BLANK);
      copied = spans[index + 1];
    }
    parts.push(text.slice(copied));
    return parts.join("");
  }
  // Many short pieces cost more as strings than as codes copied once.
  const codes = new Uint16Array(text.length + (bounds.length / 2) * BLANK.length);
  let length = 0;
  let copied = 0;
  let surrogates = false;
  for (let index = 0; index <= bounds.length; index += 2) {
    const stop = index < bounds.length ? spans[index] : text.length;
    for (let at = copied; at < stop; at += 1) {
      const code = text.charCodeAt(at);
      if (code >= 0xd800 && code <= 0xdfff) surrogates = true;
      codes[length++] = code;
    }
    if (index === bounds.length) break;
    for (let at = 0; at < BLANK.length; at += 1) codes[length++] = BLANK.charCodeAt(at);
    copied = spans[index + 1];
  }
  // The codes become a string in one call where no surrogate can be read otherwise (a lone one would
  // become U+FFFD); the BOM is a character like any other.
  if (!surrogates && typeof TextDecoder === "function") {
    return new TextDecoder("utf-16le", { ignoreBOM: true }).decode(codes.subarray(0, length));
  }
  const parts: string[] = [];
  for (let at = 0; at < length; at += CHUNK) {
    parts.push(String.fromCharCode.apply(null, codes.subarray(at, Math.min(length, at + CHUNK)) as unknown as number[]));
  }
  return parts.join("");
}

function blankSpans(text: string, spans: Iterable<Span>): string {
  const bounds = new Bounds();
  for (const [start, end] of spans) bounds.push(start, end);
  return blankedText(text, bounds);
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
// its last "@", and it may hold "#" and "'" unencoded. A password may hold "/" as well: when the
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
    if (atSign < 0 && text[stop] === "/" && colon > 0 && runEnd(authority, colon + 1, isDigit) < authority.length) {
      const further = runEnd(text, stop, (code) => !endsLongAuthority(code));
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
// sk-…", an address's user "ghp_…@", a chat bot's "xoxb-…"), and signed web tokens: three base64url
// parts, the first a JSON header ("eyJ").

const KEY_START =
  /(?<![A-Za-z0-9_-])(?:sk-|sk_live_|sk_test_|rk_live_|rk_test_|gh[pousr]_|github_pat_|glpat-|xox[abposr]-|xapp-|hf_|AIza|eyJ)/g;
const WEB_TOKEN_START = "eyJ";
const KEY_MIN_BODY = 12;
/** Starts whose keys are long runs of letters and digits, so that a name such as "hf_hub_download" is none. */
const LONG_KEY_STARTS = new Map<string, Chars>([["hf_", isLetterOrDigit], ["AIza", isKeyChar]]);
const LONG_KEY_MIN_BODY = 30;
const WEB_TOKEN_MIN_HEADER = 10;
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

function keyOrToken(text: string, start: RegExpExecArray): Span | null {
  if (start[0] === WEB_TOKEN_START) {
    const end = webTokenEnd(text, start.index);
    return end < 0 ? null : [start.index, end];
  }
  const bodyStart = start.index + start[0].length;
  const long = LONG_KEY_STARTS.get(start[0]);
  const end = runEnd(text, bodyStart, long ?? isKeyChar);
  if (long && isKeyChar(text.charCodeAt(end))) return null;
  return end - bodyStart >= (long ? LONG_KEY_MIN_BODY : KEY_MIN_BODY) ? [start.index, end] : null;
}

/** True when the whole text is a provider key. */
function isProviderKey(text: string): boolean {
  const start = new RegExp(KEY_START.source, "y").exec(text);
  if (!start || start[0] === WEB_TOKEN_START) return false;
  const span = keyOrToken(text, start);
  return span !== null && span[1] === text.length;
}

// ---------------------------------------------------------------------------------------------------
// Secrets in an address's path: a chat webhook's "/services/T…/B…/<secret>" or "/webhooks/<id>/<secret>",
// a bot API's "/bot<id>:<secret>".

const PATH_SECRET_START = /\/(?:services\/T[A-Z0-9]|webhooks\/[0-9]|bot[0-9])/g;
const PATH_SECRET_MIN = 8;
const isUpperOrDigit = charsOf(`ABCDEFGHIJKLMNOPQRSTUVWXYZ${DIGITS}`);

function pathSecret(text: string, start: RegExpExecArray): Span | null {
  const mark = start[0];
  let at = start.index + mark.length;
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

function bearerCredential(text: string, word: RegExpExecArray): Span | null {
  const after = word.index + word[0].length;
  const start = runEnd(text, after, isBlankChar);
  const body = runEnd(text, start, isCredentialChar);
  if (start === after || body === start) return null;
  const end = runEnd(text, body, (code) => code === 0x3d);
  if (end - start < 8 && runEnd(text, start, isLetter) === end) return null;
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
// Credentials on a command line are told by the program the line runs: the password of a "user:password"
// after curl's user options, and the password after "-p" of the database clients and sshpass.

const ESCAPE_LETTERS = "nrtbf";
const isCopula = charsOf("是为為");
const PLAIN_ANSWERS = new Set([
  "ok", "yes", "no", "true", "false", "none", "null", "nil", "on", "off", "enabled", "disabled", "missing", "empty", "invalid",
  "expired", "required", "unset", "n/a",
]);
const COUNTED = /(?:keys|tokens|secrets|passwords|credentials|cookies)$/i;
/** Programs whose "user:password" follows these options. */
const USER_OPTIONS = new Map([["curl", new Set(["-u", "--user", "-U", "--proxy-user"])]]);
/** Programs whose password follows "-p", joined to it ("-pSecret"), or apart as well. */
const JOINED_PASSWORD_PROGRAMS = new Set(["mysql", "mysqldump", "mysqladmin", "mysqlimport", "mysqlcheck", "mysqlshow", "mariadb", "mariadb-dump"]);
const APART_PASSWORD_PROGRAMS = new Set(["sshpass"]);
const PASSWORD_PROGRAMS = new Set([...USER_OPTIONS.keys(), ...JOINED_PASSWORD_PROGRAMS, ...APART_PASSWORD_PROGRAMS]);
const isValueSymbol = charsOf("!#$%*+-./:=?@^_|~");
/** Secret words too common in prose to take the word after them with no sign between ("key 42", "auth failed"). */
const NOT_APART = new Set([
  "key", "keys", "tokens", "secrets", "passwords", "credential", "credentials", "cookie", "cookies", "pass", "auth", "sk", "sig",
  "signature", "bearer", "authorization", "access", "refresh",
]);

function nameEnd(text: string, at: number): number {
  return runEnd(text, at, text.charCodeAt(at) < 0x80 ? isAsciiNameChar : isWide);
}

/** The end of a quote that opens at `at` (backslashes, then a quote), or -1. */
function quoteEnd(text: string, at: number): number {
  const quote = runEnd(text, at, isBackslash);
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

/** The end of the separator after a name that ends at `at`, or -1. */
function separatorEnd(text: string, at: number, option: boolean): number {
  const mark = runEnd(text, at, isBlankChar);
  const sign = text[mark];
  if (sign === "=" || sign === "\uff1a" || (sign === ":" && !text.startsWith("//", mark + 1))) return runEnd(text, mark + 1, isBlankChar);
  if (mark === at && sign === "%" && text.slice(mark + 1, mark + 3).toUpperCase() === "3D") return mark + 3;
  if (option && mark > at && mark < text.length && sign !== "-") return mark;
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
  for (let index = from; index < to; index += 1) {
    const code = text.charCodeAt(index);
    // A word that starts past ASCII is prose; one that goes on past it is judged by its ASCII head, which
    // the rule reads alike once what follows the head has been blanked.
    if (code >= 0x80) {
      if (index === from) return false;
      break;
    }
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
  return to - from >= 2 && to - from <= 8 && isLetter(first) && PLAIN_ANSWERS.has(text.slice(from, to).toLowerCase());
}

/** How many names' kinds a scan keeps at most (a power of two): the last name judged in each slot. */
const KEPT_KINDS = 64;

function withoutNamedValues(text: string): string {
  const n = text.length;
  const keptNames: string[] = new Array<string>(KEPT_KINDS).fill("");
  const keptBefore: string[] = new Array<string>(KEPT_KINDS).fill("");
  const keptKinds: SecretKind[] = new Array<SecretKind>(KEPT_KINDS).fill("");
  const spans = new Bounds();
  let listedSecret = false;
  let at = 0;
  // The program the current line runs, and where that line ends.
  let program = "";
  let lineEnd = -1;
  // Where a netrc line's login ends (its password may follow).
  let loginEnd = -1;

  const blank = (from: number, to: number) => {
    if (to <= from || (to - from === BLANK.length && text.startsWith(BLANK, from))) return;
    spans.push(from, to);
  };

  /**
   * The kind of a name (`before`: the word written before it, or ""). The names judged last are kept, a
   * bounded number of them, for texts that repeat a few names many times.
   */
  const kindOf = (name: string, before: string): SecretKind => {
    const last = name.length - 1;
    const slot = (name.length * 31 + name.charCodeAt(0) * 7 + name.charCodeAt(last) + before.length * 3) & (KEPT_KINDS - 1);
    if (keptNames[slot] === name && keptBefore[slot] === before) return keptKinds[slot];
    const kind = HINTS.test(name) ? secretKind(name, before) : "";
    keptNames[slot] = name;
    keptBefore[slot] = before;
    keptKinds[slot] = kind;
    return kind;
  };

  /** Whether a secret's name takes the word after it with no sign between. */
  const takesWordAfter = (name: string): boolean => kindOf(name, "") !== "" && !NOT_APART.has(name.toLowerCase());

  /** Judges a name and blanks its value (`sign`: where its ":" or "=" stands); gives where the scan goes on. */
  const namedValue = (name: string, before: string, sign: number, valueStart: number, option: boolean): number => {
    const kind = kindOf(name, before);
    const listed = listedSecret && name.toLowerCase() === "value";
    listedSecret = false;
    if (kind === "" && !listed) {
      if (name.length === 4 && name.toLowerCase() === "name") {
        const open = quoteEnd(text, valueStart);
        if (open >= 0) {
          const end = nameEnd(text, open);
          listedSecret = end > open && end - open <= NAME_LIMIT && text.startsWith(text.slice(valueStart, open), end) &&
            kindOf(text.slice(open, end), "") !== "";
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
      const end = runEnd(text, valueStart, isNotBlank);
      blank(valueStart, end);
      return end;
    }
    if (kind === "password") {
      let end = valueEnd(text, valueStart, endsPasswordValue);
      while (end > valueStart && isLineBlank(text.charCodeAt(end - 1))) end -= 1;
      if (!isPlainValue(name, text, valueStart, end)) blank(valueStart, end);
      return end;
    }
    let end = valueEnd(text, valueStart, endsWordValue);
    if (AUTH_SCHEMES.has(text.slice(valueStart, end).toLowerCase())) {
      const credentials = runEnd(text, end, isBlankChar);
      const credentialsEnd = valueEnd(text, credentials, endsWordValue);
      if (credentials > end && credentialsEnd > credentials) end = credentialsEnd;
    }
    if (kind === "cookie" && text[sign] === ":") end = cookiePairsEnd(text, end);
    if (!isPlainValue(name, text, valueStart, end)) blank(valueStart, end);
    return end;
  };

  /** The word after a secret's name with no sign between them, blanked when it reads as one; gives where the scan goes on. */
  const wordAfterName = (name: string, end: number, netrc: boolean, copula: boolean): number => {
    const valueStart = runEnd(text, end, isLineBlank);
    if (valueStart === end && !copula) return end;
    const valueStop = valueEnd(text, valueStart, endsWordValue);
    if (valueStop === valueStart) return end;
    if (!(netrc || copula || readsAsSecret(text, valueStart, valueStop)) || isPlainValue(name, text, valueStart, valueStop)) return end;
    blank(valueStart, valueStop);
    return valueStop;
  };

  /** A program's option that carries a password (`start`, `end`: the option's name); gives where the scan goes on, or -1. */
  const commandLinePassword = (start: number, end: number): number => {
    const users = USER_OPTIONS.get(program);
    if (users) {
      const valueStart = text[end] === "=" ? end + 1 : runEnd(text, end, isLineBlank);
      if (valueStart === end || !users.has(text.slice(start, end))) return -1;
      const valueStop = runEnd(text, valueStart, isNotBlank);
      const quoted = (text[valueStart] === "'" || text[valueStart] === '"') && text[valueStop - 1] === text[valueStart];
      const colon = text.slice(valueStart, valueStop).indexOf(":");
      if (colon >= 0) blank(valueStart + colon + 1, quoted ? valueStop - 1 : valueStop);
      return valueStop;
    }
    if (text.charCodeAt(start + 1) !== 0x70 || text.charCodeAt(start + 2) === 0x2d) return -1;
    // "-p" and its password, joined to it or, for the programs that allow it, apart.
    const joinedStop = runEnd(text, start + 2, isNotBlank);
    if (joinedStop > start + 2) {
      blank(start + 2, joinedStop);
      return joinedStop;
    }
    if (!APART_PASSWORD_PROGRAMS.has(program)) return -1;
    const valueStart = runEnd(text, end, isLineBlank);
    if (valueStart === end) return -1;
    const valueStop = runEnd(text, valueStart, isNotBlank);
    blank(valueStart, valueStop);
    return valueStop;
  };


  while (at < n) {
    const code = text.charCodeAt(at);
    if (code === 0x5c || code === 0x22 || code === 0x27) {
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
          at = namedValue(text.slice(open, end), "", runEnd(text, end + quote.length, isBlankChar), valueStart, false);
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
    if (end - start > NAME_LIMIT) continue;
    // No sign, blank or Chinese "是" follows, nor is this an option: nothing to judge (the common case).
    const copula = end - start > 1 && isCopula(text.charCodeAt(end - 1));
    if (!isAfterName(text.charCodeAt(end)) && code !== 0x2d && !copula) continue;
    let name = text.slice(start, end);
    const wordStart = start === 0 || isBlankChar(text.charCodeAt(start - 1));
    if (program !== "" && start >= lineEnd) program = "";
    if (code === 0x2d && program !== "" && wordStart) {
      const next = commandLinePassword(start, end);
      if (next >= 0) {
        at = next;
        continue;
      }
    }
    if (startsCommand(text, start) && (end === n || isBlankChar(text.charCodeAt(end)))) {
      if (PASSWORD_PROGRAMS.has(name)) {
        program = name;
        if (lineEnd <= start) lineEnd = text.indexOf("\n", start) < 0 ? n : text.indexOf("\n", start);
      }
    }
    // A name in an encoded query ("%3Ftoken%3D…") starts after the escape's two digits.
    if (start > 0 && text[start - 1] === "%" && isHexPair(name)) name = name.slice(2);
    // A Chinese name followed by "是" or "为" is judged without it ("密码是 …").
    if (copula) name = name.slice(0, -1);
    const option = name.startsWith("--");
    const valueStart = separatorEnd(text, end, option);
    if (valueStart < 0 || name === "") {
      if (name === "" || option || !(copula || isLineBlank(text.charCodeAt(end)))) continue;
      if (name.length === 5 && name.toLowerCase() === "login") {
        loginEnd = runEnd(text, runEnd(text, end, isLineBlank), isNotBlank);
      } else if (takesWordAfter(name)) {
        const netrc = loginEnd >= 0 && runEnd(text, loginEnd, isBlankChar) === start;
        at = wordAfterName(name, end, netrc, copula);
      }
      continue;
    }
    if (!listedSecret && !HINTS.test(name) && (name.length !== 4 || name.toLowerCase() !== "name")) {
      at = valueStart;
      continue;
    }
    // A bare name is judged with the word written before it ("duplicate key: id", "API key: …").
    const before = !option && start >= 2 && text[start - 1] === " " ? wordBefore(text, start - 1) : "";
    at = namedValue(name, before, runEnd(text, end, isBlankChar), valueStart, option);
  }
  return blankedText(text, spans);
}

/**
 * Whether a program's name at `start` may begin a command: at the text's start or after anything that
 * ends a word (a blank, a path's "/", a quote, a Chinese colon), an escaped line break ("\\ncurl") too.
 */
function startsCommand(text: string, start: number): boolean {
  if (start === 0 || !isAsciiNameChar(text.charCodeAt(start - 1))) return true;
  return start >= 2 && text[start - 2] === "\\" && ESCAPE_LETTERS.includes(text[start - 1]);
}

function isHexPair(name: string): boolean {
  return name.length >= 2 && isHexDigit(name.charCodeAt(0)) && isHexDigit(name.charCodeAt(1));
}

/** The end of a cookie header's further pairs ("; name=value") after its first value, which ends at `at`. */
function cookiePairsEnd(text: string, at: number): number {
  let end = at;
  while (text[end] === ";") {
    const name = runEnd(text, end + 1, isBlankChar);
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
  let blanked = text;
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
