import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";

import { isSecretName, nameWords, redactedDocument, withoutSecrets } from "../../../data/secrets";

// The cases the development bridge's copy of the rule is held to as well.
const cases = JSON.parse(readFileSync(resolve(__dirname, "../../../../tests/fixtures/secret_cases.json"), "utf8")) as {
  names: { secret: string[]; plain: string[] };
  texts: [string, string][];
  documents: [unknown, unknown][];
};

describe("secrets by name and by shape", () => {
  it.each([...cases.names.secret.map((name) => [name, true] as const), ...cases.names.plain.map((name) => [name, false] as const)])(
    "the member %j is secret: %s",
    (name, secret) => {
      expect(isSecretName(name)).toBe(secret);
    },
  );

  it.each(cases.texts)("the text %j is shown as %j", (text, shown) => {
    expect(withoutSecrets(text)).toBe(shown);
    expect(withoutSecrets(shown)).toBe(shown);
  });

  it.each(cases.documents)("the document %j is exported as %j", (document, exported) => {
    expect(redactedDocument(document, () => "***")).toEqual(exported);
  });

  it.each([
    ["HTTPServerKey", ["http", "server", "key"]],
    ["aB", ["a", "b"]],
    ["ABc", ["a", "bc"]],
    ["apiKey2", ["api", "key", "2"]],
    ["X9y", ["x", "9", "y"]],
    ["x_y-z.w", ["x", "y", "z", "w"]],
    ["数据库密码abc", ["数据库密码", "abc"]],
    ["__", []],
  ])("the name %j has the words %j", (name, words) => {
    expect(nameWords(name)).toEqual(words);
  });

  it("judges each name on its own however many names a text holds", () => {
    // Names alike in length and in their first and last letters, and a thousand others between them.
    const others = Array.from({ length: 1000 }, (_, index) => `n${index}Token=v${index} `).join("");
    const shown = withoutSecrets(`sort_key=s1 skip_key=s2 ${others}skip_key=s3 sort_key=s4`);
    expect(shown.startsWith("sort_key=s1 skip_key=*** n0Token=*** ")).toBe(true);
    expect(shown.endsWith("n999Token=*** skip_key=*** sort_key=s4")).toBe(true);
  });

  it.each([
    ["a byte order mark", "\ufeff"],
    ["a pair of surrogates", "\u{1f600}"],
    ["a lone surrogate", "\ud800"],
  ])("keeps %s in a text with many secrets", (_, char) => {
    const text = `${char}mysql ${"-pa ".repeat(10000)}${char}`;
    expect(withoutSecrets(text)).toBe(`${char}mysql ${"-p*** ".repeat(10000)}${char}`);
  });

  // Values as long as the text, each read by a loop that must neither nest nor go back.
  const LONG = 8 << 20;
  it.each([
    ["password=", "", "password=***"],
    ["token=", "", "token=***"],
    ["apiKey: \"", "", "apiKey: \"***"],
    ["Cookie: a=1", "; b=2", "Cookie: ***"],
    ["https://u:", "p/", "https://u:" + "p/".repeat(LONG / 2)],
    ["", "sk-", "***"],
    ["bearer ", "", "bearer ***"],
    ["mysql ", "-pa ", "mysql " + "-p*** ".repeat(LONG / 4)],
    ["mysql -pa", "", "mysql -p***"],
    ["<password>", "", "<password>" + "x".repeat(LONG)],
    ["", "token a1 ", "token *** ".repeat(LONG / 9)],
  ])("%j followed by 8 MiB of %j is shown as it should be", (head, unit, shown) => {
    const text = head + (unit === "" ? "x".repeat(LONG) : unit.repeat(LONG / unit.length));
    expect(withoutSecrets(text)).toBe(shown);
  });
});
