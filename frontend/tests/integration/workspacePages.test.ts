// @vitest-environment node
// The skills, diagnostics and settings pages' bridge calls against the development bridge on 127.0.0.1.
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import * as api from "../../data/bridgeApi";
import { defaultSettings, type PageSettings } from "../../data/store";
import { repairActionsOf } from "../../pages/diagnostics/diagnosticsStatus";
import {
  imageDocumentOf,
  settingsDocuments,
  stripLauncherPreview,
  videoDocumentOf,
  withPrimaryProvider,
} from "../../pages/settings/settingsDocuments";
import { redactedDocument, withoutSecrets } from "../../data/secrets";
import { BRIDGE, startBridgeInTempBase, type RunningBridge } from "./devBridge";

const SECRET_CASES = resolve(__dirname, "../../../tests/fixtures/secret_cases.json");
const secretCases = JSON.parse(readFileSync(SECRET_CASES, "utf8")) as {
  names: { secret: string[]; plain: string[] };
  texts: [string, string][];
  documents: [unknown, unknown][];
};

let bridge: RunningBridge;
let settings: PageSettings;

beforeAll(async () => {
  bridge = await startBridgeInTempBase("vantorix-workspace-", "workspace-bridge-token");
  settings = { ...defaultSettings, bridgeBaseUrl: `http://127.0.0.1:${bridge.port}/`, bridgeToken: bridge.token };
}, 30000);

afterAll(async () => {
  if (bridge) await bridge.stop();
});

/** A ZIP as a data URL, made by Python's zipfile from [name, text] entries; a "->" text makes a link entry. */
function zipDataUrl(entries: [string, string][], bigEntryBytes = 0): string {
  const script = `
import base64, io, json, sys, zipfile
entries, big = json.loads(sys.argv[1]), int(sys.argv[2])
out = io.BytesIO()
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for name, text in entries:
        if text.startswith("->"):
            info = zipfile.ZipInfo(name)
            info.external_attr = (0o120777 << 16)
            z.writestr(info, text[2:])
        else:
            z.writestr(name, text)
    if big:
        z.writestr("big.bin", b"\\0" * big)
print("data:application/zip;base64," + base64.b64encode(out.getvalue()).decode())
`;
  const made = spawnSync("python3", ["-c", script, JSON.stringify(entries), String(bigEntryBytes)], { encoding: "utf-8", maxBuffer: 64 << 20 });
  if (made.status !== 0) throw new Error(made.stderr);
  return made.stdout.trim();
}

/** Every file below a folder, relative to it. */
function filesBelow(folder: string, prefix = ""): string[] {
  if (!existsSync(folder)) return [];
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? filesBelow(join(folder, entry.name), `${prefix}${entry.name}/`) : [`${prefix}${entry.name}`],
  );
}

describe("skills", () => {
  it("installs a ZIP into the skills folder, toggles, reads its README and removes it", async () => {
    const data = zipDataUrl([
      ["image-tools/skill.json", JSON.stringify({ name: "@acme/vantorix-image-tools", runtime: "python" })],
      ["image-tools/README.md", "# Image tools"],
    ]);
    await api.installSkillZip(settings, "image-tools.zip", data);
    const listed = await api.listSkills(settings);
    expect(listed.skills.map((skill) => [skill.id, skill.runtime, skill.enabled, skill.writable])).toEqual([
      ["image-tools", "python", true, true],
    ]);
    await api.setSkillEnabled(settings, "image-tools", false);
    expect((await api.listSkills(settings)).skills[0].enabled).toBe(false);
    expect((await api.readSkillReadme(settings, "image-tools")).data).toMatchObject({ content: "# Image tools" });
    await api.uninstallSkill(settings, "image-tools");
    expect((await api.listSkills(settings)).skills).toEqual([]);
  });

  it.each([
    ["a parent step", [["../escape.txt", "x"]], "zip_entry_outside_skill"],
    ["an absolute name", [["/tmp/escape.txt", "x"]], "zip_entry_outside_skill"],
    ["a link entry", [["link", "->/etc/passwd"]], "zip_entry_is_link"],
  ] as [string, [string, string][], string][])("refuses an archive with %s and writes nothing", async (_name, entries, error) => {
    const before = filesBelow(bridge.base);
    await expect(api.installSkillZip(settings, "evil.zip", zipDataUrl([["ok.txt", "fine"], ...entries]))).rejects.toThrow(error);
    expect(filesBelow(bridge.base)).toEqual(before);
  });

  it("refuses an archive that unpacks beyond the cap", async () => {
    await expect(api.installSkillZip(settings, "bomb.zip", zipDataUrl([], 300 * 1024 * 1024))).rejects.toThrow("zip_too_large");
    expect(existsSync(join(bridge.base, "skills", "bomb"))).toBe(false);
  });

  it("lists, and so lets the user remove, a skill whose skill.json holds no object", async () => {
    await api.installSkillZip(settings, "odd.zip", zipDataUrl([["skill.json", "[1, 2]"]]));
    expect((await api.listSkills(settings)).skills.map((skill) => [skill.id, skill.name])).toEqual([["odd", "odd"]]);
    await api.uninstallSkill(settings, "odd");
  });

  it("keeps the installed skill when an archive of the same name fails to unpack", async () => {
    await api.installSkillZip(settings, "keep.zip", zipDataUrl([["README.md", "# Kept"]]));
    // "a" as a file and as a folder: the archive passes every check and fails while it unpacks.
    await expect(api.installSkillZip(settings, "keep.zip", zipDataUrl([["a", "file"], ["a/b", "below a file"]]))).rejects.toThrow();
    expect(filesBelow(join(bridge.base, "skills"))).toEqual(["keep/README.md"]);
    await api.uninstallSkill(settings, "keep");
  });

  it("removes only skills inside its folder", async () => {
    await expect(api.uninstallSkill(settings, "..")).rejects.toThrow("invalid_skill_id");
    await expect(api.uninstallSkill(settings, "../data")).rejects.toThrow("invalid_skill_id");
  });
});

describe("diagnostics", () => {
  it("runs as a job with mixed statuses, repairs with a status per action, and exports without secrets", async () => {
    const view = await api.runDiagnostics(settings);
    // The test package folder has no Node runtime: a warning beside the good checks.
    expect(view.checks.map((check) => check.status)).toEqual(expect.arrayContaining(["ok", "warn"]));

    const repaired = repairActionsOf((await api.repairDiagnostics(settings)).data);
    expect(repaired.map((action) => action.status)).toEqual(["ok", "ok", "ok", "fail"]);

    await api.writeConfigFile(settings, "imgapi_config.json", {
      baseUrl: "https://img.test",
      apiKey: "sk-secret-value",
      apiKeys: ["sk-listed-value"],
      headers: { Authorization: "Bearer sk-header-value" },
    });
    const exported = (await api.exportDiagnostics(settings)).data as { path: string };
    const unzip = spawnSync("python3", ["-c", "import sys,zipfile;z=zipfile.ZipFile(sys.argv[1]);print(''.join(z.read(n).decode() for n in z.namelist()))", exported.path], {
      encoding: "utf-8",
    });
    expect(unzip.stdout).toContain("https://img.test");
    for (const secret of ["sk-secret-value", "sk-listed-value", "sk-header-value"]) expect(unzip.stdout).not.toContain(secret);
  }, 20000);

  // The development bridge keeps its own copy of the page's rule for secrets; both are held to one table.
  it.each(secretCases.documents.map((pair, index) => [index, ...pair]))(
    "blanks in an export what the page's rule blanks (document %i of the shared cases)",
    async (_index, document, exported) => {
      await api.writeConfigFile(settings, "imgapi_config.json", document);
      const path = ((await api.exportDiagnostics(settings)).data as { path: string }).path;
      const unzip = spawnSync("python3", ["-c", "import sys,zipfile;print(zipfile.ZipFile(sys.argv[1]).read('config/imgapi_config.json').decode())", path], {
        encoding: "utf-8",
      });
      expect(JSON.parse(unzip.stdout)).toEqual(exported);
      expect(redactedDocument(document, () => "***")).toEqual(exported);
    },
    20000,
  );

  it("names, texts and documents are judged by the development bridge as the shared cases say", () => {
    const script = `
import json, sys
sys.path.insert(0, sys.argv[1])
import bridge
cases = json.load(open(sys.argv[2]))
print(json.dumps({
    "secret": [bridge.is_secret_name(name) for name in cases["names"]["secret"]],
    "plain": [bridge.is_secret_name(name) for name in cases["names"]["plain"]],
    "texts": [bridge.without_secrets(text) for text, _ in cases["texts"]],
    "documents": [bridge.redacted_document(document) for document, _ in cases["documents"]],
}))`;
    const run = spawnSync("python3", ["-c", script, dirname(BRIDGE), SECRET_CASES], { encoding: "utf-8" });
    expect(run.stderr).toBe("");
    expect(JSON.parse(run.stdout)).toEqual({
      secret: secretCases.names.secret.map(() => true),
      plain: secretCases.names.plain.map(() => false),
      texts: secretCases.texts.map(([, shown]) => shown),
      documents: secretCases.documents.map(([, exported]) => exported),
    });
  });
});

// Pieces of the shapes the rule reads, in every script and escape it knows, joined at random (a fixed seed).
const SECRET_PIECES = [
  "password", "Pwd", "key", "apiKey", "name", "value", "token", "max_tokens", "Cookie", "Set-Cookie", "bearer", "Bearer ",
  "sk-", "ghp_", "abcdefghijklmnop", "12345678", "http", "://", "u", ":", "=", "：", "%3D", "%26", "%3F", "&", ";", "; ",
  " ", "\n", '"', "'", "\\", '\\"', '\\\\\\"', "{", "}", ",", "@", "#", "/", "?", "-----BEGIN RSA PRIVATE KEY-----",
  "-----END RSA PRIVATE KEY-----", "--", "--token", "密码", "令牌", "备用", "😀", "duplicate ", "auth", "Basic", "a", ".", "-", "*",
  "curl ", "mysql ", "sshpass ", " -u ", " -p", "login ", "session_id", "PHPSESSID", "xoxb-", "hf_", "AIza", "eyJhbGciOiJI", "sk_live_",
  "glpat-", ":\\/\\/", "/services/T1", "/B2/", "/bot1", "/webhooks/9/", "是", "为", "ok", "否", "realm=", "none", "secrets", "\t",
  "A1", "-----BEGIN PGP PRIVATE KEY BLOCK-----", "missing ", "`", "错误：", "\\n", "-----END PRIVATE KEY-----", "-----END X-----",
  "docker login ", " -a ", "redis-cli ", "smbclient ", " -U ", "%", "lftp ", "keytool ", " -storepass ", "\\\n", "<", ">", "</",
  "password>", "key=", "key: ", "口令", "秘钥", "\\u0022", "$", "${", "***", "******", "TEXT", "<token>", "PGPASSWORD", "client-key-data",
  "gsk_", "SG.", "AKIA", "ABCDEFGHIJKLMNOP", "MTA5ODc2NTQzMjEwOTg3NjU0Mw.", "123456789:AA", "KEY-", "-----BEGIN ", "-----END ",
];

function shuffledTexts(count: number): string[] {
  let seed = 7;
  const next = (below: number) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % below;
  };
  return Array.from({ length: count }, () =>
    Array.from({ length: 1 + next(14) }, () => SECRET_PIECES[next(SECRET_PIECES.length)]).join(""),
  );
}

describe("the development bridge's copy of the secrets rule", () => {
  it("reads every text as the page's copy does, and what either shows stays as it is", () => {
    const texts = shuffledTexts(12000);
    // Each text, and what the bridge's copy shows of it passed through that copy once more.
    const script = `
import json, sys
sys.path.insert(0, sys.argv[1])
import bridge
shown = [bridge.without_secrets(text) for text in json.load(sys.stdin)]
print(json.dumps([[once, bridge.without_secrets(once)] for once in shown]))`;
    const run = spawnSync("python3", ["-c", script, dirname(BRIDGE)], { input: JSON.stringify(texts), encoding: "utf-8", maxBuffer: 1 << 26 });
    expect(run.stderr).toBe("");
    const bridgeShown = JSON.parse(run.stdout) as [string, string][];
    const pageShown = texts.map((text) => withoutSecrets(text));
    expect(texts.filter((_, index) => pageShown[index] !== bridgeShown[index][0])).toEqual([]);
    expect(pageShown.filter((shown) => withoutSecrets(shown) !== shown)).toEqual([]);
    expect(bridgeShown.filter(([once, twice]) => once !== twice).map(([once]) => once)).toEqual([]);
  });
});

describe("settings round trip", () => {
  it("keeps unknown members of every document and writes them owner-only", async () => {
    const paths = settingsDocuments;
    await api.writeAuthProfiles(settings, {
      version: 3,
      models: { primary: "p", mode: "merge", providers: { p: { baseUrl: "u", apiKey: "k", models: [{ id: "a", ctx: 8 }], headers: { x: 1 } } } },
    });
    await api.writeConfigFile(settings, paths.image.path, { extra: [1], baseUrl: "i" });
    await api.writeConfigFile(settings, paths.video.path, { extra: { n: 1 }, providerId: "acme" });
    await api.writeConfigFile(settings, paths.main.path, { launcherPreview: {}, gateway: { port: 18790 }, agents: ["main"] });

    const read = async (key: keyof typeof paths) => (await api.readConfigFile(settings, paths[key].path, paths[key].defaultValue())).data;
    await api.writeAuthProfiles(settings, withPrimaryProvider(await read("auth"), { baseUrl: "u2", apiKey: "k2", model: "b" }));
    await api.writeConfigFile(settings, paths.image.path, imageDocumentOf(await read("image"), { baseUrl: "i2", apiKey: "", model: "gpt-image-2" }));
    await api.writeConfigFile(settings, paths.video.path, videoDocumentOf(await read("video"), { providerId: "acme", apiBase: "v", apiKey: "", model: "m" }));
    await api.writeConfigFile(settings, paths.main.path, stripLauncherPreview(await read("main")));

    expect(await read("auth")).toEqual({
      version: 3,
      models: {
        primary: "p",
        mode: "merge",
        providers: { p: { baseUrl: "u2", apiKey: "k2", models: [{ id: "b" }, { id: "a", ctx: 8 }], headers: { x: 1 }, id: "p", name: "Vantorix Gateway" } },
      },
    });
    expect(await read("image")).toEqual({ extra: [1], baseUrl: "i2", gatewayMode: "manual", apiKey: "", model: "" });
    expect(await read("video")).toEqual({ extra: { n: 1 }, providerId: "acme", gatewayMode: "manual", apiBase: "v", apiKey: "", model: "m" });
    expect(await read("main")).toEqual({ gateway: { port: 18790 }, agents: ["main"] });
    for (const key of ["auth", "image", "video", "main"] as const) {
      expect(statSync(join(bridge.base, paths[key].path)).mode & 0o777).toBe(0o600);
    }
  });
});
