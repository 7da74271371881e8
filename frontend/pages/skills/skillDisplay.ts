// How a skill is named and described on the skills page, and which skills a search lists.
import type { SkillView } from "../../data/bridgeApi";
import { shownText } from "../../data/notifications";

export interface SkillDisplay {
  name: string;
  description: string;
}

/** Fixed texts for skills whose own name and description do not read well, by id and then by name. */
export const skillDisplayOverrides: Readonly<Record<string, SkillDisplay>> = Object.freeze({
  "@larksuite/vantorix-lark": {
    name: "飞书 / Lark 机器人",
    description: "把自动化能力接入飞书消息通道：收发消息、推送任务结果。",
  },
  "@tencent-weixin/vantorix-weixin": {
    name: "微信机器人",
    description: "把自动化能力接入微信消息通道：收发消息、推送结果。",
  },
});

export const skillRuntimeLabels: Readonly<Record<string, string>> = Object.freeze({
  external: "外部插件",
  node: "Node 插件",
  python: "Python 插件",
  builtin: "内置",
});

const NO_DESCRIPTION = "暂无中文说明，可点「说明」查看。";

export function runtimeLabel(runtime: string): string {
  return Object.hasOwn(skillRuntimeLabels, runtime) ? skillRuntimeLabels[runtime] : runtime;
}

/** The package name without its scope, the product prefix and separators: "@acme/vantorix-image-tools" reads "image tools". */
function cleanedName(raw: string): string {
  let text = raw;
  if (text.startsWith("@")) {
    const slash = text.indexOf("/");
    if (slash >= 0) text = text.slice(slash + 1);
  }
  text = text.replace(/vantorix[-_]?/i, "");
  return text.replace(/[-_]/g, " ").trim();
}

export function skillDisplay(skill: Pick<SkillView, "id" | "name" | "description">): SkillDisplay {
  const override =
    (Object.hasOwn(skillDisplayOverrides, skill.id) && skillDisplayOverrides[skill.id]) ||
    (Object.hasOwn(skillDisplayOverrides, skill.name) && skillDisplayOverrides[skill.name]);
  if (override) return override;
  // The rule reads the name as it came, before cleaning takes apart the shapes it knows secrets by.
  const shownName = shownText(skill.name || skill.id);
  const name = cleanedName(shownName) || shownName;
  const description = skill.description.trim() || NO_DESCRIPTION;
  return { name, description };
}

/** A skill is listed when its name, description, category and runtime hold the search text, case ignored. */
export function skillMatches(skill: Pick<SkillView, "name" | "description" | "category" | "runtime">, search: string): boolean {
  const haystack = [skill.name, skill.description, skill.category, skill.runtime].join(" ").toLowerCase();
  return haystack.includes(search.toLowerCase());
}
