#!/usr/bin/env python3
"""The development bridge: speaks the bridge protocol with local state.

It prints "BRIDGE_PORT=<port>" and "BRIDGE_TOKEN=<token>" on standard output, then serves
the console's HTTP API on 127.0.0.1 at that port and never writes to standard output
again. Every request must carry the token in X-Bridge-Token and a Host header naming
127.0.0.1 or localhost at the bridge's port.

State lives in the package folder (the base folder): JSON documents under it, skills in
its "skills" folder, the core service's log under data/.vantorix/logs. Only the Python
standard library is used.

Options (each also as an environment variable):
  --base-path DIR        VANTORIX_BRIDGE_BASE         package folder (default: from the script's place)
  --port N               VANTORIX_BRIDGE_PORT         0 picks a free port (default)
  --token TEXT           VANTORIX_BRIDGE_TOKEN        default: a random token
  --cors-origin ORIGIN   VANTORIX_BRIDGE_CORS_ORIGIN  answer CORS for that one origin (browser tests)
  --gateway-port N       VANTORIX_GATEWAY_PORT        port of the core service (18790; 0: a free one)
  --startup-seconds N    VANTORIX_DEV_STARTUP_SECONDS how long the core service takes to start (4)
  --mode LIST            VANTORIX_DEV_BRIDGE_MODE     comma-separated misbehaviours for tests:
      exit-before-port[=CODE]  write a line to standard error and exit (code 2) before the port line
      junk-lines               malformed handshake lines before a padded port line
      token-first              a token line before the port line (the real token comes later)
      no-token                 no token line: standard output ends after the port line
      empty-token              "BRIDGE_TOKEN=" with nothing after it
      hang                     print nothing and never exit
      stderr-flood[=BYTES]     that much standard-error output before the port line (2 MiB)
      stderr-lines             a few standard-error lines after the handshake
      stdout-after-handshake   keep writing to standard output after the handshake
      grandchild               start a process tree (one child leaves the process group);
                               their ids go to the file VANTORIX_DEV_BRIDGE_PIDFILE
      stall                    accept requests but never answer them
      exit-code-only=CODE      exit with CODE at once, printing nothing
      video-fail               video jobs fail after their progress steps
      video-slow[=SECONDS]     video jobs take that long (120), outliving a page visit
      desktop-never-ready      a started desktop agent never reports its API ready
      start-fails              the core service gives up during its start-up and exits 1
      update-fails             a core update answers success false

The package folder gets the stand-in helper scripts (scripts/bot-plugin-helper.mjs and
scripts/vantorix-auth-terminal.mjs) when it has none of its own; see their headers.
"""
import argparse
import base64
import hmac
import io
import json
import os
import re
import secrets
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zipfile
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


# ---------------------------------------------------------------------------------------
# Secrets, by a member's name and by a text's shape: the same rule as the page's
# frontend/data/secrets.ts, written step for step like it and held to it by the cases of
# tests/fixtures/secret_cases.json. Every step scans the text once from left to right, so the rule
# takes time linear in the text's length, and nothing in it nests as a run grows: a run of characters
# ends where a one-character pattern first finds a character outside it, and the few longer patterns
# only find where a word such as "bearer" starts. Its classes are ASCII ones (and the Chinese
# ideographs), so that both copies read a text alike whatever its script.

SECRET_BLANK = "***"
_BLANK_LENGTH = len(SECRET_BLANK)
# The kinds both copies read: token starts, programs' password options and Chinese names of secrets.
with open(os.path.join(os.path.dirname(os.path.realpath(__file__)), "secret_kinds.json"), encoding="utf-8") as _kinds:
    _SECRET_KINDS = json.load(_kinds)
# Names longer than this are no member's name in a text; a longer member's name is judged by its end.
_NAME_LIMIT = 128
_SECRET_WORDS = frozenset((
    "key", "keys", "token", "tokens", "secret", "secrets", "password", "passwords", "passwd", "pass", "pwd", "passphrase",
    "passcode", "authorization", "auth", "credential", "credentials", "cookie", "cookies", "sk", "sig", "signature", "bearer",
    "jsessionid", "apikey", "accesskey", "secretkey", "privatekey", "accesstoken", "authtoken", "refreshtoken", "apitoken",
    "clientsecret", "appsecret", "phpsessid", "sessid", "sessionid", "pw", "requirepass", "masterauth"))
_FORM_WORDS = frozenset(("value", "val", "str", "string", "text", "raw", "b64", "base64", "encoded", "hex", "data", "base"))
# Secret words that also end a name written as one word ("PGPASSWORD", "identitytoken").
_SECRET_ENDINGS = ("password", "passwd", "passphrase", "secret", "token", "apikey")
# Names that are no secret's though their words say so: the shell's working folders, a tool that writes password files.
_NOT_SECRET_NAMES = frozenset(("PWD", "OLDPWD", "htpasswd"))
# Words before "code(s)" that make it a secret's: a sign-in's spare or one-time codes.
_CODE_KINDS = frozenset(("recovery", "backup", "otp", "totp", "mfa"))
_KEY_KINDS = frozenset(("primary", "foreign", "public", "unique", "sort", "partition", "composite", "duplicate", "hot",
                        "missing", "unknown", "unexpected"))
_TOKEN_COUNTS = frozenset(("max", "min", "remaining", "total", "used", "prompt", "completion", "input", "output", "num",
                           "reasoning", "cached"))
_SECRET_NAMES = frozenset(("access", "refresh"))
# Chinese names end with their main word (the shared table's, a password's or another secret's).
_WIDE_PASSWORD_ENDINGS = tuple(_SECRET_KINDS["wideNames"]["password"])
_WIDE_SECRET_ENDINGS = _WIDE_PASSWORD_ENDINGS + tuple(_SECRET_KINDS["wideNames"]["secret"])
_PASSWORD_WORDS = frozenset(("password", "passwords", "passwd", "pass", "pwd", "pw", "passphrase", "passcode", "requirepass",
                            "masterauth") + _WIDE_PASSWORD_ENDINGS)
_AUTH_SCHEMES = frozenset(("basic", "digest", "bearer", "token", "negotiate"))

_WIDE = "\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff"
# A name's words, in one pass: a Chinese run, a run of digits, capitals not followed by a small letter
# ("HTTP" of "HTTPServer"), or small letters after at most one capital.
_NAME_WORDS = re.compile("[" + _WIDE + "]+|[0-9]+|[A-Z]+(?![a-z])|[A-Z]?[a-z]+")
_WIDE_CHAR = re.compile("[" + _WIDE + "]")
_HINTS = re.compile("secret|key|tok|pass|pw|auth|cred|cookie|sk|sig|bearer|sess|access|refresh|value|code|"
                    + "|".join(_WIDE_SECRET_ENDINGS), re.I | re.A)
_DIGITS = re.compile("[0-9]+")


def name_words(name):
    """A name's words: Chinese runs whole, the rest split at case changes, digits and anything but letters and digits."""
    return [word.lower() for word in _NAME_WORDS.findall(name)]


def _secret_kind(name, before=()):
    """What a name's value is ("", "secret", "password" or "cookie"), judged by its last word and the one before it."""
    # A name is judged by its end, and only by so much of it as a name can hold.
    name = name[-_NAME_LIMIT:]
    if not _HINTS.search(name):
        return ""
    if name.lower() in _SECRET_NAMES:
        return "secret"
    if name in _NOT_SECRET_NAMES:
        return ""
    words = list(before) + name_words(name)
    end = len(words)
    while end > 0 and (words[end - 1] in _FORM_WORDS or _DIGITS.fullmatch(words[end - 1])):
        end -= 1
    if end == 0:
        return ""
    head = words[end - 1]
    previous = words[end - 2] if end >= 2 else ""
    if _WIDE_CHAR.match(head):
        ending = next((word for word in _WIDE_SECRET_ENDINGS if head.endswith(word)), None)
        return "" if ending is None else "password" if ending in _PASSWORD_WORDS else "secret"
    if head not in _SECRET_WORDS:
        # A name written as one word that ends in a secret's word ("PGPASSWORD", "identitytoken").
        ending = next((word for word in _SECRET_ENDINGS if len(head) > len(word) and head.endswith(word)), None)
        if ending is not None and head[:-len(ending)] not in _TOKEN_COUNTS:
            return "password" if ending in _PASSWORD_WORDS else "secret"
    # A session's id, or a cookie named for the session ("laravel_session"); "chat session" in prose is none.
    if head == "id":
        return "secret" if previous == "session" else ""
    if head == "session":
        return "secret" if end - len(before) >= 2 else ""
    if head in ("code", "codes"):
        return "secret" if previous in _CODE_KINDS else ""
    if head not in _SECRET_WORDS:
        return ""
    if head in ("key", "keys") and previous in _KEY_KINDS:
        return ""
    if head in ("token", "tokens") and previous in _TOKEN_COUNTS:
        return ""
    if head in _PASSWORD_WORDS:
        return "password"
    return "cookie" if head in ("cookie", "cookies") else "secret"


def is_secret_name(name):
    return _secret_kind(str(name)) != ""


# Scanning: every run of characters ends at the first character that a one-character pattern finds
# from its start, so no step can go back over what it has passed, nor nest, whatever the run's length.
_BLANK_CHARS = " \t\n\r\f\v"
_LINE_BLANK_CHARS = " \t\f\v"
_LINE_BLANK_STARTS = tuple(_LINE_BLANK_CHARS)
_ENDS_BLANKS = re.compile(r"[^ \t\n\r\f\v]")
_ENDS_LINE_BLANKS = re.compile(r"[^ \t\f\v]")
_ENDS_NOT_BLANK = re.compile(r"[ \t\n\r\f\v]")
_ENDS_BACKSLASHES = re.compile(r"[^\\]")
_ENDS_DIGITS = re.compile("[^0-9]")
_ENDS_LETTERS = re.compile("[^A-Za-z]")
_ENDS_ASCII_NAME = re.compile(r"[^A-Za-z0-9_.-]")
_ENDS_WIDE = re.compile("[^" + _WIDE + "]")
_ENDS_KEY = re.compile(r"[^A-Za-z0-9_*-]")
_ENDS_LETTERS_DIGITS = re.compile("[^A-Za-z0-9]")
_ENDS_BASE64URL = re.compile(r"[^A-Za-z0-9_-]")
_ENDS_UPPER_DIGITS = re.compile("[^A-Z0-9]")
_ENDS_CREDENTIAL = re.compile(r"[^A-Za-z0-9._~+/-]")
_ENDS_EQUALS = re.compile("[^=]")
_ENDS_AUTHORITY = re.compile(r"[ \t\n\r\f\v/?\"\\<>`]")
# Where an address's authority ends once its password is taken to hold "/".
_ENDS_LONG_AUTHORITY = re.compile(r"[ \t\n\r\f\v?\"\\<>`@]")
_ENDS_WORD_VALUE = re.compile("[ \\t\\n\\r\\f\\v\"'`,;&{}\\[\\]()<>\\\\%\uff0c\uff1b\u3001\u3002]")
_ENDS_PASSWORD_VALUE = re.compile("[\\r\\n\"'`&,{}\\[\\]()<>\\\\%\uff0c\uff1b\u3001\u3002]")
_ENDS_COOKIE_VALUE = re.compile(r"[ \t\n\r\f\v\"',;&{}\[\]()<>\\]")
_ENDS_COOKIE_NAME = re.compile(r"[ \t\n\r\f\v\"',;&{}\[\]()<>\\=]")
_ENDS_DOUBLE_QUOTED_LINE = re.compile('["\\n]')
_ENDS_SINGLE_QUOTED_LINE = re.compile("['\\n]")
_ASCII_NAME_CHARS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-")
_SCHEME_CHARS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-")
_KEY_CHARS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_*-")
_HEX_DIGITS = frozenset("0123456789ABCDEFabcdef")
_DIGIT_CHARS = frozenset("0123456789")
_LETTER_CHARS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
_VALUE_SYMBOLS = frozenset("!#$%*+-./:=?@^_|~")


def _run_end(text, at, ends):
    """The end of the run at `at`: the first character from there that `ends` finds, or the text's end."""
    found = ends.search(text, at)
    return found.start() if found else len(text)


def _value_end(text, at, ends):
    """The end of a value at `at`: up to a character that ends it, or "%26" (an encoded "&")."""
    while True:
        found = ends.search(text, at)
        if not found:
            return len(text)
        end = found.start()
        if text[end] != "%" or text.startswith("26", end + 1):
            return end
        at = end + 1


def _is_wide(char):
    return "\u3400" <= char <= "\u4dbf" or "\u4e00" <= char <= "\u9fff" or "\uf900" <= char <= "\ufaff"


# Private key blocks: everything between the block's first line and its last, or the text's end; in a
# text that opens inside a block, everything before its last line.
_BLOCK_BEGIN = "-----BEGIN "
_BLOCK_END = "-----END "


def _blank_spans(text, spans):
    """The text with each span (start, end), in order and apart, replaced by the blank."""
    result, copied = [], 0
    for start, end in spans:
        result.append(text[copied:start] + SECRET_BLANK)
        copied = end
    return "".join(result) + text[copied:]


def _private_marker(text, marker, start):
    """The first private key marker opening with `marker` at or after `start`, as (marker start, label end), or None."""
    at = start
    while True:
        found = text.find(marker, at)
        if found < 0:
            return None
        label_start = found + len(marker)
        label_end = text.find("-----", label_start)
        if label_end < 0:
            return None
        if label_end - label_start <= 64 and text[label_start:label_end].endswith(("PRIVATE KEY", "PRIVATE KEY BLOCK")):
            return found, label_end
        at = label_end


def _private_key_spans(text):
    at = 0
    # A text that opens inside a block (a log's tail, output kept from its end) names a private key first in
    # the block's last line, with no first line (whole or with its start blanked) before it: all before that
    # last line is the key's body.
    first_end = _private_marker(text, _BLOCK_END, 0)
    if first_end is not None and text.find("PRIVATE KEY") > first_end[0]:
        if first_end[0] > 0:
            yield 0, first_end[0]
        at = first_end[0] + len(_BLOCK_END)
    while True:
        begin = _private_marker(text, _BLOCK_BEGIN, at)
        if begin is None:
            return
        body_start = begin[1] + 5
        end = text.find(_BLOCK_END, body_start)
        if end < 0:
            yield body_start, len(text)
            return
        yield body_start, end
        at = end + len(_BLOCK_END)


# A password in an address: scheme "://" user ":" password "@", the slashes escaped or not ("https:\/\/"
# in JSON). The authority runs to a blank, "/", "?", a quote or a backslash; the password to its last
# "@", and it may hold "#" and "'" unencoded. A password may hold "/" or "?" as well: when the authority ends
# at one with a colon but no "@", and what follows the colon is no port, the password runs on to the next "@".
# Where an address's "//" may follow its scheme's ":" (each slash may be escaped).
_ADDRESS_MARK = re.compile(r":[/\\]")


def _slashes_end(text, at):
    """The end of "//" after an address's scheme at `at` (each slash may be escaped), or -1."""
    if text.startswith("//", at):
        return at + 2
    if not text.startswith(("/", "\\"), at):
        return -1
    end = at
    for _ in range(2):
        end = _run_end(text, end, _ENDS_BACKSLASHES)
        if end >= len(text) or text[end] != "/":
            return -1
        end += 1
    return end


def _address_password_spans(text):
    at = 0
    while True:
        found = _ADDRESS_MARK.search(text, at)
        if not found:
            return
        mark = found.start()
        at = mark + 1
        start = _slashes_end(text, mark + 1)
        if start < 0:
            continue
        stop = _run_end(text, start, _ENDS_AUTHORITY)
        at = max(start, stop)
        if mark == 0 or text[mark - 1] not in _SCHEME_CHARS:
            continue
        colon = text.find(":", start, stop)
        if colon < 0:
            continue
        at_sign = text.rfind("@", start, stop)
        if (at_sign < 0 and stop < len(text) and text[stop] in "/?" and colon > start
                and _run_end(text, colon + 1, _ENDS_DIGITS) < stop):
            further = _run_end(text, stop + 1, _ENDS_LONG_AUTHORITY)
            if further >= len(text) or text[further] != "@":
                at = further
                continue
            at_sign = further
            at = further + 1
        if at_sign < colon:
            continue
        if text[colon + 1:at_sign] in ("", SECRET_BLANK):
            continue
        yield colon + 1, at_sign


# Keys and tokens wherever they stand, told by their well-known starts ("Incorrect API key provided:
# sk-…", an address's user "ghp_…@", a chat bot's "xoxb-…"; the shared table holds each start with the
# characters of its body and the least length of that), signed web tokens (three base64url parts, the
# first a JSON header, "eyJ") and two chat bots' tokens by their shape: an id in base64, a stamp and a
# signature ("MTA….Gx….…"), or a bot's number, ":" and "AA…".
# The classes a token's body is read by, as the shared table names them (each by what ends it).
_TOKEN_BODIES = {
    "key": _ENDS_KEY,
    "alnum": _ENDS_LETTERS_DIGITS,
    "upper": _ENDS_UPPER_DIGITS,
    "hex": re.compile("[^0-9A-Fa-f]"),
    "dotted": re.compile(r"[^A-Za-z0-9_.-]"),
}
# Each token start with the class of its body and the body's least length.
_TOKEN_STARTS = {start: (_TOKEN_BODIES[body], least) for start, body, least in _SECRET_KINDS["tokenStarts"]}


def _tree_pattern(words):
    """A pattern for any of the words, their common starts written once (so a search tries one letter, not every word)."""
    branches = {}
    whole = False
    for word in words:
        if word == "":
            whole = True
        else:
            branches.setdefault(word[0], []).append(word[1:])
    parts = [re.escape(first) + _tree_pattern(branches[first]) for first in sorted(branches)]
    if not parts:
        return ""
    body = parts[0] if len(parts) == 1 and not whole else "(?:" + "|".join(parts) + ")"
    return body + "?" if whole else body


_WEB_TOKEN_START = "eyJ"
_BOT_ID_STARTS = "MNO"
_BOT_NUMBER_MARK = ":AA"
_KEY_START = re.compile("(?<![A-Za-z0-9_-])(?:" + _tree_pattern(list(_TOKEN_STARTS) + [_WEB_TOKEN_START])
                        + "|[" + _BOT_ID_STARTS + r"](?=[A-Za-z0-9_-]{23,27}\.)|[0-9]{6,12}" + _BOT_NUMBER_MARK + ")")
_WEB_TOKEN_MIN_HEADER = 10
_BOT_STAMP = (6, 7)
_BOT_SIGNATURE_MIN = 27
_BOT_NUMBER_SECRET_MIN = 30


def _judged_spans(text, starts, judge):
    """The spans judge(text, match) gives for the matches of starts, from left to right; the search
    goes on after a span, or after a match that gives none."""
    at = 0
    while True:
        match = starts.search(text, at)
        if not match:
            return
        span = judge(text, match)
        if span:
            yield span
        at = span[1] if span else match.end()


def _web_token_end(text, at):
    header = _run_end(text, at, _ENDS_BASE64URL)
    if header - at < _WEB_TOKEN_MIN_HEADER or not text.startswith(".", header):
        return -1
    payload = _run_end(text, header + 1, _ENDS_BASE64URL)
    if payload == header + 1 or not text.startswith(".", payload):
        return -1
    return _run_end(text, payload + 1, _ENDS_BASE64URL)


def _bot_token_end(text, at):
    """The end of a chat bot's three-part token at `at` (its id was found followed by "."), or -1."""
    token_id = _run_end(text, at, _ENDS_BASE64URL)
    stamp = _run_end(text, token_id + 1, _ENDS_BASE64URL)
    if not _BOT_STAMP[0] <= stamp - token_id - 1 <= _BOT_STAMP[1] or not text.startswith(".", stamp):
        return -1
    signature = _run_end(text, stamp + 1, _ENDS_BASE64URL)
    return signature if signature - stamp - 1 >= _BOT_SIGNATURE_MIN else -1


def _key_or_token(text, start):
    mark = start.group(0)
    if mark == _WEB_TOKEN_START:
        end = _web_token_end(text, start.start())
        return None if end < 0 else (start.start(), end)
    if len(mark) == 1:
        end = _bot_token_end(text, start.start())
        return None if end < 0 else (start.start(), end)
    token = _TOKEN_STARTS.get(mark)
    if token is None:
        # A bot's number and ":AA": the rest of its secret is a run of base64url.
        end = _run_end(text, start.end(), _ENDS_BASE64URL)
        return (start.start(), end) if end - start.end() >= _BOT_NUMBER_SECRET_MIN else None
    ends, least = token
    end = _run_end(text, start.end(), ends)
    # A sentence's full stop after a dotted token is none of it.
    while end > start.end() and text[end - 1] == ".":
        end -= 1
    # A body that goes on in other characters is a name's ("hf_hub_download"), not a key's.
    if end < len(text) and text[end] in _KEY_CHARS:
        return None
    return (start.start(), end) if end - start.end() >= least else None


def _is_provider_key(text):
    """True when the whole text is a provider key."""
    start = _KEY_START.match(text)
    if not start or start.group(0) not in _TOKEN_STARTS:
        return False
    span = _key_or_token(text, start)
    return span is not None and span[1] == len(text)


# Secrets in an address's path: a chat webhook's "/services/T…/B…/<secret>" or "/webhooks/<id>/<secret>",
# a bot API's "/bot<id>:<secret>", a bot's hook address "/hook/<secret>".
_PATH_SECRET_START = re.compile(r"/(?:services/T[A-Z0-9]|webhooks/[0-9]|bot[0-9]|(?:web)?hook/)")
_PATH_SECRET_MIN = 8
_HOOK_SECRET_MIN = 16


def _path_secret(text, start):
    mark = start.group(0)
    at = start.end()
    if mark.endswith("hook/"):
        end = _run_end(text, at, _ENDS_BASE64URL)
        holds_digit = any("0" <= char <= "9" for char in text[at:end])
        return (at, end) if end - at >= _HOOK_SECRET_MIN and holds_digit else None
    if mark.startswith("/services/"):
        at = _run_end(text, at, _ENDS_UPPER_DIGITS)
        if not text.startswith("/B", at):
            return None
        team = _run_end(text, at + 2, _ENDS_UPPER_DIGITS)
        if team == at + 2:
            return None
        at = team
    else:
        at = _run_end(text, at, _ENDS_DIGITS)
    if not text.startswith(":" if mark.startswith("/bot") else "/", at):
        return None
    end = _run_end(text, at + 1, _ENDS_BASE64URL)
    return (at + 1, end) if end - (at + 1) >= _PATH_SECRET_MIN else None


# A bearer credential wherever it stands; "the bearer of this note" holds none: a credential has eight
# characters or more, or one that is no letter. A challenge's parameter (`Bearer realm="api"`) is none.
_BEARER = re.compile(r"(?<![A-Za-z0-9_])bearer(?![A-Za-z0-9_])", re.I | re.A)
_BEARER_WORD_MAX = 24
_ENDS_LOWER = re.compile("[^a-z]")


def _bearer_credential(text, word):
    after = word.end()
    start = _run_end(text, after, _ENDS_BLANKS)
    body = _run_end(text, start, _ENDS_CREDENTIAL)
    if start == after or body == start:
        return None
    end = _run_end(text, body, _ENDS_EQUALS)
    if end - start < 8 and _run_end(text, start, _ENDS_LETTERS) == end:
        return None
    # A word of prose ("Bearer authentication is required").
    if (end - start <= _BEARER_WORD_MAX and _run_end(text, start, _ENDS_LOWER) == end and text.startswith(" ", end)
            and text[end + 1:end + 2] not in ("", " ", "\t", "\n", "\r", "\f", "\v")):
        return None
    if end > body and text.startswith(("\"", "'"), end):
        return None
    return start, end


# Named values: a name (bare, quoted, or quoted with escaped quotes as in JSON inside a text, at any
# depth of escaping), ":", "：" or "=" (or "%3D" in an encoded query; or blanks after an option's
# "--name"), and its value. An address's scheme is no name. A secret's value goes: a quoted one to its
# closing quote, an authorization to the end of its credentials, a cookie header with its further
# pairs, a password to the end of its line, any other to the end of its word. The value of a list
# entry `"name": "<secret name>"` that follows it is a secret's too.
#
# Without a sign, a secret's name also takes the word after it on its line when that word reads as a
# secret ("token xoxb-…", "password hunter2", but not "token expired"), and always in a netrc line
# ("login u password p"); a Chinese name takes it after "是" or "为" ("密码是 hunter2"). An unquoted value
# that is a plain answer ("auth: ok", "使用令牌：否") or a count after a plural ("secrets: 3 loaded") is no secret.
#
# Credentials on a command line are told by the program the line runs (and goes on running in a line
# after one that ends in "\\", "`" or "^"): the shared table names each program's options that carry a
# password, alone or after a user ("user:password" of curl, "user%password" of smbclient), and the options
# a password may be joined to ("-pSecret"). An element's text is told by its name (`<password>…</password>`),
# and a reference's key that names a secret ("key: password", `<add key="ApiKey" value="…"/>`) is no secret
# itself: the value after it is. Values already masked ("******"), a variable's name ("$TOKEN") and a help
# text's name for an option's value ("--password TEXT") are kept.
_ESCAPE_LETTERS = "nrtbf"
_WIDE_COPULAS = "是为為"
_PLAIN_ANSWERS = frozenset((
    "ok", "yes", "no", "true", "false", "none", "null", "nil", "on", "off", "enabled", "disabled", "missing", "empty",
    "invalid", "expired", "required", "unset", "n/a", "valid", "failed", "success", "succeeded", "active", "inactive",
    "revoked", "present", "absent", "set", "configured", "denied", "changed", "updated", "saved", "accepted", "rejected",
    "verified", "unverified", "pending", "unknown", "default", "hidden", "masked", "redacted", "rotated", "ignored",
    "skipped", "error", "provided", "loaded", "found", "not", "correct", "incorrect", "wrong", "ready", "value", "values"))
_PLAIN_ANSWER_LIMIT = 10
_COUNTED = ("keys", "tokens", "secrets", "passwords", "credentials", "cookies")
# A program's options that carry a password: the separator before it in a "user<sep>password" value, or
# "" for the password itself; the words that must follow the program's name; the options a password may
# be joined to.
_PROGRAMS = {name: (program.get("after", ""), program.get("options", {}), tuple(program.get("joined", ())))
             for name, program in _SECRET_KINDS["programs"].items()}
# What ends a command line that goes on in the next line ("\\" in a shell, "`" in PowerShell, "^" in cmd).
_CONTINUATIONS = "\\`^"
# The words a help text names an option's value by ("--password string"), besides capitals ("TEXT") and "<token>".
_VALUE_NAMES = frozenset(("string", "str", "text", "value"))
_ENDS_PLACEHOLDER = re.compile("[^A-Z_-]")
_ENDS_MASK = re.compile("[^*.\u2022\u2026]")
_MASK_CHAR = re.compile("[*.\u2022\u2026]")
# What a value kept as it is may start with besides a mask: a variable's "$" or "%", a key block's dashes.
_KEPT_STARTS = frozenset("$%-")
_ENDS_UPPER = re.compile("[^A-Z]")
_MASK_MIN = 3
_MASK_HINT_MAX = 4
_MASK_PREFIX_MAX = 8
_ENDS_RANGE = re.compile("[^0-9~.-]")
_ENDS_SPACES_LETTERS = re.compile("[^ A-Za-z]")
# How far a label may follow the secret's name it speaks of ("password for user 'admin':").
_PHRASE_LIMIT = 64
# The first letters of the words that lead from a secret's name to its value ("is", "was", "for").
_PHRASE_STARTS = frozenset("iIwWfF")
# Names whose value names a secret rather than holding one ("key: password" of a secret's reference).
_LABEL_NAMES = frozenset(("key",))
# Secret words too common in prose to take the word after them with no sign between ("key 42", "auth failed").
_NOT_APART = frozenset((
    "key", "keys", "tokens", "secrets", "passwords", "credential", "credentials", "cookie", "cookies", "pass", "auth", "sk",
    "sig", "signature", "bearer", "authorization", "access", "refresh"))
# What may follow a name that is judged: blanks, a sign, or "%" of "%3D".
_AFTER_NAME = frozenset(" \t\n\r\f\v=:%\uff1a")


# What opens a quoted name (backslashes escape its quote), and where a name or a quote may start.
_QUOTES = "\\\"'`"
_NAME_OR_QUOTE = re.compile("[A-Za-z0-9_.\\-" + re.escape(_QUOTES) + _WIDE + "]")


def _is_name_char(char):
    return char in _ASCII_NAME_CHARS or (char >= "\u3400" and _is_wide(char))


def _starts_command(text, start):
    """Whether a program's name at `start` may begin a command: at the text's start or after anything that
    ends a word (a blank, a path's "/", a quote, a Chinese colon), an escaped line break ("\\ncurl") too."""
    if start == 0 or text[start - 1] not in _ASCII_NAME_CHARS:
        return True
    return start >= 2 and text[start - 2] == "\\" and text[start - 1] in _ESCAPE_LETTERS


def _name_end(text, at):
    return _run_end(text, at, _ENDS_ASCII_NAME if text[at] < "\x80" else _ENDS_WIDE)


def _quote_end(text, at):
    """The end of a quote that opens at `at` (backslashes, then a quote or a back-quote; or a quote written as
    its escape, "\\u0022"), or -1."""
    if at >= len(text) or text[at] not in _QUOTES:
        return -1
    quote = _run_end(text, at, _ENDS_BACKSLASHES)
    if quote < len(text) and text[quote] in "\"'`":
        return quote + 1
    return quote + 5 if quote > at and text.startswith(("u0022", "u0027"), quote) else -1


def _closed_quote(text, opening, opened):
    """Where the quoted text that opened at `opening` (its quote ends at `opened`) closes, as (its closing
    quote's start, end), or None."""
    if text[opened - 1] in _DIGIT_CHARS:
        # A quote written as its escape closes at the same escape.
        close = text.find(text[opening:opened], opened)
        return None if close < 0 else (close, close + opened - opening)
    escapes = opened - opening - 1
    close = _closing_quote(text, opened, text[opened - 1], escapes)
    return None if close < 0 else (close, close + escapes + 1)


def _is_kept_value(text, start, end):
    """A value text[start:end] that holds no secret: one already masked ("******", "****Wx9z", "sk-****abcd"), or a
    variable's name ("$TOKEN", "${{ secrets.X }}", "$(cat key)", "%PASSWORD%"), or a key block's marker ("-----BEGIN …")."""
    first = text[start:start + 1]
    if first in _KEPT_STARTS:
        following = text[start + 1:start + 2]
        if first == "$":
            return following != "" and (following in _LETTER_CHARS or following in "_{(")
        if first == "%":
            return end - start >= 3 and following != "" and following in _LETTER_CHARS and text[end - 1] == "%"
        # A key block's marker: the block's own pass blanks what lies between its markers.
        if text.startswith("-----", start):
            return True
    # A mask may keep a key's start and its last characters ("sk-****abcd"); a value shorter than a mask is none.
    if end - start < _MASK_MIN or not _MASK_CHAR.search(text, start, min(end, start + _MASK_PREFIX_MAX + 1)):
        return False
    prefix = _run_end(text, start, _ENDS_BASE64URL)
    mask_start = prefix if start < prefix <= start + _MASK_PREFIX_MAX and text[prefix - 1] in "-_" else start
    masked = min(_run_end(text, mask_start, _ENDS_MASK), end)
    return (masked - mask_start >= _MASK_MIN and end - masked <= _MASK_HINT_MAX
            and _run_end(text, masked, _ENDS_LETTERS_DIGITS) >= end)


def _is_value_name(text, start, end):
    """An option's value text[start:end] as a help text names it: "TEXT", "API_KEY", "<token>", "string"."""
    if text.startswith(("<", "[", "{"), start):
        return True
    if end - start >= 2 and _run_end(text, start, _ENDS_PLACEHOLDER) >= end and text[start] in _LETTER_CHARS:
        return True
    return end - start <= 6 and text[start:end] in _VALUE_NAMES


def _holds_sign(word):
    """Whether a word holds a name's sign: ":", "：", "%3D", or "=" before anything but padding."""
    if ":" in word or "\uff1a" in word or "%3D" in word or "%3d" in word:
        return True
    return "=" in word and any(word[at + 1] != "=" for at in range(len(word) - 1) if word[at] == "=")


def _holds_no_digit(text, start, end):
    return not any(char in _DIGIT_CHARS for char in text[start:end])


def _command_end(text, start):
    """The end of a command that starts at `start`: its line's end, or a later line's when it goes on there."""
    at = start
    while True:
        line = text.find("\n", at)
        if line < 0:
            return len(text)
        last = line
        while last > at and text[last - 1] in "\r \t\f\v":
            last -= 1
        if last == at or text[last - 1] not in _CONTINUATIONS:
            return line
        at = line + 1


def _followed_by(text, at, after):
    """Whether the words `after` follow the blanks at `at`, and end there."""
    start = _run_end(text, at, _ENDS_LINE_BLANKS)
    end = start + len(after)
    return start > at and text.startswith(after, start) and (end == len(text) or text[end] in _BLANK_CHARS)


def _closing_quote(text, start, quote, escapes):
    """Where the quoted text that opened with `escapes` backslashes before its quote closes (the index of
    its closing backslashes), or -1: at a quote whose backslashes are the opening's count plus a whole
    number of the escaped backslashes of that depth."""
    at = start
    while True:
        found = text.find(quote, at)
        if found < 0:
            return -1
        run = 0
        while found - run - 1 >= start and text[found - run - 1] == "\\":
            run += 1
        if run >= escapes and (run - escapes) % (2 * (escapes + 1)) == 0:
            return found - escapes
        at = found + 1


def _blanks_end(text, at):
    """The end of the blanks at `at` (most names and values have none after them)."""
    return _run_end(text, at, _ENDS_BLANKS) if at < len(text) and text[at] in _BLANK_CHARS else at


def _separator_end(text, at, option):
    """The end of the separator after a name that ends at `at`, or -1."""
    sign = text[at:at + 1]
    mark = at
    if sign != "" and sign in _BLANK_CHARS:
        mark = _run_end(text, at, _ENDS_BLANKS)
        sign = text[mark:mark + 1]
    if sign == "=" or sign == "\uff1a" or (sign == ":" and not text.startswith("//", mark + 1)):
        following = text[mark + 1:mark + 2]
        return _run_end(text, mark + 1, _ENDS_BLANKS) if following != "" and following in _BLANK_CHARS else mark + 1
    if mark == at and sign == "%" and text[mark + 1:mark + 3].upper() == "3D":
        return mark + 3
    if option and at < mark < len(text) and sign != "-":
        return mark
    return -1


def _word_before(text, at):
    """The letters written right before a blank at `at` (the last 32 of them at most)."""
    start = at
    while start > 0 and at - start < 32 and text[start - 1] in _LETTER_CHARS:
        start -= 1
    return text[start:at]


def _reads_as_secret(value):
    """A word that reads as a secret, not as prose: it holds a digit or a sign, or mixes cases with a
    capital past its first letter ("hunterTwo", not "Expired" nor "ID")."""
    # A word that starts past ASCII is prose; one that goes on past it is judged by its ASCII head, which
    # the rule reads alike once what follows the head has been blanked.
    wide = next((index for index, char in enumerate(value) if char >= "\x80"), len(value))
    if wide == 0:
        return False
    value = value[:wide]
    # A sentence's full stop is no part of the word ("The password is incorrect.").
    if len(value) > 1 and value.endswith("."):
        value = value[:-1]
    if any(char in _DIGIT_CHARS or char in _VALUE_SYMBOLS for char in value):
        return True
    return any("a" <= char <= "z" for char in value) and any("A" <= char <= "Z" for char in value[1:])


def _is_plain_value(name, text, start, end):
    """An unquoted value text[start:end] that says something of the secret rather than holding it."""
    if end <= start:
        return False
    first = text[start]
    if first >= "\u3400" and _is_wide(first):
        return not _ENDS_WIDE.search(text, start, end)
    if "0" <= first <= "9":
        return not _ENDS_DIGITS.search(text, start, end) and name.lower().endswith(_COUNTED)
    return 2 <= end - start <= _PLAIN_ANSWER_LIMIT and text[start:end].lower() in _PLAIN_ANSWERS


def _cookie_pairs_end(text, at):
    """The end of a cookie header's further pairs ("; name=value") after its first value, which ends at `at`."""
    end = at
    while text.startswith(";", end):
        name = _run_end(text, end + 1, _ENDS_BLANKS)
        name_stop = _run_end(text, name, _ENDS_COOKIE_NAME)
        if name_stop == name or not text.startswith("=", name_stop):
            break
        end = _run_end(text, name_stop + 1, _ENDS_COOKIE_VALUE)
    return end


# How many names' kinds a scan keeps at most.
_KEPT_KINDS = 256


def _without_named_values(text):
    n = len(text)
    kinds = {}
    # The stretches of the text between its blanks so far (the blank joins them), where the text is copied
    # to and where the last blank ends; whether the last value named a secret.
    kept = []
    copied = 0
    blank_end = -1
    listed_secret = False
    # The program the current line runs and where that line ends; where a netrc line's login ends.
    program = ""
    line_end = -1
    login_end = -1

    def blank(start, end):
        if end <= start or (end - start == _BLANK_LENGTH and text.startswith(SECRET_BLANK, start)):
            return
        nonlocal copied, blank_end
        kept.append(text[copied:start])
        copied = blank_end = end

    hints = {}

    def hinted(name):
        """Whether a name holds a hint of a secret's, kept for the last names asked about as kinds are."""
        hint = hints.get(name)
        if hint is None:
            hint = _HINTS.search(name) is not None
            if len(hints) >= _KEPT_KINDS:
                hints.clear()
            hints[name] = hint
        return hint

    def kind_of(name, before):
        """The kind of a name (`before`: the word written before it, or ""). The names judged last are kept, a
        bounded number of them, for texts that repeat a few names many times."""
        key = before + " " + name if before else name
        kind = kinds.get(key)
        if kind is None:
            kind = _secret_kind(name, name_words(before) if before else ()) if _HINTS.search(name) else ""
            if len(kinds) >= _KEPT_KINDS:
                kinds.clear()
            kinds[key] = kind
        return kind

    def named_value(name, before, sign, value_start, option):
        """Judges a name and blanks its value (`sign`: where its ":" or "=" stands); gives where the scan goes on."""
        kind = None if before else kinds.get(name)
        if kind is None:
            kind = kind_of(name, before)
        nonlocal listed_secret
        listed = listed_secret and name.lower() == "value"
        listed_secret = False
        if kind == "" and not listed:
            if len(name) == 4 and name.lower() == "name":
                label_end(value_start)
            return value_start
        if len(name) <= 4 and name[0] < "\x80" and name.lower() in _LABEL_NAMES:
            # A key that names a setting ("key: password", `key="Theme"`) holds no secret; when it names a secret
            # (`key="ApiKey"`), the value after it is one.
            named = label_end(value_start)
            if named >= 0:
                return named
        opened = _quote_end(text, value_start) if value_start < n and text[value_start] in _QUOTES else -1
        if opened >= 0:
            close = _closed_quote(text, value_start, opened)
            if close is None:
                blank(opened, n)
                return n
            if not _is_kept_value(text, opened, close[0]):
                blank(opened, close[0])
            return close[1]
        if option:
            end = _run_end(text, value_start, _ENDS_NOT_BLANK)
            if end > value_start and not _is_kept_value(text, value_start, end) and not _is_value_name(text, value_start, end):
                blank(value_start, end)
            return end
        if kind == "password":
            found = _ENDS_PASSWORD_VALUE.search(text, value_start)
            end = found.start() if found else n
            if end < n and text[end] == "%":
                end = _value_end(text, end, _ENDS_PASSWORD_VALUE)
            while end > value_start and text[end - 1] in _LINE_BLANK_CHARS:
                end -= 1
            # A count of passed tests ("pass: 12 tests").
            if len(name) == 4 and name.lower() == "pass" and is_count(value_start, end):
                return end
            if (end > value_start and not _is_plain_value(name, text, value_start, end)
                    and not _is_kept_value(text, value_start, end)):
                blank(value_start, end)
            return end
        end = _value_end(text, value_start, _ENDS_WORD_VALUE)
        if text[value_start:end].lower() in _AUTH_SCHEMES:
            credentials = _blanks_end(text, end)
            credentials_end = _value_end(text, credentials, _ENDS_WORD_VALUE)
            # A scheme's name alone ("Authorization: Bearer <token>") holds no secret.
            if credentials == end or credentials_end == credentials:
                return end
            end = credentials_end
        if kind == "cookie" and text[sign] == ":":
            end = _cookie_pairs_end(text, end)
        # Code that reads the secret from elsewhere ("os.environ[…]", "getenv(…)").
        if text.startswith(("(", "["), end):
            return end
        if (end > value_start and not _is_plain_value(name, text, value_start, end)
                and not _is_kept_value(text, value_start, end)):
            blank(value_start, end)
        return end

    def label_end(value_start):
        """Where a value at `value_start` that is a name without digits (quoted alike on both sides, or bare and
        alone) ends, or -1; when it is a secret's name, the value after it is a secret's."""
        opened = _quote_end(text, value_start)
        start = opened if opened >= 0 else value_start
        end = _name_end(text, start) if start < n and _is_name_char(text[start]) else start
        if end == start or end - start > _NAME_LIMIT:
            return -1
        if opened >= 0:
            if not text.startswith(text[value_start:opened], end):
                return -1
        elif end < n and (text[end] == "%" or not _ENDS_WORD_VALUE.match(text, end)):
            return -1
        if not _holds_no_digit(text, start, end):
            return -1
        nonlocal listed_secret
        listed_secret = kind_of(text[start:end], "") != ""
        return end + opened - value_start if opened >= 0 else end

    def word_after_name(name, end, netrc, copula):
        """The word after a secret's name with no sign between them, blanked when it reads as one; gives where the scan goes on."""
        value_start = _run_end(text, end, _ENDS_LINE_BLANKS)
        if value_start == end and not copula:
            return end
        value_stop = _value_end(text, value_start, _ENDS_WORD_VALUE)
        value = text[value_start:value_stop]
        if value == "":
            return end
        # A label of its own ("Token usage: 1532"), a named value of its own ("key=…", "url:…") or a program's
        # option ("-p") is no value.
        if _holds_sign(value):
            return end
        if value[0] == "-" and value[1:2] != "" and (value[1] in _LETTER_CHARS or value[1] == "-"):
            return end
        if not (netrc or copula or _reads_as_secret(value)) or _is_plain_value(name, text, value_start, value_stop):
            return end
        if _is_kept_value(text, value_start, value_stop) or (copula and is_measure(value_start, value_stop)):
            return end
        blank(value_start, value_stop)
        return value_stop

    def is_measure(start, end):
        """A word text[start:end] after "是" or "为" that tells of the secret ("密码为 8 位", "密钥为 RSA 2048 位"): a
        count before a unit, or a capital name before more words."""
        if not ("0" <= text[start] <= "9" or "A" <= text[start] <= "Z"):
            return False
        after = _run_end(text, end, _ENDS_LINE_BLANKS)
        if after == end or after >= n:
            return False
        if text[start] in _DIGIT_CHARS and _run_end(text, start, _ENDS_RANGE) >= end:
            return _is_wide(text[after])
        return end - start <= _PLAIN_ANSWER_LIMIT and _run_end(text, start, _ENDS_UPPER) >= end

    def is_count(start, end):
        """A value text[start:end] that is a number and the word it counts ("12 tests")."""
        digits = _run_end(text, start, _ENDS_DIGITS)
        return start < digits < end and text[digits] == " " and text[digits + 1:digits + 2] != "" and text[digits + 1] in _LETTER_CHARS

    def phrase_value(name, end):
        """A secret's name followed by words that end in a label ("password for user 'admin': …", "passphrase
        for key id_ed25519: …", "password is: …") or by "is" ("the password is …"); gives where the scan goes on, or -1."""
        word = _run_end(text, end, _ENDS_LINE_BLANKS)
        if text[word:word + 1] not in _PHRASE_STARTS:
            return -1
        word_end = _run_end(text, word, _ENDS_LETTERS)
        said = text[word:word_end].lower()
        if said in ("is", "was"):
            if text.startswith(":", word_end):
                value_start = _run_end(text, word_end + 1, _ENDS_LINE_BLANKS)
                return named_value(name, "", word_end, value_start, False) if value_start > word_end + 1 else -1
            if not text.startswith(_LINE_BLANK_STARTS, word_end):
                return -1
            value_start = _run_end(text, word_end, _ENDS_LINE_BLANKS)
            value_stop = _value_end(text, value_start, _ENDS_WORD_VALUE)
            if value_stop == value_start or is_count(value_start, _run_end(text, value_stop, _ENDS_SPACES_LETTERS)):
                return -1
            return word_after_name(name, word_end, False, False)
        if said != "for" or not text.startswith(_LINE_BLANK_STARTS, word_end):
            return -1
        # The label's ":" within a few words, followed by a blank.
        for at in range(word_end, min(n, word_end + _PHRASE_LIMIT)):
            char = text[at]
            if char == "\n":
                return -1
            if char in ":\uff1a" and text.startswith(_LINE_BLANK_STARTS, at + 1):
                value_start = _run_end(text, at + 1, _ENDS_LINE_BLANKS)
                return named_value(name, "", at, value_start, False)
        return -1

    def blank_credential(start, end, separator, joined):
        """Blanks a command line's password value text[start:end] with its quotes, or what follows `separator`
        in a "user<separator>password" one."""
        first, stop = start, end
        if stop - first >= 2 and text[first] in "'\"" and text[stop - 1] == text[first]:
            first += 1
            stop -= 1
        if separator:
            mark = text.find(separator, first, stop)
            if mark < 0:
                return
            first = mark + 1
        if stop <= first or _is_kept_value(text, first, stop) or (not joined and _is_value_name(text, first, stop)):
            return
        if separator:
            blank(first, stop)
        else:
            blank(start, end)

    def command_value_end(at):
        """The end of a command line's value at `at`: to a blank, and a quoted one past its closing quote on the line."""
        quote = text[at]
        if quote in "'\"":
            close = _run_end(text, at + 1, _ENDS_DOUBLE_QUOTED_LINE if quote == '"' else _ENDS_SINGLE_QUOTED_LINE)
            # A word goes on past its closing quote ("'pass'word" is one word to a shell).
            if close < n and text[close] == quote:
                return _run_end(text, close + 1, _ENDS_NOT_BLANK)
        found = _ENDS_NOT_BLANK.search(text, at)
        return found.start() if found else n

    def command_line_password(start, end):
        """A program's option that carries a password (`start`, `end`: the option's name); gives where the scan goes on, or -1."""
        _, options, joined_options = _PROGRAMS[program]
        # A password joined to its option ("-pSecret", "-uuser:secret").
        for joined in joined_options:
            value_start = start + len(joined)
            if (value_start < n and text.startswith(joined, start) and text[value_start] != "-"
                    and text[value_start] not in _BLANK_CHARS):
                value_stop = command_value_end(value_start)
                blank_credential(value_start, value_stop, options.get(joined, ""), True)
                return value_stop
        if end - start > _NAME_LIMIT:
            return -1
        separator = options.get(text[start:end])
        if separator is None:
            return -1
        value_start = end + 1 if text.startswith("=", end) else _run_end(text, end, _ENDS_LINE_BLANKS)
        if value_start == end or value_start >= n or text[value_start] in _BLANK_CHARS:
            return -1
        value_stop = command_value_end(value_start)
        blank_credential(value_start, value_stop, separator, False)
        return value_stop

    def element_text(start, end):
        """The text of a secret-named element (`<password>…</password>`) whose name text[start:end] is followed by
        ">"; gives where the scan goes on."""
        content_start = end + 1
        content_end = text.find("<", content_start)
        if content_end < 0:
            content_end = n
        closing = content_end + 2 + end - start
        if (not text.startswith("</", content_end) or not text.startswith(text[start:end], content_end + 2)
                or not text.startswith(">", closing)):
            return content_start
        if kind_of(text[start:end], "") == "":
            return content_start
        first = _blanks_end(text, content_start)
        last = content_end
        while last > first and text[last - 1] in _BLANK_CHARS:
            last -= 1
        if last > first and not _is_kept_value(text, first, last) and not _is_plain_value("", text, first, last):
            blank(first, last)
        return content_end

    at = 0
    while at < n:
        char = text[at]
        if char in _QUOTES:
            # A quoted name: the same quote (escaped alike) on both sides of it.
            opened = _quote_end(text, at)
            if opened < 0:
                # Backslashes before no quote: an escape, whose letter ("\\n" before a name) is no part of a name.
                at = _run_end(text, at, _ENDS_BACKSLASHES)
                if at < n and text[at] in _ESCAPE_LETTERS:
                    at += 1
                continue
            end = _name_end(text, opened) if opened < n and _is_name_char(text[opened]) else opened
            quote = text[at:opened]
            if opened < end <= opened + _NAME_LIMIT and text.startswith(quote, end):
                value_start = _separator_end(text, end + len(quote), False)
                if value_start >= 0:
                    at = named_value(text[opened:end], "", _blanks_end(text, end + len(quote)), value_start, False)
                    continue
            at = opened
            continue
        if char not in _ASCII_NAME_CHARS and not ("\u4e00" <= char <= "\u9fff" or char >= "\u3400" and _is_wide(char)):
            # Nothing before the next name or quote is read.
            found = _NAME_OR_QUOTE.search(text, at + 1)
            at = found.start() if found else n
            continue
        start = at
        found = (_ENDS_ASCII_NAME if char < "\x80" else _ENDS_WIDE).search(text, at)
        end = at = found.start() if found else n
        following = text[end] if end < n else ""
        copula = end - start > 1 and text[end - 1] in _WIDE_COPULAS
        if following not in _AFTER_NAME and following != ">" and char != "-" and not copula:
            # No sign, blank, ">" or Chinese "是" follows, nor is this an option: nothing to judge (the common case).
            continue
        if program and start >= line_end:
            program = ""
        # An option of the program the line runs, however long the password joined to it.
        if char == "-" and program and (start == 0 or text[start - 1] in _BLANK_CHARS):
            after = command_line_password(start, end)
            if after >= 0:
                at = after
                continue
        if end - start > _NAME_LIMIT:
            continue
        if following == ">" and start > 0 and text[start - 1] == "<":
            at = element_text(start, end)
            continue
        if following not in _AFTER_NAME and char != "-" and not copula:
            continue
        name = text[start:end]
        if (end == n or following in _BLANK_CHARS) and _starts_command(text, start):
            entry = _PROGRAMS.get(name)
            if entry is not None and (entry[0] == "" or _followed_by(text, end, entry[0])):
                program = name
                if line_end <= start:
                    line_end = _command_end(text, start)
        # A name in an encoded query ("%3Ftoken%3D…") starts after the escape's two digits.
        if start > 0 and text[start - 1] == "%" and len(name) >= 2 and name[0] in _HEX_DIGITS and name[1] in _HEX_DIGITS:
            name = name[2:]
        # A Chinese name followed by "是" or "为" is judged without it ("密码是 …").
        if copula:
            name = name[:-1]
        option = name.startswith("--")
        value_start = _separator_end(text, end, option)
        if value_start < 0 or name == "":
            if name == "" or option or not (copula or text.startswith(_LINE_BLANK_STARTS, end)):
                continue
            if len(name) == 5 and name.lower() == "login":
                login_end = _run_end(text, _run_end(text, end, _ENDS_LINE_BLANKS), _ENDS_NOT_BLANK)
            elif kind_of(name, "") != "" and name.lower() not in _NOT_APART:
                phrase = -1 if copula else phrase_value(name, end)
                netrc = login_end >= 0 and _run_end(text, login_end, _ENDS_BLANKS) == start
                at = phrase if phrase >= 0 else word_after_name(name, end, netrc, copula)
            continue
        hint = hints.get(name)
        if hint is None:
            hint = hinted(name)
        if not listed_secret and not hint and (len(name) != 4 or name.lower() != "name"):
            at = value_start
            continue
        # A bare name is judged with the word written before it ("duplicate key: id", "API key: …"), unless that
        # word was a secret and is blanked.
        blanked_before = blank_end == start - 1
        before = (_word_before(text, start - 1)
                  if not option and start >= 2 and text[start - 1] == " " and not blanked_before else "")
        sign = _run_end(text, end, _ENDS_BLANKS) if following in _BLANK_CHARS else end
        at = named_value(name, before, sign, value_start, option)
    kept.append(text[copied:])
    return SECRET_BLANK.join(kept)


def without_secrets(text):
    """The text with every secret its shape gives away blanked: private key blocks, address passwords,
    well-known keys and tokens, secrets in an address's path, bearer credentials and the values of secret
    names."""
    # Colour codes and other controls go first: written between a name and its value, they hide it.
    text = _without_controls(text)
    for spans in (
        _private_key_spans,
        _address_password_spans,
        lambda text: _judged_spans(text, _KEY_START, _key_or_token),
        lambda text: _judged_spans(text, _PATH_SECRET_START, _path_secret),
        lambda text: _judged_spans(text, _BEARER, _bearer_credential),
    ):
        text = _blank_spans(text, spans(text))
    return _without_named_values(text)


def redacted_document(value, secret=False):
    """Every non-empty text and every number below a secret-named member (lists and records of them too,
    and the `value` of a {"name": "<secret name>", "value": …} entry) blanked, every other text without
    the secrets its shape gives away."""
    if isinstance(value, dict):
        listed = isinstance(value.get("name"), str) and is_secret_name(value["name"])
        return {k: redacted_document(v, secret or is_secret_name(k) or (listed and k == "value"))
                for k, v in value.items()}
    if isinstance(value, list):
        return [redacted_document(v, secret) for v in value]
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return SECRET_BLANK if secret else value
    if not isinstance(value, str) or not value:
        return value
    return SECRET_BLANK if secret else without_secrets(value)


# Control sequences in text from outside: a helper's colour codes, a terminal's titles and links, and
# stray control characters; the same step as the page's frontend/data/controls.ts. Tab, line feed,
# vertical tab, form feed and carriage return stay: they read as blanks. A colour code's ESC written
# escaped, as JSON and program literals write it ("\\u001b[", "\\x1b["), goes as well.
_ANY_CONTROL = re.compile("[\\x00-\\x08\\x0e-\\x1f\\x7f-\\x9f]|\\\\(?:u001[bB]|x1[bB])\\[")
# What opens a control string, after ESC (device control, start of string, OSC, privacy message,
# application command) and in its 8-bit form.
_STRING_OPENERS = frozenset("PX]^_")
_STRING_OPENERS_8BIT = frozenset("\x90\x98\x9d\x9e\x9f")


def _sequence_end(text, at):
    """Where a control sequence's parameters and intermediates end, past its final character when it has one."""
    while at < len(text) and "\x30" <= text[at] <= "\x3f":
        at += 1
    while at < len(text) and "\x20" <= text[at] <= "\x2f":
        at += 1
    return at + 1 if at < len(text) and "\x40" <= text[at] <= "\x7e" else at


def _string_end(text, at):
    """Where a control string ends: past BEL or the string terminator; at an ESC that starts the next
    sequence (past it when it is the terminator ESC \\); at the line's end when it is never closed."""
    while at < len(text):
        char = text[at]
        if char in ("\x07", "\x9c"):
            return at + 1
        if char == "\x1b":
            return at + 2 if text[at + 1:at + 2] == "\\" else at
        if char == "\n":
            return at
        at += 1
    return at


def _control_end(text, at):
    char = text[at]
    if char == "\x9b":
        return _sequence_end(text, at + 1)
    if char in _STRING_OPENERS_8BIT:
        return _string_end(text, at + 1)
    if char != "\x1b" or at + 1 >= len(text):
        return at + 1
    if text[at + 1] == "[":
        return _sequence_end(text, at + 2)
    if text[at + 1] in _STRING_OPENERS:
        return _string_end(text, at + 2)
    # Any other escape: intermediates, then one final character.
    end = at + 1
    while end < len(text) and "\x20" <= text[end] <= "\x2f":
        end += 1
    return end + 1 if end < len(text) and "\x30" <= text[end] <= "\x7e" else end


def _without_controls(text):
    """The text without its control sequences and control characters (tabs, line and page breaks stay)."""
    kept = []
    start = 0
    found = _ANY_CONTROL.search(text)
    while found:
        at = found.start()
        if len(found.group()) == 1:
            end = _control_end(text, at)
        else:
            # An escaped ESC goes with the backslashes that escape it.
            while at > start and text[at - 1] == "\\":
                at -= 1
            end = _sequence_end(text, found.end())
        kept.append(text[start:at])
        start = end
        found = _ANY_CONTROL.search(text, start)
    kept.append(text[start:])
    return "".join(kept)

VERSION = "2.1.19-dev"
HERE = os.path.dirname(os.path.realpath(__file__))


def default_base_path():
    # python/bridge.py or _up_/python/bridge.py inside the package folder.
    script_dir = os.path.dirname(os.path.abspath(__file__))
    base = os.path.dirname(script_dir)
    if os.path.basename(base) == "_up_":
        base = os.path.dirname(base)
    return base


def parse_modes(text):
    modes = {}
    for item in (text or "").split(","):
        item = item.strip()
        if not item:
            continue
        name, _, value = item.partition("=")
        modes[name] = value
    return modes


def log(line):
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


def now_iso():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def tiny_png(r=80, g=120, b=200, size=4):
    raw = b"".join(b"\x00" + bytes([r, g, b]) * size for _ in range(size))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class ApiError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


# ---------------------------------------------------------------------------------------
# Files confined to the package folder


class Files:
    def __init__(self, base):
        self.base = os.path.abspath(base)

    def resolve(self, relative):
        if not isinstance(relative, str) or not relative.strip():
            raise ApiError(400, "path_required")
        rel = relative.replace("\\", "/")
        if rel.startswith("/") or (len(rel) > 1 and rel[1] == ":") or ".." in rel.split("/"):
            raise ApiError(400, "path_outside_base")
        full = os.path.join(self.base, *[p for p in rel.split("/") if p not in ("", ".")])
        real_base = os.path.realpath(self.base)
        real = os.path.realpath(full)
        if os.path.commonpath([real_base, real]) != real_base:
            raise ApiError(400, "path_outside_base")
        return full

    def read_json(self, relative, default):
        full = self.resolve(relative)
        if not os.path.exists(full):
            return default
        with open(full, "r", encoding="utf-8") as f:
            text = f.read()
        if not text.strip():
            return default
        try:
            return json.loads(text)
        except ValueError:
            raise ApiError(422, "invalid_json: " + relative)

    def write_json(self, relative, data):
        full = self.resolve(relative)
        folder = os.path.dirname(full)
        os.makedirs(folder, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=folder)
        try:
            # Configuration files hold tokens and keys: owner-only, also where the umask is loose.
            os.fchmod(fd, 0o600)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                # One text, then one write: json.dump's streaming encoder writes piece by piece in
                # Python, several times slower for a large document.
                f.write(json.dumps(data, ensure_ascii=False, indent=2))
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, full)
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise
        return full


# ---------------------------------------------------------------------------------------
# Background jobs


class Jobs:
    def __init__(self):
        self.lock = threading.Lock()
        self.jobs = {}

    def start(self, kind, work, steps=3, step_seconds=0.2):
        job_id = "%s-%s" % (kind, uuid.uuid4().hex[:12])
        job = {"id": job_id, "kind": kind, "status": "running", "createdAt": now_iso(),
               "progress": {"message": "排队中", "step": 0, "steps": steps}, "result": None, "error": None}
        with self.lock:
            self.jobs[job_id] = job

        def run():
            try:
                for step in range(1, steps + 1):
                    time.sleep(step_seconds)
                    with self.lock:
                        job["progress"] = {"message": "步骤 %d/%d" % (step, steps), "step": step, "steps": steps}
                result = work()
                with self.lock:
                    job["result"] = result
                    job["status"] = "succeeded"
            except ApiError as e:
                with self.lock:
                    job["error"] = e.message
                    job["status"] = "failed"
            except Exception as e:  # a job's own failure is its result
                with self.lock:
                    job["error"] = str(e)
                    job["status"] = "failed"

        threading.Thread(target=run, daemon=True).start()
        return self.snapshot(job_id)

    def snapshot(self, job_id):
        with self.lock:
            job = self.jobs.get(job_id)
            return json.loads(json.dumps(job)) if job else None


# ---------------------------------------------------------------------------------------
# The core service (a real child process) and its log


class CoreService:
    def __init__(self, files, gateway_port, startup_seconds=0.0, fail_start=False):
        self.files = files
        self.gateway_port = gateway_port or self._free_port()
        self.startup_seconds = startup_seconds
        self.fail_start = fail_start
        self.lock = threading.Lock()
        self.proc = None
        self.started_at = None
        self.start_offset = 0
        self.log_path = os.path.join(files.base, "data", ".vantorix", "logs", "core-service.log")

    @staticmethod
    def _free_port():
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    def _port_ready(self):
        import socket
        try:
            with socket.create_connection(("127.0.0.1", self.gateway_port), timeout=0.2):
                return True
        except OSError:
            return False

    def _lines_since_start(self, offset):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(offset)
                return f.read().decode("utf-8", "replace").splitlines()
        except OSError:
            return []

    def status(self):
        with self.lock:
            proc = self.proc
            code = proc.poll() if proc is not None else None
            alive = proc is not None and code is None
            pid = proc.pid if alive else None
            elapsed = round(time.time() - self.started_at, 1) if alive and self.started_at else 0
            offset = self.start_offset
        ready = alive and self._port_ready()
        error = ""
        if ready:
            state, stage = "running", "ready"
        elif alive:
            # The stand-in announces each stage of its start-up in the log.
            stages = [line.split("[core] stage: ", 1)[1].strip() for line in self._lines_since_start(offset)
                      if "[core] stage: " in line]
            state, stage = "starting", (stages[-1] if stages else "starting")
        elif proc is not None and code not in (None, 0):
            errors = [line.split("[core] error: ", 1)[1].strip() for line in self._lines_since_start(offset)
                      if "[core] error: " in line]
            error = "core service exited with code %d%s" % (code, (": " + errors[-1]) if errors else "")
            state, stage = "failed", "failed"
        else:
            state, stage = "idle", "idle"
        return {"running": bool(alive and ready), "pid": pid, "status": state, "startupState": state,
                "startupElapsedSec": elapsed, "startupTimeoutSec": 420, "startupStage": stage,
                "startupError": error, "portReady": bool(ready), "processAlive": bool(alive),
                "gatewayPort": self.gateway_port}

    def start(self):
        with self.lock:
            if self.proc is not None and self.proc.poll() is None:
                return {"success": True, "already": True, "pid": self.proc.pid}
            os.makedirs(os.path.dirname(self.log_path), exist_ok=True)
            log_file = open(self.log_path, "ab")
            self.start_offset = log_file.tell()
            env = dict(os.environ, VANTORIX_GATEWAY_PORT=str(self.gateway_port))
            command = [sys.executable, os.path.join(HERE, "core_service.py"), "--port", str(self.gateway_port),
                       "--startup-seconds", str(self.startup_seconds)]
            if self.fail_start:
                command.append("--fail-start")
            self.proc = subprocess.Popen(command, stdout=log_file, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, env=env, cwd=self.files.base)
            log_file.close()
            self.started_at = time.time()
            return {"success": True, "pid": self.proc.pid}

    def stop(self):
        with self.lock:
            proc, self.proc = self.proc, None
        if proc is None or proc.poll() is not None:
            return {"success": True, "stopped": False}
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        return {"success": True, "stopped": True}

    def read_log(self, offset, tail, max_bytes):
        if not os.path.exists(self.log_path):
            return {"log": "", "offset": 0, "size": 0}
        size = os.path.getsize(self.log_path)
        with open(self.log_path, "rb") as f:
            if tail:
                f.seek(max(0, size - max_bytes))
            else:
                f.seek(min(offset, size))
            data = f.read(max_bytes)
        return {"log": data.decode("utf-8", "replace"), "offset": size, "size": size}

    def append_log(self, line):
        os.makedirs(os.path.dirname(self.log_path), exist_ok=True)
        with open(self.log_path, "ab") as f:
            f.write((line + "\n").encode("utf-8"))

    def clear_log(self):
        if os.path.exists(self.log_path):
            open(self.log_path, "wb").close()
        with self.lock:
            self.start_offset = 0  # the stages of a start still going are read from the new start
        return {"success": True}


class CoreUpdate:
    """A core update that is offered once: applying it makes its version the current one."""

    OFFERED = "2.1.20-dev"

    def __init__(self, core, fails=False):
        self.core = core
        self.fails = fails
        self.lock = threading.Lock()
        self.current = VERSION

    def check(self):
        with self.lock:
            return {"hasUpdate": self.current != self.OFFERED, "current": self.current, "latest": self.OFFERED}

    def apply(self):
        self.core.append_log("[update] downloading core " + self.OFFERED)
        time.sleep(0.5)
        if self.fails:
            self.core.append_log("[update] the package did not verify; nothing was changed")
            return {"success": False}
        with self.lock:
            self.current = self.OFFERED
        self.core.append_log("[update] core %s installed" % self.OFFERED)
        return {"success": True, "current_version": self.OFFERED}


# ---------------------------------------------------------------------------------------
# Stand-in helper scripts in the package folder

HELPER_SCRIPTS = ("bot-plugin-helper.mjs", "vantorix-auth-terminal.mjs")
STAND_IN_MARK = "// Development stand-in"


def install_helper_scripts(base):
    """Puts the stand-ins into <base>/scripts; a script that is not a stand-in is left alone."""
    folder = os.path.join(base, "scripts")
    os.makedirs(folder, exist_ok=True)
    for name in HELPER_SCRIPTS:
        target = os.path.join(folder, name)
        if os.path.exists(target):
            with open(target, "r", encoding="utf-8", errors="replace") as f:
                if not f.read(len(STAND_IN_MARK)) == STAND_IN_MARK:
                    continue
        shutil.copyfile(os.path.join(HERE, "scripts", name), target)


# ---------------------------------------------------------------------------------------
# Skills


class Skills:
    def __init__(self, files):
        self.files = files
        self.folder = os.path.join(files.base, "skills")
        self.state_rel = "data/.vantorix/skills-state.json"

    def _state(self):
        state = self.files.read_json(self.state_rel, {})
        return state if isinstance(state, dict) else {}

    def _skill_dir(self, skill_id):
        if not isinstance(skill_id, str) or not skill_id or "/" in skill_id or "\\" in skill_id or skill_id in (".", ".."):
            raise ApiError(400, "invalid_skill_id")
        path = os.path.join(self.folder, skill_id)
        if not os.path.isdir(path):
            raise ApiError(404, "skill_not_found: " + skill_id)
        return path

    @staticmethod
    def _readme(path):
        for name in ("README.md", "SKILL.md", "readme.md"):
            if os.path.isfile(os.path.join(path, name)):
                return os.path.join(path, name)
        return None

    def list(self):
        enabled = self._state().get("enabled", {})
        skills = []
        if os.path.isdir(self.folder):
            for name in sorted(os.listdir(self.folder)):
                path = os.path.join(self.folder, name)
                if not os.path.isdir(path):
                    continue
                meta = {}
                meta_path = os.path.join(path, "skill.json")
                if os.path.isfile(meta_path):
                    try:
                        with open(meta_path, encoding="utf-8") as f:
                            meta = json.load(f)
                    except ValueError:
                        meta = {}
                if not isinstance(meta, dict):
                    meta = {}  # a skill.json that holds no object names nothing, and the skill stays listed
                skills.append({"id": name, "name": meta.get("name", name), "version": meta.get("version", "0.0.0"),
                               "description": meta.get("description", ""), "category": meta.get("category", "general"),
                               "runtime": meta.get("runtime", "node"), "icon": meta.get("icon", "SK"),
                               "installed": True, "enabled": bool(enabled.get(name, True)),
                               "writable": os.access(path, os.W_OK), "hasReadme": self._readme(path) is not None,
                               "path": path, "source": "vantorix", "sourceLabel": "Vantorix"})
        return {"skills": skills,
                "directories": [{"key": "local", "label": "本地 Skills", "path": self.folder,
                                 "writable": True}],
                "sites": [{"name": "Vantorix Skills", "url": "https://example.invalid/skills"}],
                "statePath": os.path.join(self.files.base, self.state_rel)}

    def enable(self, skill_id, enabled):
        self._skill_dir(skill_id)
        state = self._state()
        state.setdefault("enabled", {})[skill_id] = bool(enabled)
        self.files.write_json(self.state_rel, state)
        return {"success": True, "id": skill_id, "enabled": bool(enabled)}

    # The largest archive taken, and the most its files may unpack to.
    MAX_ZIP_BYTES = 64 * 1024 * 1024
    MAX_UNPACKED_BYTES = 256 * 1024 * 1024

    def install_zip(self, filename, data):
        if not isinstance(data, str) or not data:
            raise ApiError(400, "zip_data_required")
        if data.startswith("data:"):
            data = data.split(",", 1)[1] if "," in data else ""
        if len(data) > (self.MAX_ZIP_BYTES + 2) // 3 * 4:
            raise ApiError(413, "zip_too_large")
        try:
            raw = base64.b64decode(data, validate=False)
        except (ValueError, TypeError):
            raise ApiError(400, "invalid_zip_data")
        if len(raw) > self.MAX_ZIP_BYTES:
            raise ApiError(413, "zip_too_large")
        stem = os.path.splitext(os.path.basename(str(filename or "skill.zip")))[0]
        skill_id = "".join(c if c.isalnum() or c in "-_." else "-" for c in stem).strip(".-") or "skill"
        target = os.path.join(self.folder, skill_id)
        try:
            archive = zipfile.ZipFile(io.BytesIO(raw))
        except zipfile.BadZipFile:
            raise ApiError(400, "invalid_zip")
        names = [n for n in archive.namelist() if not n.endswith("/")]
        # A single top folder in the archive is the skill's folder itself.
        tops = {n.split("/", 1)[0] for n in names}
        strip = len(tops) == 1 and all("/" in n for n in names)
        if sum(info.file_size for info in archive.infolist()) > self.MAX_UNPACKED_BYTES:
            raise ApiError(413, "zip_too_large")
        entries = []
        for info in archive.infolist():
            name = info.filename.replace("\\", "/")
            if name.endswith("/"):
                continue
            rel = name.split("/", 1)[1] if strip else name
            parts = [p for p in rel.split("/") if p not in ("", ".")]
            if not parts or rel.startswith("/") or ".." in parts or (len(parts[0]) > 1 and parts[0][1] == ":"):
                raise ApiError(400, "zip_entry_outside_skill: " + info.filename)
            mode = (info.external_attr >> 16) & 0o170000
            if mode == 0o120000:
                raise ApiError(400, "zip_entry_is_link: " + info.filename)
            entries.append((info, parts))
        # Unpacked beside the skills folder first: an archive that fails half-way leaves the
        # installed skill of the same name as it was.
        staging = os.path.realpath(tempfile.mkdtemp(prefix=".skill-install-", dir=self.files.base))
        try:
            unpacked = os.path.join(staging, "skill")
            os.makedirs(unpacked)
            for info, parts in entries:
                dest = os.path.realpath(os.path.join(unpacked, *parts))
                if os.path.commonpath([unpacked, dest]) != unpacked:
                    raise ApiError(400, "zip_entry_outside_skill: " + info.filename)
                os.makedirs(os.path.dirname(dest), exist_ok=True)
                with archive.open(info) as src, open(dest, "wb") as out:
                    shutil.copyfileobj(src, out)
            os.makedirs(self.folder, exist_ok=True)
            if os.path.lexists(target):
                os.replace(target, os.path.join(staging, "replaced"))
            os.replace(unpacked, target)
        finally:
            shutil.rmtree(staging, ignore_errors=True)
        return {"success": True, "id": skill_id, "path": target, "files": len(entries)}

    def readme(self, skill_id):
        path = self._skill_dir(skill_id)
        readme = self._readme(path)
        if not readme:
            raise ApiError(404, "readme_not_found: " + skill_id)
        with open(readme, encoding="utf-8", errors="replace") as f:
            return {"id": skill_id, "path": readme, "content": f.read()}

    def uninstall(self, skill_id):
        path = self._skill_dir(skill_id)
        real_folder = os.path.realpath(self.folder)
        if os.path.islink(path) or os.path.commonpath([real_folder, os.path.realpath(path)]) != real_folder:
            raise ApiError(400, "invalid_skill_id")
        shutil.rmtree(path)
        state = self._state()
        state.get("enabled", {}).pop(skill_id, None)
        self.files.write_json(self.state_rel, state)
        return {"success": True, "id": skill_id}


# ---------------------------------------------------------------------------------------
# Desktop agent and phone-automation scheduler (state only)


class DesktopAgent:
    CONFIG_REL = "data/.vantorix/launcher/desktop-agent.json"
    DEFAULT = {"agentDir": "", "port": 21900, "appType": "wechat", "enabled": True,
               "policy": {"allowScreenshot": True, "allowClick": False, "allowType": False,
                          "allowWechatSend": False, "requireConfirmForSend": True},
               "wechat": {"sendMode": "draft_only"}}

    # The fake agent's API answers this long after its start.
    HEALTH_DELAY_SECONDS = 1.0

    def __init__(self, files, never_ready=False):
        self.files = files
        self.lock = threading.Lock()
        self.running = False
        self.pid = None
        self.started_at = 0.0
        self.never_ready = never_ready
        self.sent = []
        self.token = secrets.token_hex(8)

    def config(self):
        cfg = self.files.read_json(self.CONFIG_REL, None)
        return cfg if isinstance(cfg, dict) else json.loads(json.dumps(self.DEFAULT))

    def present(self):
        cfg = self.config()
        if cfg.get("agentDir"):
            folder = cfg["agentDir"]
            return os.path.isdir(folder), folder
        # The package folder itself, or the launcher's install folder beside it (a build tree).
        candidates = [os.path.join(self.files.base, "agents", "dravex-desktop"),
                      os.path.join(self.files.base, "VantorixFiles", "agents", "dravex-desktop")]
        for folder in candidates:
            if os.path.isdir(folder):
                return True, folder
        return False, candidates[0]

    def _api_ready(self):
        return self.running and not self.never_ready and time.time() - self.started_at >= self.HEALTH_DELAY_SECONDS

    def status(self):
        present, folder = self.present()
        with self.lock:
            running, pid, ready = self.running, self.pid, self._api_ready()
        cfg = self.config()
        cfg["tokenPreview"] = self.token[:4] + "…"
        cfg["resolvedAgentDir"] = folder
        return {"configured": os.path.exists(self.files.resolve(self.CONFIG_REL)), "present": present,
                "running": running, "apiReady": ready, "pid": pid,
                "health": {"ok": True, "message": "API ready"} if ready else None,
                "command": ["dravex-desktop", "--port", str(cfg.get("port", 21900))] if present else [],
                "config": cfg}

    def start(self):
        present, folder = self.present()
        if not present:
            raise ApiError(409, "desktop_agent_missing: " + folder)
        with self.lock:
            if not self.running:
                self.started_at = time.time()
            self.running, self.pid = True, os.getpid()
        return {"success": True, "running": True}

    def stop(self):
        with self.lock:
            was = self.running
            self.running, self.pid = False, None
        return {"success": True, "stopped": was}

    def save_config(self, record):
        if not isinstance(record, dict):
            raise ApiError(400, "config_object_required")
        cfg = self.config()
        cfg.update(record)
        self.files.write_json(self.CONFIG_REL, cfg)
        return {"success": True, "config": cfg}

    def _require_running(self):
        with self.lock:
            if not self.running:
                raise ApiError(409, "desktop_agent_not_running")

    def screenshot(self):
        self._require_running()
        if not self.config().get("policy", {}).get("allowScreenshot", True):
            raise ApiError(403, "screenshot_not_allowed")
        return {"success": True, "screenshot": base64.b64encode(tiny_png(30, 30, 40, 16)).decode("ascii")}

    def unread(self, body):
        self._require_running()
        if not body.get("confirmed"):
            raise ApiError(400, "confirmation_required")
        return {"success": True, "messages": []}

    def send(self, body):
        self._require_running()
        policy = self.config().get("policy", {})
        if not body.get("confirmed"):
            raise ApiError(400, "confirmation_required")
        if not policy.get("allowWechatSend"):
            raise ApiError(403, "wechat_send_not_allowed")
        text = str(body.get("text", ""))
        with self.lock:
            self.sent.append(text)
        return {"success": True, "sent": True, "text": text}

    def sent_texts(self):
        with self.lock:
            return list(self.sent)


class Scheduler:
    """The phone-automation scheduler: reads the automation document and the device registry
    from the package folder and records what it would hand to the phones (it calls no phone).
    A schedule is due at every check while switched on, within its time window when that reads
    "HH:MM-HH:MM"."""

    AUTOMATION_REL = "data/.vantorix/launcher/phone-automation.json"
    DEVICES_REL = "data/.vantorix/launcher/phone-agents.json"
    KEEP = 200

    def __init__(self, files, poll_seconds=30):
        self.files = files
        self.lock = threading.Lock()
        self.running = False
        self.poll_seconds = poll_seconds
        self.last_tick = None
        self.queue = []
        self.wake = threading.Event()
        self.loop = None

    def status(self):
        with self.lock:
            return {"running": self.running, "pollSeconds": self.poll_seconds, "lastTick": self.last_tick,
                    "queued": len(self.queue), "recent": list(self.queue[-20:])}

    def set_running(self, running):
        with self.lock:
            self.running = running
            if running and self.loop is None:
                self.loop = threading.Thread(target=self._run, daemon=True)
                self.loop.start()
        self.wake.set()
        return self.status()

    def _run(self):
        while True:
            self.wake.wait(self.poll_seconds)
            self.wake.clear()
            with self.lock:
                if not self.running:
                    self.loop = None
                    return
            # A document the check cannot read (bad JSON, members of the wrong type) is skipped
            # for this check only: the loop goes on and takes the next document as it comes.
            try:
                self.tick()
            except ApiError as error:
                log("[dev-bridge] scheduler check failed: " + error.message)
            except Exception as error:
                log("[dev-bridge] scheduler check failed: %s: %s" % (type(error).__name__, error))

    def _document(self):
        doc = self.files.read_json(self.AUTOMATION_REL, {})
        return doc if isinstance(doc, dict) else {}

    def _devices(self):
        doc = self.files.read_json(self.DEVICES_REL, {})
        devices = doc.get("devices") if isinstance(doc, dict) else None
        return {d.get("id"): d for d in devices or [] if isinstance(d, dict) and isinstance(d.get("id"), str)}

    @staticmethod
    def _in_window(window, now):
        parts = str(window or "").split("-")
        try:
            start, end = [time.strptime(p.strip(), "%H:%M") for p in parts]
        except ValueError:
            return True
        minute = now.tm_hour * 60 + now.tm_min
        first, last = start.tm_hour * 60 + start.tm_min, end.tm_hour * 60 + end.tm_min
        return first <= minute <= last if first <= last else minute >= first or minute <= last

    def _enqueue(self, doc, devices, template_id, device_ids, mode, allow_unattended, schedule_id=None):
        templates = {t.get("id"): t for t in doc.get("templates", []) if isinstance(t, dict)}
        template = templates.get(template_id)
        enqueued, skipped = [], []
        for device_id in device_ids:
            device = devices.get(device_id) if isinstance(device_id, str) else None
            if template is None:
                reason = "template_not_found"
            elif template.get("enabled") is False:
                reason = "template_disabled"
            elif device is None:
                reason = "device_not_found"
            elif not str(device.get("baseUrl") or "").strip() or not str(device.get("token") or "").strip():
                reason = "device_not_configured"
            elif mode == "safe" and template.get("requiresManualConfirmation") and not allow_unattended:
                reason = "manual_confirmation_required"
            else:
                reason = None
            if reason:
                skipped.append({"deviceId": device_id, "reason": reason})
                continue
            queue_id = "q-" + uuid.uuid4().hex[:10]
            with self.lock:
                self.queue.append({"queueId": queue_id, "deviceId": device_id, "templateId": template_id,
                                   "scheduleId": schedule_id, "mode": mode, "queuedAt": now_iso()})
                del self.queue[:-self.KEEP]
            enqueued.append({"deviceId": device_id, "queueId": queue_id})
        if not device_ids:
            skipped.append({"reason": "no_devices"})
        return enqueued, skipped

    def tick(self):
        doc, devices = self._document(), self._devices()
        now = time.localtime()
        enqueued, skipped, checked = [], [], 0
        for schedule in doc.get("schedules", []):
            if not isinstance(schedule, dict) or schedule.get("enabled") is False:
                continue
            checked += 1
            if not self._in_window(schedule.get("timeWindow"), now):
                continue
            done, left = self._enqueue(doc, devices, schedule.get("templateId"), schedule.get("deviceIds") or [],
                                       schedule.get("mode"), bool(schedule.get("allowUnattended")), schedule.get("id"))
            enqueued += done
            skipped += left
        with self.lock:
            self.last_tick = now_iso()
        return {"success": True, "checked": checked, "enqueued": enqueued, "skipped": skipped}

    def run_once(self, body):
        template_id = body.get("templateId")
        device_ids = body.get("deviceIds") or []
        if not isinstance(template_id, str) or not template_id:
            raise ApiError(400, "template_id_required")
        if not isinstance(device_ids, list):
            raise ApiError(400, "device_ids_required")
        enqueued, skipped = self._enqueue(self._document(), self._devices(), template_id, device_ids,
                                          body.get("mode", "dry-run"), bool(body.get("allowUnattended")))
        return {"success": True, "enqueued": enqueued, "skipped": skipped}


# ---------------------------------------------------------------------------------------
# Diagnostics over the package folder


class Diagnostics:
    def __init__(self, files, core):
        self.files = files
        self.core = core

    def _check(self, check_id, label, ok, detail, warn_only=False, repairable=False):
        status = "ok" if ok else ("warn" if warn_only else "fail")
        message = "正常" if ok else ("建议处理" if warn_only else "缺失")
        return {"id": check_id, "label": label, "status": status, "message": message, "detail": detail,
                "repairable": bool(repairable and not ok)}

    def report(self):
        base = self.files.base
        data = os.path.join(base, "data", ".vantorix")
        checks = [
            self._check("base_path", "运行根目录", os.path.isdir(base), base),
            self._check("data_dir", "数据目录", os.path.isdir(data), data, repairable=True),
            self._check("logs_dir", "日志目录", os.path.isdir(os.path.join(data, "logs")),
                        os.path.join(data, "logs"), warn_only=True, repairable=True),
            self._check("node_runtime", "Node 运行时", os.path.isdir(os.path.join(base, "node")),
                        os.path.join(base, "node"), warn_only=True),
            self._check("python_runtime", "Python 运行时", True, sys.executable),
        ]
        counts = {s: sum(1 for c in checks if c["status"] == s) for s in ("ok", "warn", "fail")}
        status = "fail" if counts["fail"] else ("warn" if counts["warn"] else "ok")
        core = self.core.status()
        return {"basePath": base, "serviceRunning": core["running"], "servicePid": core["pid"],
                "startupState": core["startupState"], "startupElapsedSec": core["startupElapsedSec"],
                "startupTimeoutSec": 420, "startupError": "", "startupDurationMs": None,
                "startupStage": core["startupStage"], "startupSnapshotPath": "",
                "checks": checks,
                "summary": {"status": status, "ok": counts["ok"], "warnings": counts["warn"],
                            "failed": counts["fail"], "total": len(checks)},
                "repairAvailable": any(c["repairable"] for c in checks)}

    def repair(self):
        actions = []
        for rel, label in (("data/.vantorix", "创建数据目录"), ("data/.vantorix/logs", "创建日志目录"),
                           ("data/.vantorix/launcher", "创建启动器配置目录")):
            path = os.path.join(self.files.base, *rel.split("/"))
            existed = os.path.isdir(path)
            os.makedirs(path, exist_ok=True)
            actions.append({"id": "mkdir:" + rel, "label": label, "status": "ok",
                            "message": ("已存在：" if existed else "已创建：") + path})
        # A missing runtime is not something a repair can fetch: it is reported, not faked.
        node = os.path.join(self.files.base, "node")
        if os.path.isdir(node):
            actions.append({"id": "node_runtime", "label": "检查 Node 运行时", "status": "ok", "message": node})
        else:
            actions.append({"id": "node_runtime", "label": "检查 Node 运行时", "status": "fail",
                            "message": "Node 运行时缺失，请在启动器里重新安装运行时组件：" + node})
        return {"success": all(a["status"] == "ok" for a in actions), "actions": actions, "report": self.report()}

    # Configuration documents that go into an export, with their secrets blanked out.
    EXPORTED_CONFIGS = ("data/.vantorix/agents/main/agent/auth-profiles.json", "imgapi_config.json",
                        "videoapi_config.json", "data/.vantorix/vantorix.json")

    def export(self):
        folder = os.path.join(self.files.base, "data", ".vantorix", "diagnostics")
        os.makedirs(folder, exist_ok=True)
        filename = "vantorix-diagnostics-%d.zip" % int(time.time())
        path = os.path.join(folder, filename)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("report.json", json.dumps(self.report(), ensure_ascii=False, indent=2))
            for rel in self.EXPORTED_CONFIGS:
                try:
                    doc = self.files.read_json(rel, None)
                except ApiError:
                    continue
                if doc is not None:
                    z.writestr("config/" + rel.replace("/", "_"),
                               json.dumps(redacted_document(doc), ensure_ascii=False, indent=2))
        return {"success": True, "path": path, "directory": folder, "filename": filename,
                "size": os.path.getsize(path)}


# ---------------------------------------------------------------------------------------
# HTTP


class Bridge:
    def __init__(self, base, token, gateway_port, cors_origin, modes, startup_seconds=0.0):
        self.files = Files(base)
        self.token = token
        self.cors_origin = cors_origin
        self.modes = modes
        self.port = 0
        self.jobs = Jobs()
        self.core = CoreService(self.files, gateway_port, startup_seconds, "start-fails" in modes)
        self.update = CoreUpdate(self.core, "update-fails" in modes)
        self.skills = Skills(self.files)
        self.desktop = DesktopAgent(self.files, never_ready="desktop-never-ready" in modes)
        self.scheduler = Scheduler(self.files)
        self.diagnostics = Diagnostics(self.files, self.core)
        self.templates_rel = "data/.vantorix/launcher/templates.json"
        self.failing_reads = set()  # configuration paths whose reads fail (set through /api/dev/)
        self.slow_open = 0  # /api/dev/slow requests sleeping now
        self.endless_open = 0  # /api/dev/endless bodies being sent now
        self.endless_sent = 0  # bytes of them sent so far
        self.slow_lock = threading.Lock()

    def system_info(self):
        node = shutil.which("node") or ""
        return {"base_path": self.files.base, "node_path": node, "vantorix_version": self.update.current,
                "python_version": sys.version.split()[0], "platform": sys.platform, "pid": os.getpid()}

    def templates(self, kind):
        doc = self.files.read_json(self.templates_rel, {"templates": []})
        items = doc.get("templates", []) if isinstance(doc, dict) else []
        return {"templates": [t for t in items if isinstance(t, dict) and (not kind or t.get("kind") == kind)]}

    # Small solid pictures, one colour per position, named like the real bridge's files.
    PICTURE_COLOURS = [(199, 166, 106), (103, 199, 189), (120, 140, 220), (220, 110, 120)]

    @classmethod
    def image_result(cls, body):
        prompt = str(body.get("prompt", ""))
        count = max(1, min(4, int(body.get("count", 1) or 1)))
        stamp = int(time.time() * 1000)
        images, files = [], []
        for n in range(1, count + 1):
            png = tiny_png(*cls.PICTURE_COLOURS[(n - 1) % len(cls.PICTURE_COLOURS)], size=96)
            images.append(base64.b64encode(png).decode("ascii"))
            name = "vantorix-image-%d-%d.png" % (stamp, n)
            files.append({"path": "generated/" + name, "filename": name, "size": len(png), "mime": "image/png"})
        return {"prompt": prompt, "size": body.get("size", "1024x1024"), "count": count, "images": images,
                "files": files, "source": "dev-bridge"}

    @staticmethod
    def video_result(body):
        # No video encoder here: the preview is a still picture, the file only a name.
        name = "vantorix-video-%d.mp4" % int(time.time() * 1000)
        still = base64.b64encode(tiny_png(103, 199, 189, size=96)).decode("ascii")
        return {"prompt": str(body.get("prompt", "")), "video": "data:image/png;base64," + still, "mime": "image/png",
                "path": "generated/" + name, "filename": name, "size": 0, "source": "dev-bridge"}

    def video_job(self, body):
        """A video job that moves through its steps over a few seconds (see the video modes)."""
        def work():
            if "video-fail" in self.modes:
                raise ApiError(502, "no video returned by the provider")
            return self.video_result(body)
        seconds = float(self.modes.get("video-slow") or 120) if "video-slow" in self.modes else 4.0
        steps = 4
        return self.jobs.start("video", work, steps=steps, step_seconds=seconds / steps)

    def route(self, method, path, query, body):
        post = method in ("POST", "PUT")
        if method == "GET" and path == "/api/system/info":
            return self.system_info()
        if method == "GET" and path == "/api/process/status":
            return self.core.status()
        if post and path == "/api/process/start":
            return self.core.start()
        if post and path == "/api/process/stop":
            log("[dev-bridge] stop requested: " + path)
            return self.core.stop()
        if method == "GET" and path == "/api/log/get":
            q = lambda k, d: int((query.get(k) or [d])[0])
            return self.core.read_log(q("offset", 0), q("tail", 0) == 1, q("maxBytes", 200000))
        if post and path == "/api/log/clear":
            return self.core.clear_log()
        if method == "GET" and path == "/api/update/check":
            return self.update.check()
        if post and path == "/api/update/do":
            return self.update.apply()
        if post and path == "/api/config/read":
            if body.get("path") in self.failing_reads:
                raise ApiError(500, "config_read_failed: " + str(body.get("path")))
            default = body.get("default", {})
            return {"data": self.files.read_json(body.get("path"), {} if default is None else default)}
        if post and path == "/api/config/write":
            if "data" not in body:
                raise ApiError(400, "data_required")
            written = self.files.write_json(body.get("path"), body.get("data"))
            return {"success": True, "path": written}
        if method == "GET" and path == "/api/templates":
            return self.templates((query.get("kind") or [""])[0])
        if post and path == "/api/image/generate":
            return self.image_result(body)
        if post and path == "/api/image/generate_job":
            return {"jobId": self.jobs.start("image", lambda: self.image_result(body))["id"]}
        if post and path == "/api/video/generate":
            return self.video_result(body)
        if post and path == "/api/video/generate_job":
            return {"job": self.video_job(body)}
        if method == "GET" and path.startswith("/api/jobs/"):
            from urllib.parse import unquote
            job = self.jobs.snapshot(unquote(path[len("/api/jobs/"):]))
            if job is None:
                raise ApiError(404, "job_not_found")
            return {"job": job}
        if method == "GET" and path == "/api/skills/list":
            return self.skills.list()
        if post and path == "/api/skills/enable":
            return self.skills.enable(body.get("id"), body.get("enabled"))
        if post and path == "/api/skills/install_zip":
            return self.skills.install_zip(body.get("filename"), body.get("data"))
        if post and path == "/api/skills/uninstall":
            return self.skills.uninstall(body.get("id"))
        if post and path == "/api/skills/readme":
            return self.skills.readme(body.get("id"))
        if post and path == "/api/diagnostics/run":
            return self.diagnostics.report()
        if post and path == "/api/diagnostics/run_job":
            return {"jobId": self.jobs.start("diagnostics", self.diagnostics.report)["id"]}
        if post and path == "/api/diagnostics/repair":
            return self.diagnostics.repair()
        if post and path == "/api/diagnostics/repair_job":
            return {"jobId": self.jobs.start("repair", self.diagnostics.repair)["id"]}
        if post and path == "/api/diagnostics/export":
            return self.diagnostics.export()
        if method == "GET" and path == "/api/desktop-agent/status":
            return self.desktop.status()
        if post and path == "/api/desktop-agent/start":
            return self.desktop.start()
        if post and path == "/api/desktop-agent/stop":
            log("[dev-bridge] stop requested: " + path)
            return self.desktop.stop()
        if post and path == "/api/desktop-agent/config":
            return self.desktop.save_config(body)
        if post and path == "/api/desktop-agent/screenshot":
            return self.desktop.screenshot()
        if post and path == "/api/desktop-agent/wechat/unread":
            return self.desktop.unread(body)
        if post and path == "/api/desktop-agent/wechat/send":
            return self.desktop.send(body)
        if method == "GET" and path == "/api/phone-automation/scheduler/status":
            return self.scheduler.status()
        if post and path == "/api/phone-automation/scheduler/start":
            return self.scheduler.set_running(True)
        if post and path == "/api/phone-automation/scheduler/stop":
            return self.scheduler.set_running(False)
        if post and path == "/api/phone-automation/scheduler/tick":
            return self.scheduler.tick()
        if post and path == "/api/phone-automation/scheduler/run_once":
            return self.scheduler.run_once(body)
        raise ApiError(404, "not_found: %s %s" % (method, path))


def make_handler(bridge):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # headers and body go out as separate writes
        server_version = "VantorixDevBridge/" + VERSION

        def log_message(self, fmt, *args):
            pass  # no access log: standard error is the bridge's diagnostic channel

        def _cors_headers(self):
            origin = self.headers.get("Origin")
            if bridge.cors_origin and origin == bridge.cors_origin:
                self.send_header("Access-Control-Allow-Origin", origin)
                self.send_header("Vary", "Origin")
                self.send_header("Access-Control-Allow-Headers", "Content-Type, X-Bridge-Token")
                self.send_header("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS")

        def _send(self, status, payload=None, raw=None, content_type="application/json; charset=utf-8"):
            data = raw if raw is not None else json.dumps(payload, ensure_ascii=False).encode("utf-8")
            self.send_response(status)
            self._cors_headers()
            if data or status not in (204, 304):
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if data:
                self.wfile.write(data)

        def _host_ok(self):
            host = (self.headers.get("Host") or "").strip().lower()
            return host in ("127.0.0.1:%d" % bridge.port, "localhost:%d" % bridge.port)

        def _token_ok(self):
            sent = self.headers.get("X-Bridge-Token")
            if sent is None:
                return False
            return hmac.compare_digest(sent.strip().encode("utf-8"), bridge.token.encode("utf-8"))

        def _read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length > 0 else b""

        def do_OPTIONS(self):
            if not self._host_ok():
                return self._send(403, {"error": "forbidden_host"})
            self._send(204 if bridge.cors_origin else 405, raw=b"")

        def _handle(self):
            raw = self._read_body()
            if "stall" in bridge.modes:
                log("[dev-bridge] stalling: %s %s" % (self.command, self.path))
                time.sleep(3600)
                return
            if not self._host_ok():
                return self._send(403, {"error": "forbidden_host"})
            if not self._token_ok():
                return self._send(401, {"error": "unauthorized"})
            url = urlsplit(self.path)
            query = parse_qs(url.query)
            if url.path.startswith("/api/dev/"):
                return self._dev(url.path, query, raw)
            try:
                body = json.loads(raw.decode("utf-8")) if raw.strip() else {}
            except ValueError:
                return self._send(400, {"error": "invalid_json_body"})
            if not isinstance(body, dict):
                body = {}
            try:
                self._send(200, bridge.route(self.command, url.path, query, body))
            except ApiError as e:
                self._send(e.status, {"error": e.message})
            except Exception as e:
                log("[dev-bridge] %s %s failed: %s" % (self.command, url.path, e))
                self._send(500, {"error": str(e)})

        # Test helpers under /api/dev/ (token required like everything else).
        def _dev(self, path, query, raw):
            q = lambda k, d="": (query.get(k) or [d])[0]
            if path == "/api/dev/echo":
                return self._send(200, {"method": self.command, "path": self.path,
                                        "body": raw.decode("utf-8", "replace"),
                                        "contentType": self.headers.get("Content-Type"),
                                        "token": self.headers.get("X-Bridge-Token")})
            if path == "/api/dev/status":
                return self._send(int(q("code", "200")), raw=q("body").encode("utf-8"),
                                  content_type=q("type", "text/plain; charset=utf-8"))
            if path == "/api/dev/bytes":
                # repeat=N sends the bytes N times (large replies for the relay's limits).
                return self._send(200, raw=bytes.fromhex(q("hex")) * int(q("repeat", "1")),
                                  content_type=q("type", "text/plain"))
            if path == "/api/dev/slow":
                with bridge.slow_lock:
                    bridge.slow_open += 1
                try:
                    time.sleep(min(float(q("ms", "1000")), 600000) / 1000.0)
                finally:
                    with bridge.slow_lock:
                        bridge.slow_open -= 1
                return self._send(200, {"slept": int(q("ms", "1000"))})
            if path == "/api/dev/slow-open":
                return self._send(200, {"open": bridge.slow_open})
            if path == "/api/dev/endless":
                return self._send_endless()
            if path == "/api/dev/endless-open":
                with bridge.slow_lock:
                    return self._send(200, {"open": bridge.endless_open, "sent": bridge.endless_sent})
            if path == "/api/dev/desktop-sent":
                return self._send(200, {"sent": bridge.desktop.sent_texts()})
            if path == "/api/dev/env":
                names = ("PYTHONUTF8", "PYTHONIOENCODING", "PYTHONPYCACHEPREFIX")
                return self._send(200, {n: os.environ.get(n) for n in names})
            if path == "/api/dev/config-read-failures":
                try:
                    paths = json.loads(raw.decode("utf-8") or "{}").get("paths", [])
                except (ValueError, AttributeError):
                    return self._send(400, {"error": "invalid_json_body"})
                bridge.failing_reads = {p for p in paths if isinstance(p, str)}
                return self._send(200, {"paths": sorted(bridge.failing_reads)})
            if path == "/api/dev/stderr":
                log(raw.decode("utf-8", "replace"))
                return self._send(200, {"ok": True})
            if path == "/api/dev/exit":
                self._send(200, {"ok": True})
                self.wfile.flush()
                os._exit(int(q("code", "0")))
            return self._send(404, {"error": "not_found"})

        # A chunked body of 1 MiB chunks without end, until the peer hangs up (large writes,
        # so that its threads seldom take the interpreter from the bridge's other requests).
        # The chunk is made once: made for each body, a peer that sets bodies off again and
        # again would have the bridge fill and copy megabytes of fresh memory each time while
        # it holds the interpreter, and its other requests would wait for that.
        ENDLESS_CHUNK = b"100000\r\n" + b"e" * (1 << 20) + b"\r\n"

        def _send_endless(self):
            self.send_response(200)
            self._cors_headers()
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.close_connection = True
            chunk = self.ENDLESS_CHUNK
            with bridge.slow_lock:
                bridge.endless_open += 1
            try:
                while True:
                    self.wfile.write(chunk)
                    with bridge.slow_lock:
                        bridge.endless_sent += 1 << 20
            except OSError:
                pass
            finally:
                with bridge.slow_lock:
                    bridge.endless_open -= 1

        do_GET = _handle
        do_POST = _handle
        do_PUT = _handle
        do_DELETE = _handle

    return Handler


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 512


def exit_with_parent(bridge, parent):
    """Ends the bridge (and its core service) when the launcher that started it is gone."""
    while os.getppid() == parent:
        time.sleep(0.5)
    try:
        bridge.core.stop()
    finally:
        os._exit(0)


def start_grandchildren():
    """A process tree below the bridge: one child in the bridge's group, one that leaves it."""
    code = "import time\nwhile True: time.sleep(1)\n"
    pids = []
    same_group = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pids.append(same_group.pid)
    # A child that starts its own session, which starts a grandchild of its own.
    leaver_code = ("import os, subprocess, sys, time\n"
                   "p = subprocess.Popen([sys.executable, '-c', 'import time\\nwhile True: time.sleep(1)\\n'])\n"
                   "sys.stdout.write(str(p.pid) + '\\n'); sys.stdout.flush()\n"
                   "while True: time.sleep(1)\n")
    leaver = subprocess.Popen([sys.executable, "-c", leaver_code], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    pids.append(leaver.pid)
    pids.append(int(leaver.stdout.readline().strip() or 0))
    pid_file = os.environ.get("VANTORIX_DEV_BRIDGE_PIDFILE")
    if pid_file:
        with open(pid_file, "w") as f:
            f.write("\n".join(str(p) for p in [os.getpid()] + pids) + "\n")


def main():
    env = os.environ.get
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--base-path", default=env("VANTORIX_BRIDGE_BASE") or default_base_path())
    parser.add_argument("--port", type=int, default=int(env("VANTORIX_BRIDGE_PORT") or 0))
    parser.add_argument("--token", default=env("VANTORIX_BRIDGE_TOKEN"))
    parser.add_argument("--cors-origin", default=env("VANTORIX_BRIDGE_CORS_ORIGIN") or "")
    parser.add_argument("--gateway-port", type=int, default=int(env("VANTORIX_GATEWAY_PORT") or 18790))
    parser.add_argument("--mode", default=env("VANTORIX_DEV_BRIDGE_MODE") or "")
    parser.add_argument("--startup-seconds", type=float, default=float(env("VANTORIX_DEV_STARTUP_SECONDS") or 4))
    args = parser.parse_args()
    modes = parse_modes(args.mode)
    out = sys.stdout

    if "exit-code-only" in modes:
        return int(modes["exit-code-only"] or 2)
    if "exit-before-port" in modes:
        log("bridge failed before start: missing module")
        return int(modes["exit-before-port"] or 2)
    if "hang" in modes:
        log("bridge hangs before its handshake")
        while True:
            time.sleep(3600)
    if "stderr-flood" in modes:
        total = int(modes["stderr-flood"] or (2 << 20))
        line = "x" * 1023 + "\n"
        for _ in range(total // len(line)):
            sys.stderr.write(line)
        sys.stderr.write("flood done\n")
        sys.stderr.flush()

    token = args.token if args.token is not None else secrets.token_hex(16)
    if "empty-token" in modes:
        token = ""
    os.makedirs(os.path.join(args.base_path, "data", ".vantorix"), exist_ok=True)
    bridge = Bridge(args.base_path, token, args.gateway_port, args.cors_origin, modes, args.startup_seconds)
    install_helper_scripts(args.base_path)
    server = Server(("127.0.0.1", args.port), make_handler(bridge))
    bridge.port = server.server_address[1]
    if "grandchild" in modes:
        start_grandchildren()
    threading.Thread(target=exit_with_parent, args=(bridge, os.getppid()), daemon=True).start()

    lines = []
    if "junk-lines" in modes:
        lines += ["starting dev bridge", "BRIDGE_PORT=", "BRIDGE_PORT=-1", "bridge_port=%d" % bridge.port,
                  "BRIDGE_PORT=70000", "BRIDGE_PORT=80 81", "BRIDGE_PORT=12x"]
    if "token-first" in modes:
        lines.append("BRIDGE_TOKEN=early-token-ignored")
    port_line = "BRIDGE_PORT=%d" % bridge.port
    if "junk-lines" in modes:
        port_line = "  BRIDGE_PORT=+0%d\r" % bridge.port
    lines.append(port_line)
    if "no-token" not in modes:
        lines.append("BRIDGE_TOKEN=" + token)
    out.write("\n".join(lines) + "\n")
    out.flush()
    if "no-token" in modes:
        out.close()
        os.close(1)

    if "stdout-after-handshake" in modes:
        def chatter():
            n = 0
            while True:
                n += 1
                try:
                    out.write("chatter %d %s\n" % (n, "y" * 4000))
                    out.flush()
                except OSError:
                    os._exit(3)  # like a program that dies of a closed pipe
                time.sleep(0.01)
        threading.Thread(target=chatter, daemon=True).start()
    if "stderr-lines" in modes:
        log("dev bridge listening on 127.0.0.1:%d" % bridge.port)
        log("")
        log("  dev bridge ready  ")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        bridge.core.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
