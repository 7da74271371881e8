// What counts as a secret, by a member's name and by a text's shape: one rule for the raw views of
// the configuration documents, every failure text the pages show or copy, and the diagnostics export
// of the development bridge (its bridge.py keeps a copy of this rule; one table of cases,
// tests/fixtures/secret_cases.json, holds the two to one another).
import { isRecord } from "./records";

/** A name holding one of these, whatever the case, is a secret's. */
export const SECRET_NAME_PARTS: readonly string[] = ["key", "token", "secret", "password", "authorization", "credential", "cookie"];
/** A name one of whose words (split at case changes and at anything but letters and digits) is one of these. */
export const SECRET_NAME_WORDS: readonly string[] = ["pass", "passwd", "sk"];
/** Names that are a secret's only as a whole (an OAuth profile's `access` and `refresh` tokens). */
export const SECRET_NAMES: readonly string[] = ["access", "refresh"];

const BLANK = "***";

function wordsOf(name: string): string[] {
  return name
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .filter(Boolean);
}

export function isSecretName(name: string): boolean {
  const lower = name.toLowerCase();
  return (
    SECRET_NAME_PARTS.some((part) => lower.includes(part)) ||
    SECRET_NAMES.includes(lower) ||
    wordsOf(name).some((word) => SECRET_NAME_WORDS.includes(word))
  );
}

// A password in an address: scheme "://" user ":" password "@".
// The password runs to the last "@" before the path, as an address is read.
const ADDRESS_PASSWORD = /\b([a-z][a-z0-9+.-]*:\/\/[^\s/?#@:'"]*):[^\s/?#'"]*@/gi;
// A bearer credential wherever it stands.
const BEARER = /\b(bearer)\s+[A-Za-z0-9\-._~+/]+=*/gi;
// A named value: a name (bare, quoted, or quoted with escaped quotes as in JSON inside a text), ":" or
// "=", and its value (quoted alike, an authorization scheme with its credentials, or a bare word);
// an address's scheme is no name.
const NAMED_VALUE =
  /(?<![A-Za-z0-9_.-])(\\?["']?)([A-Za-z_][A-Za-z0-9_.-]*)\1(\s*[:=](?!\/\/)\s*)(\\"(?:[^"\\]|\\[^"])*\\"|"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|(?:basic|digest|token)\s+[^\s"',;&{}[\]()<>\\]+|[^\s"',;&{}[\]()<>\\]+)/gi;

// The further pairs of a cookie header ("Cookie: a=1; b=2"): secrets all of them.
const COOKIE_PAIRS = /(?:;\s*[^\s"',;&{}[\]()<>\\=]+=[^\s"',;&{}[\]()<>\\]*)*/y;

function blankValue(value: string): string {
  for (const quote of ['\\"', '"', "'"]) {
    if (value.length >= 2 * quote.length && value.startsWith(quote) && value.endsWith(quote)) {
      return value.length === 2 * quote.length ? value : `${quote}${BLANK}${quote}`;
    }
  }
  return BLANK;
}

/** The text with every secret its shape gives away blanked: address passwords, bearer credentials, secret-named values. */
export function withoutSecrets(text: string): string {
  const shaped = text.replace(ADDRESS_PASSWORD, `$1:${BLANK}@`).replace(BEARER, `$1 ${BLANK}`);
  // The value of a name that is no secret's is looked through again: it may hold a secret's name.
  const pattern = new RegExp(NAMED_VALUE.source, NAMED_VALUE.flags);
  let result = "";
  let copied = 0;
  for (let match = pattern.exec(shaped); match; match = pattern.exec(shaped)) {
    const [whole, quote, name, separator, value] = match;
    const end = match.index + whole.length;
    if (!isSecretName(name) || value === BLANK) {
      pattern.lastIndex = end - value.length;
      continue;
    }
    result += shaped.slice(copied, match.index) + quote + name + quote + separator + blankValue(value);
    copied = end;
    if (separator.includes(":") && name.toLowerCase().includes("cookie") && !/^\\?["']/.test(value)) {
      COOKIE_PAIRS.lastIndex = end;
      copied += COOKIE_PAIRS.exec(shaped)![0].length;
      pattern.lastIndex = copied;
    }
  }
  return result + shaped.slice(copied);
}

/**
 * The document with every non-empty text below a secret-named member (lists and records of them too)
 * given as `blank` makes it, and every other text without the secrets its shape gives away.
 */
export function redactedDocument(value: unknown, blank: (text: string) => string, secret = false): unknown {
  if (Array.isArray(value)) return value.map((entry) => redactedDocument(entry, blank, secret));
  if (isRecord(value)) {
    const result: Record<string, unknown> = {};
    for (const [key, member] of Object.entries(value)) result[key] = redactedDocument(member, blank, secret || isSecretName(key));
    return result;
  }
  if (typeof value !== "string" || value === "") return value;
  return secret ? blank(value) : withoutSecrets(value);
}
