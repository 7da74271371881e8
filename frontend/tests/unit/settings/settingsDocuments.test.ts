import { describe, expect, it } from "vitest";
import {
  imageDocumentOf,
  maskedDocument,
  parseRawDocument,
  primaryProviderOf,
  stripLauncherPreview,
  videoDocumentOf,
  videoDraftOf,
  videoDraftOnEntry,
  withPrimaryProvider,
  withVideoProvider,
  type VideoApiDraft,
} from "../../../pages/settings/settingsDocuments";
import { videoProviderPreset } from "../../../data/videoProviders";

const gatewayForm = { baseUrl: " https://gw.test/v1 ", apiKey: " sk-new ", model: " gpt-5 " };

describe("primary provider of an auth-profiles document", () => {
  it.each([
    ["no models at all", {}, { baseUrl: "", apiKey: "", model: "gpt-4o" }],
    ["providers not an object", { models: { providers: [1] } }, { baseUrl: "", apiKey: "", model: "gpt-4o" }],
    [
      "primary naming no provider: the first one",
      { models: { primary: "gone", providers: { a: { url: " https://a.test ", apiKey: " k " }, b: { baseUrl: "https://b.test" } } } },
      { baseUrl: "https://a.test", apiKey: "k", model: "gpt-4o" },
    ],
    [
      "mixed model entries: the first usable one",
      { models: { primary: "b", providers: { a: {}, b: { baseUrl: "x", models: ["", { id: " " }, 7, { id: "m1" }, "m2"], model: "old" } } } },
      { baseUrl: "x", apiKey: "", model: "m1" },
    ],
    ["no usable model entry: the model member", { models: { providers: { a: { models: [""], model: " m3 " } } } }, { baseUrl: "", apiKey: "", model: "m3" }],
  ])("%s", (_name, document, expected) => {
    expect(primaryProviderOf(document)).toEqual(expected);
  });
});

describe("auth-profiles document with the gateway form", () => {
  it("adds a named gateway provider and makes it primary when the document has none", () => {
    expect(withPrimaryProvider({ other: 1 }, gatewayForm)).toEqual({
      other: 1,
      models: {
        primary: "vantorix_gateway",
        providers: {
          vantorix_gateway: { id: "vantorix_gateway", name: "Vantorix Gateway", baseUrl: "https://gw.test/v1", apiKey: "sk-new", models: ["gpt-5"] },
        },
      },
    });
  });

  it("makes the first provider primary when the primary names none, keeping its keys in place", () => {
    const document = { models: { primary: "gone", providers: { a: { extra: true, baseUrl: "old", name: "A" }, b: {} } } };
    const result = withPrimaryProvider(document, gatewayForm);
    expect(result.models.primary).toBe("a");
    expect(Object.keys(result.models.providers.a)).toEqual(["extra", "baseUrl", "name", "id", "apiKey", "models"]);
    expect(result.models.providers.a).toMatchObject({ name: "A", baseUrl: "https://gw.test/v1", models: ["gpt-5"] });
    expect(result.models.providers.b).toEqual({});
    expect(document.models.primary).toBe("gone");
  });

  it.each([
    ["a new model goes first in the list's object form", "gpt-5", [{ id: "gpt-5" }, { id: "a", ctx: 1 }, "b"]],
    ["a listed model moves first as it is", "b", ["b", { id: "a", ctx: 1 }]],
    ["a blank model leaves the list", " ", [{ id: "a", ctx: 1 }, "b"]],
  ])("mixed model entries: %s", (_name, model, models) => {
    const document = { models: { providers: { p: { baseUrl: "u", apiKey: "k", models: [{ id: "a", ctx: 1 }, "b"] } } } };
    expect(withPrimaryProvider(document, { baseUrl: "u2", apiKey: "k", model }).models.providers.p.models).toEqual(models);
  });

  it("leaves the document as it is when the form shows the provider its primary names", () => {
    const document = { models: { primary: "p", providers: { p: { url: "u", apiKey: "k", models: [{ id: "a" }, "b"] } } } };
    expect(withPrimaryProvider(document, { baseUrl: "u", apiKey: "k", model: "a" })).toEqual(document);
    const unnamed = { models: { providers: { p: { baseUrl: "u", apiKey: "k", models: ["a"] } } } };
    expect(withPrimaryProvider(unnamed, { baseUrl: "u", apiKey: "k", model: "a" }).models.primary).toBe("p");
  });
});

describe("video provider rules", () => {
  const draft = (providerId: string, apiBase: string, model: string): VideoApiDraft => ({ providerId, apiBase, apiKey: "k", model });
  const agnes = videoProviderPreset("agnes")!;
  const dashscope = videoProviderPreset("dashscope")!;

  it.each([
    ["agnes to custom empties the address and keeps the model", draft("agnes", agnes.apiBase, "agnes-video-v2.0"), "custom", "", "agnes-video-v2.0"],
    ["agnes to dashscope takes its preset", draft("agnes", agnes.apiBase, "m"), "dashscope", dashscope.apiBase, dashscope.model],
    ["the same provider again keeps a typed address", draft("dashscope", "https://mine.test", "m"), "dashscope", "https://mine.test", dashscope.model],
    ["the same provider again fills a blank address", draft("dashscope", " ", "m"), "dashscope", dashscope.apiBase, dashscope.model],
  ])("%s", (_name, from, provider, apiBase, model) => {
    expect(withVideoProvider(from, provider)).toEqual({ ...from, providerId: provider, apiBase, model });
  });

  it("keeps an unknown provider word and falls back for the key and address at entry", () => {
    const gateway = { baseUrl: "https://gw.test", apiKey: "g", model: "m" };
    expect(videoDraftOnEntry({ providerId: " Acme " }, { apiKey: " img-key " }, gateway)).toEqual({
      providerId: "acme",
      apiBase: "https://gw.test",
      apiKey: "img-key",
      model: "",
    });
    expect(videoDraftOf({ providerId: "seedance", baseUrl: "https://x.test", dashKey: "d" })).toMatchObject({
      providerId: "seedance",
      apiBase: "https://x.test",
      apiKey: "d",
      model: videoProviderPreset("seedance")!.model,
    });
  });
});

describe("documents built from the forms", () => {
  it("keeps unknown keys, stores the default image model as empty and any other as typed", () => {
    const kept = { extra: { deep: 1 }, gatewayMode: "auto", model: "x" };
    expect(imageDocumentOf(kept, { baseUrl: " u ", apiKey: " k ", model: " gpt-image-2 " })).toEqual({
      extra: { deep: 1 },
      gatewayMode: "auto",
      model: "",
      baseUrl: "u",
      apiKey: "k",
    });
    expect(imageDocumentOf({}, { baseUrl: "", apiKey: "", model: "flux" })).toMatchObject({ gatewayMode: "manual", model: "flux" });
    expect(videoDocumentOf({ keep: 1 }, { providerId: "acme", apiBase: "https://api.agnes-ai.com/v1", apiKey: "k", model: "m" })).toEqual({
      keep: 1,
      gatewayMode: "manual",
      providerId: "agnes",
      apiBase: "https://api.agnes-ai.com/v1",
      apiKey: "k",
      model: "m",
    });
  });

  it("drops launcherPreview from a copy of the main configuration", () => {
    const main = { launcherPreview: { x: 1 }, gateway: { port: 1 } };
    const stripped = stripLauncherPreview(main);
    expect(stripped).toEqual({ gateway: { port: 1 } });
    stripped.gateway.port = 2;
    expect(main.gateway.port).toBe(1);
  });
});

describe("raw JSON", () => {
  it.each([
    ["null", false],
    ["[]", false],
    ["5", false],
    ['"text"', false],
    ["{bad", false],
    ['{"a": {"b": [1]}}', true],
  ])("%s is a document: %s", (text, ok) => {
    const parsed = parseRawDocument(text);
    expect(parsed.ok).toBe(ok);
    if (parsed.ok) expect(parsed.value).toEqual(JSON.parse(text));
  });

  // A raw view hides a short secret whole; only a long provider key keeps its last four characters.
  it.each([
    [
      { apiKey: "sk-proj-abcdefghijklmnop7890", models: { providers: { p: { apiKey: "abc123", baseUrl: "u" } } }, list: [{ dashKey: "hunter22" }], apiKeyHint: 5 },
      { apiKey: "************************7890", models: { providers: { p: { apiKey: "***", baseUrl: "u" } } }, list: [{ dashKey: "***" }], apiKeyHint: 5 },
    ],
    [
      {
        feishu: { encryptKey: "enc-12345678", appId: "cli_1" },
        signing: { privateKey: "pk-12345678", accessKey: "ak-12345678" },
        credentials: { user: "someone", nested: [{ note: "n-12345678" }] },
      },
      {
        feishu: { encryptKey: "***", appId: "cli_1" },
        signing: { privateKey: "***", accessKey: "***" },
        credentials: { user: "***", nested: [{ note: "***" }] },
      },
    ],
    [
      {
        profiles: { "openai:default": { type: "oauth", access: "eyJ-access-1234", refresh: "rt-refresh-5678", expires: 1760000000 } },
        proxy: { url: "http://user:hunter2@127.0.0.1:7890", cookie: "sid=abcd1234", pass: "p4ss-9876", sk: "sk-00001111", port: 7890 },
        db: { password: 12345678 },
        note: "call with Bearer abcdefgh",
      },
      {
        profiles: { "openai:default": { type: "oauth", access: "***", refresh: "***", expires: 1760000000 } },
        proxy: { url: "http://user:***@127.0.0.1:7890", cookie: "***", pass: "***", sk: "***", port: 7890 },
        db: { password: "***" },
        note: "call with Bearer ***",
      },
    ],
    [
      { apiKeys: ["sk-1234567890", "ghp_abcdefghijklmnopqrst1234"], tokens: { main: "tok-12345678" }, headers: { Authorization: "Bearer sk-abcdefghijklmnopqrst" } },
      { apiKeys: ["***", "************************1234"], tokens: { main: "***" }, headers: { Authorization: "***" } },
    ],
  ])("the raw view of %j is %j", (document, shown) => {
    expect(maskedDocument(document)).toEqual(shown);
  });
});
