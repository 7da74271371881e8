import { describe, expect, it } from "vitest";
import {
  AUTOMATION_SCHEMA,
  BUILTIN_IDS,
  applyTemplate,
  builtinTemplates,
  entryStatusView,
  fillTemplate,
  hasEveryBuiltin,
  normalizeAutomation,
  pathSlug,
  changesBetween,
  layChanges,
  changeHeld,
  riskView,
  sameAfterLaying,
  screenshotPathOf,
  type AutomationTemplate,
} from "../../../../pages/phone/automation/document";

const NOW = "2026-01-02T03:04:05.000Z";

function queueEntry(id: string, extra: Record<string, unknown> = {}) {
  return { id, templateId: "xianyu-polish", deviceIds: ["a"], status: "pending", mode: "safe", ...extra };
}

describe("the automation document as read", () => {
  it("gives the default for anything that is not an object", () => {
    for (const value of [null, "text", 3, [1, 2]]) {
      const document = normalizeAutomation(value, NOW);
      expect(document.schema).toBe(AUTOMATION_SCHEMA);
      expect(document.templates.map((template) => template.id)).toEqual(BUILTIN_IDS);
      expect([document.schedules, document.queue, document.logs]).toEqual([[], [], []]);
    }
  });

  it("restores missing built-ins in place and keeps a stored edit of one", () => {
    const stored = {
      templates: [
        { id: "my-own", title: "Mine", prompt: "p" },
        { id: "xianyu-checkin", title: "Renamed check-in", packId: "xianyu" },
      ],
    };
    const ids = normalizeAutomation(stored, NOW).templates.map((template) => [template.id, template.title]);
    expect(ids).toHaveLength(13);
    expect(ids[1]).toEqual(["xianyu-checkin", "Renamed check-in"]);
    expect(ids[12]).toEqual(["my-own", "Mine"]);
    expect(hasEveryBuiltin(stored)).toBe(false);
    expect(hasEveryBuiltin({ templates: builtinTemplates(NOW) })).toBe(true);
  });

  it.each([
    ["packId", { packId: "other" }, "packId", "xianyu"],
    ["packId generic", { packId: "generic" }, "packId", "generic"],
    ["mode", { mode: "auto" }, "mode", "dry-run"],
    ["mode in capitals", { mode: "SAFE" }, "mode", "dry-run"],
    ["mode with blanks", { mode: " safe " }, "mode", "safe"],
    ["risk in capitals", { riskLevel: "HIGH" }, "riskLevel", "low"],
    ["risk with confirmation", { requiresManualConfirmation: true }, "riskLevel", "medium"],
    ["risk without confirmation", { riskLevel: "extreme" }, "riskLevel", "low"],
    ["enabled not a boolean", { enabled: 0 }, "enabled", true],
    ["enabled false", { enabled: false }, "enabled", false],
    ["title blank", { title: "  " }, "title", "t1"],
    ["appName", { appName: 7 }, "appName", "任意应用"],
    ["tags", { tags: [" a ", "", 3, "b"] }, "tags", ["a", "b"]],
    ["variables", { variables: [{ key: "k", label: 1, value: "v" }, { label: "no key" }, "x"] }, "variables", [{ key: "k", label: "", value: "v" }]],
    ["variable key with blanks", { variables: [{ key: " k ", label: "L", value: " v " }, { key: "  " }] }, "variables", [{ key: "k", label: "L", value: " v " }]],
  ])("template member %s is cleaned", (_name, member, key, expected) => {
    const document = normalizeAutomation({ templates: [{ id: "t1", ...member }] }, NOW);
    const template = document.templates.find((entry) => entry.id === "t1") as unknown as Record<string, unknown>;
    expect(template[key]).toEqual(expected);
  });

  it("drops entries without an id or with an unknown template, and mistyped members take defaults", () => {
    const document = normalizeAutomation(
      {
        schedules: [
          { id: "s1", templateId: "xianyu-polish", deviceIds: [" a ", "", 5], enabled: "no", allowUnattended: 1 },
          { id: "", templateId: "xianyu-polish" },
          { id: "s3", templateId: "gone" },
          "not an object",
        ],
        queue: [queueEntry("q1", { status: "DONE", scheduleId: "  ", result: 5 })],
        logs: [{ id: "l1", templateId: "xianyu-polish", status: "Success", startedAt: "" }],
      },
      NOW,
    );
    expect(document.schedules).toEqual([
      {
        id: "s1",
        label: "未命名计划",
        templateId: "xianyu-polish",
        deviceIds: ["a"],
        cadence: "手动",
        timeWindow: "不限",
        mode: "dry-run",
        enabled: true,
        allowUnattended: true,
        createdAt: NOW,
        updatedAt: NOW,
        nextRunHint: "等待下一次触发",
      },
    ]);
    expect(document.queue[0]).toEqual({
      id: "q1",
      templateId: "xianyu-polish",
      deviceIds: ["a"],
      status: "pending",
      createdAt: NOW,
      updatedAt: NOW,
      mode: "safe",
    });
    expect(Object.keys(document.logs[0])).toEqual([
      "id", "queueId", "templateId", "templateTitle", "deviceId", "deviceName", "status", "mode", "queuedAt",
    ]);
    expect(document.logs[0]).toMatchObject({ queueId: "manual", deviceId: "unknown", deviceName: "未命名设备", status: "success" });
  });

  it("keeps the newest 80 queue entries and 200 log entries of lists stored newest first", () => {
    const queue = Array.from({ length: 90 }, (_, i) => queueEntry(`q${i}`));
    const logs = Array.from({ length: 210 }, (_, i) => ({ id: `l${i}`, templateId: "xianyu-polish" }));
    const document = normalizeAutomation({ queue, logs }, NOW);
    expect(document.queue.map((entry) => entry.id)).toEqual(queue.slice(0, 80).map((entry) => entry.id));
    expect(document.logs).toHaveLength(200);
    expect(document.logs[0].id).toBe("l0");
  });

  it("removing a template removes what refers to it", () => {
    const stored = {
      templates: [{ id: "mine", prompt: "p" }],
      schedules: [{ id: "s", templateId: "mine" }],
      queue: [queueEntry("q", { templateId: "mine" })],
    };
    const restored = normalizeAutomation({ ...normalizeAutomation(stored, NOW), templates: builtinTemplates(NOW) }, NOW);
    expect([restored.schedules, restored.queue]).toEqual([[], []]);
  });
});

describe("changes laid over a file member by member", () => {
  const doc = (queue: object[]) => normalizeAutomation({ queue }, NOW);
  const results = (document: ReturnType<typeof doc>) => document.queue.map((entry) => `${entry.id}:${entry.result ?? ""}:${entry.status}`);
  let counter = 0;
  const replay = (base: object[], mine: object[], file: object[]) => {
    const changes = changesBetween(doc(base), doc(mine), 1, () => `k${++counter}`);
    const { document, notes } = layChanges(doc(file), changes);
    return { queue: results(document), notes: notes.map((note) => `${note.change.id} ${note.change.field} ${note.reason}`) };
  };
  const q = queueEntry;

  it.each([
    {
      name: "a change to the second of two entries of one id changes that entry only",
      base: [q("dup", { result: "one" }), q("dup", { result: "two" })],
      mine: [q("dup", { result: "one" }), q("dup", { result: "mine" })],
      file: [q("new"), q("dup", { result: "one" }), q("dup", { result: "two" })],
      expected: ["new::pending", "dup:one:pending", "dup:mine:pending"],
    },
    {
      name: "an entry removed of two of one id leaves one, and what the file added stays",
      base: [q("dup", { result: "one" }), q("dup", { result: "two" })],
      mine: [q("dup", { result: "one" })],
      file: [q("dup", { result: "one" }), q("dup", { result: "two" }), q("other")],
      expected: ["dup:one:pending", "other::pending"],
    },
    {
      name: "an entry the file changed meanwhile and mine did not stays as the file has it",
      base: [q("a", { result: "old" }), q("b")],
      mine: [q("added"), q("a", { result: "old" })],
      file: [q("a", { result: "newer" }), q("b")],
      expected: ["added::pending", "a:newer:pending"],
    },
    {
      name: "another writer's change of another member of the entry stays beside mine",
      base: [q("a", { result: "old" })],
      mine: [q("a", { result: "old", status: "running" })],
      file: [q("a", { result: "theirs" })],
      expected: ["a:theirs:running"],
    },
    {
      name: "the entry I saw is changed, not a new one of its id another writer put in front",
      base: [q("dup", { result: "second", status: "skipped" }), q("other")],
      mine: [q("dup", { result: "second", status: "running" }), q("other")],
      file: [q("dup", { result: "third", status: "skipped" }), q("dup", { result: "second", status: "skipped" }), q("other")],
      expected: ["dup:third:skipped", "dup:second:running", "other::pending"],
    },
    {
      name: "an addition the file already holds is not made twice",
      base: [],
      mine: [q("n")],
      file: [q("n", { status: "success" })],
      expected: ["n::success"],
    },
  ])("$name", ({ base, mine, file, expected }) => {
    expect(replay(base, mine, file)).toEqual({ queue: expected, notes: [] });
  });

  it.each([
    {
      name: "a member another writer changed too keeps the file's value",
      file: [q("a", { result: "theirs" })],
      expected: ["a:theirs:pending"],
      notes: ["a result changed"],
    },
    {
      name: "an entry another writer deleted is not brought back",
      file: [q("b")],
      expected: ["b::pending"],
      notes: ["a result gone"],
    },
  ])("$name, and the change left out is named", ({ file, expected, notes }) => {
    expect(replay([q("a", { result: "old" })], [q("a", { result: "mine" })], file)).toEqual({ queue: expected, notes });
  });

  describe("a change acts only on the entry the user saw", () => {
    const s = (id: string, extra: Record<string, unknown> = {}) => ({
      id,
      label: "每日擦亮",
      templateId: "xianyu-polish",
      deviceIds: ["a"],
      cadence: "每天 09:30",
      createdAt: "2026-01-01T00:00:00.000Z",
      ...extra,
    });
    const docOf = (schedules: object[]) => normalizeAutomation({ schedules }, NOW);
    const remade = s("s2", { label: "另一个计划", templateId: "xianyu-checkin", deviceIds: ["b"], cadence: "每隔 5 分钟", createdAt: "2026-03-01T00:00:00.000Z" });
    const lay = (base: object[], mine: object[], file: object[]) => {
      const changes = changesBetween(docOf(base), docOf(mine), 1, () => `k${++counter}`);
      const { document, notes } = layChanges(docOf(file), changes);
      return {
        schedules: document.schedules.map((entry) => `${entry.id}:${entry.label}:${entry.enabled}`),
        notes: notes.map((note) => `${note.change.id} ${note.change.field ?? note.change.kind} ${note.reason}`),
        held: changes.map((change) => changeHeld(docOf(file), change)),
      };
    };

    it.each([
      {
        name: "a switch does not land on another schedule made anew under the id",
        base: [s("s2")],
        mine: [s("s2", { enabled: false })],
        file: [remade],
        expected: { schedules: ["s2:另一个计划:true"], notes: ["s2 enabled replaced"], held: [false] },
      },
      {
        name: "a switch lands on the schedule the user saw whose label another writer changed",
        base: [s("s2")],
        mine: [s("s2", { enabled: false })],
        file: [s("s2", { label: "改名" })],
        expected: { schedules: ["s2:改名:false"], notes: [], held: [false] },
      },
      {
        name: "a removal leaves an entry another writer edited since",
        base: [s("s2")],
        mine: [],
        file: [s("s2", { cadence: "每 6 小时" })],
        expected: { schedules: ["s2:每日擦亮:true"], notes: ["s2 remove replaced"], held: [false] },
      },
      {
        name: "a removal of a twin another writer changed removes neither twin",
        base: [s("dup"), s("dup", { label: "second" })],
        mine: [s("dup", { label: "second" })],
        file: [s("dup", { cadence: "每 6 小时" }), s("dup", { label: "second" })],
        expected: { schedules: ["dup:每日擦亮:true", "dup:second:true"], notes: ["dup remove gone"] },
      },
      {
        name: "a removal of an entry another writer removed too has nothing left to do",
        base: [s("s2"), s("s3")],
        mine: [s("s3")],
        file: [s("s3")],
        expected: { schedules: ["s3:每日擦亮:true"], notes: [], held: [true] },
      },
      {
        name: "a file that already holds the switch holds the change",
        base: [s("s2")],
        mine: [s("s2", { enabled: false })],
        file: [s("s2", { enabled: false })],
        expected: { schedules: ["s2:每日擦亮:false"], notes: [], held: [true] },
      },
    ])("$name", ({ base, mine, file, expected }) => {
      const { held, ...laid } = lay(base, mine, file);
      expect(laid).toEqual({ schedules: expected.schedules, notes: expected.notes });
      if (expected.held) expect(held).toEqual(expected.held);
    });

    // Another tool's file may hold entries without the time they were made: every read must still find
    // the entry the user saw, however much later it comes.
    it.each([
      { name: "a switch", mine: (entry: object) => [{ ...entry, enabled: false }], schedules: ["s2:每日擦亮:false"], queue: ["q2"] },
      { name: "a removal", mine: () => [], schedules: [], queue: ["q2"] },
    ])("$name of a schedule the file holds without its making time lands at a later read", ({ mine, schedules, queue }) => {
      const stored = { updatedAt: "2026-01-01T00:00:00.000Z", schedules: [{ ...s("s2"), createdAt: undefined }], queue: [{ id: "q2", templateId: "xianyu-polish" }] };
      const seen = normalizeAutomation(stored, NOW);
      const changes = changesBetween(seen, { ...seen, schedules: mine(seen.schedules[0]) as typeof seen.schedules }, 1, () => `k${++counter}`);
      const later = normalizeAutomation(stored, "2026-05-06T07:08:09.000Z");
      const { document, notes } = layChanges(later, changes);
      expect(document.schedules.map((entry) => `${entry.id}:${entry.label}:${entry.enabled}`)).toEqual(schedules);
      expect(notes).toEqual([]);
      expect(later.queue.map((entry) => entry.createdAt)).toEqual(seen.queue.map((entry) => entry.createdAt));
      expect(document.queue.map((entry) => entry.id)).toEqual(queue);
    });
  });

  it("an entry that can no longer be told from another of its id is left as the file has it", () => {
    const twins = [q("dup", { result: "one" }), q("dup", { result: "two" })];
    const file = [q("dup", { result: "one", status: "running" }), q("dup", { result: "two", status: "running" })];
    expect(replay(twins, [q("dup", { result: "one" }), q("dup", { result: "mine" })], file)).toEqual({
      queue: ["dup:one:running", "dup:two:running"],
      notes: ["dup result gone"],
    });
  });
});

describe("whether laying changes left the document as it was", () => {
  const schedule = (id: string, extra: Record<string, unknown> = {}) => ({ id, templateId: "xianyu-polish", label: id, ...extra });
  const base = normalizeAutomation(
    { templates: [{ id: "mine", prompt: "读屏" }], schedules: [schedule("a"), schedule("b", { templateId: "mine" })], queue: [queueEntry("q")] },
    NOW,
  );
  const setOn = (list: "schedules" | "templates", index: number, patch: Record<string, unknown>) => ({
    ...base,
    [list]: base[list].map((entry, at) => (at === index ? { ...entry, ...patch } : entry)),
  });
  it.each([
    { name: "a member set to what normalising makes of it again", laid: setOn("schedules", 1, { label: "  b  " }), same: true },
    { name: "a member set to another value", laid: setOn("schedules", 1, { enabled: false }), same: false },
    { name: "a template's member set", laid: setOn("templates", 0, { title: "另一个名字" }), same: false },
    { name: "an entry added that normalising drops", laid: { ...base, schedules: [schedule("c", { templateId: "gone" }), ...base.schedules] }, same: true },
    { name: "a built-in removed, which normalising restores", laid: { ...base, templates: base.templates.slice(1) }, same: true },
    { name: "an entry added", laid: { ...base, queue: [queueEntry("n"), ...base.queue] }, same: false },
    {
      name: "the template removed that a schedule names",
      laid: { ...base, templates: base.templates.filter((template) => template.id !== "mine") },
      same: false,
    },
  ])("$name", ({ laid, same }) => {
    const made = normalizeAutomation(laid, NOW);
    expect(sameAfterLaying(base, laid as typeof base, made)).toBe(same);
    // The same answer as comparing the whole documents.
    expect(JSON.stringify(made) === JSON.stringify(base)).toBe(same);
  });
});

describe("words and tones", () => {
  it.each([
    ["pending", "待执行", "neutral"],
    ["RUNNING", "执行中", "neutral"],
    ["queued", "已入队", "neutral"],
    ["success", "成功", "ok"],
    ["failed", "失败", "danger"],
    ["skipped", "已跳过", "warn"],
    ["weird", "未知", "neutral"],
  ])("entry status %s", (status, word, tone) => {
    expect(entryStatusView(status)).toEqual({ word, tone });
  });

  it.each([
    ["low", "低风险", "ok"],
    ["medium", "需确认", "warn"],
    ["high", "高风险", "danger"],
    ["HIGH", "未知风险", "neutral"],
    ["", "未知风险", "neutral"],
  ])("risk %s", (level, word, tone) => {
    expect(riskView(level)).toEqual({ word, tone });
  });
});

describe("templates", () => {
  const template = (prompt: string, variables: [string, string][]) => ({
    prompt,
    variables: variables.map(([key, value]) => ({ key, label: key, value })),
  });

  it.each([
    ["blanks inside the braces", template("a {{  n }} b {{n}}", [["n", "5"]]), "a 5 b 5"],
    ["key in another letter case stays", template("{{N}}", [["n", "5"]]), "{{N}}"],
    ["value taken literally", template("{{v}}", [["v", "$& $1 \\"]]), "$& $1 \\"],
    ["key with pattern characters", template("{{a.b}} {{axb}}", [["a.b", "1"]]), "1 {{axb}}"],
    ["a value naming a later variable is filled by it", template("{{a}}", [["a", "{{b}}"], ["b", "2"]]), "2"],
  ])("%s", (_name, value, expected) => {
    expect(fillTemplate(value)).toBe(expected);
  });

  it("a stored variable key with blanks around it fills its placeholder", () => {
    const stored = { templates: [{ id: "t", prompt: "{{k}} 次", variables: [{ key: " k ", label: "L", value: "3" }] }] };
    const template = normalizeAutomation(stored, NOW).templates.find((entry) => entry.id === "t")!;
    expect(fillTemplate(template)).toBe("3 次");
  });

  it("all built-ins fill every placeholder with their own variables", () => {
    for (const builtin of builtinTemplates(NOW)) expect(fillTemplate(builtin)).not.toMatch(/\{\{/);
  });

  it("applying carries the mode into the task select and the schedule form", () => {
    const seen: unknown[] = [];
    const target = {
      setTaskText: (text: string) => seen.push(["text", text.slice(0, 4)]),
      setTaskMode: (mode: string) => seen.push(["mode", mode]),
      setScheduleTemplate: (id: string, mode: string) => seen.push(["form", id, mode]),
      toast: (tone: string, title: string, detail?: string) => seen.push(["toast", tone, title, detail]),
    };
    const [polish, , inspection] = builtinTemplates(NOW) as AutomationTemplate[];
    applyTemplate({ ...inspection, enabled: false }, target);
    applyTemplate(polish, target);
    expect(seen).toEqual([
      ["text", "打开闲鱼"],
      ["mode", "dryRun"],
      ["form", "xianyu-listing-inspection", "dry-run"],
      ["toast", "ok", "模板已填入任务说明", "闲鱼商品巡检"],
      ["text", "固定链路"],
      ["mode", "confirm"],
      ["form", "xianyu-polish", "safe"],
      ["toast", "ok", "模板已填入任务说明", "闲鱼一键擦亮"],
    ]);
  });
});

describe("screenshot paths", () => {
  it.each([
    ["phone-1", "phone-1"],
    ["../../etc/passwd", "-etc-passwd"],
    ["a\\b/c", "a-b-c"],
    ["..", "-"],
  ])("device id %s", (id, slug) => {
    expect(pathSlug(id)).toBe(slug);
    expect(screenshotPathOf("auto-queue-x", id)).toBe(`data/.vantorix/automation/screenshots/auto-queue-x-${slug}.png`);
  });
});
