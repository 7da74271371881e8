// The skills page: the agent's skills with search, enable and disable, README, removal of writable
// skills, installation from a ZIP archive, the skill folders and the skill sites.
import { useRef, useState, type ChangeEvent } from "react";
import { BookOpen, ExternalLink, FolderOpen, Power, RefreshCw, Search, Trash2, Upload } from "lucide-react";
import {
  installSkillZip,
  listSkills,
  readSkillReadme,
  setSkillEnabled,
  uninstallSkill,
  type SkillView,
} from "../../data/bridgeApi";
import { Button, Chip, CodeBlock, DetailRows, EmptyState, Modal, PageHero, Panel, SectionHeader, TextInput, shown } from "../../ui";
import { formatBytes, shortenPortablePath } from "../../data/format";
import { appStore } from "../../data/store";
import { useCachedQuery } from "../../ui/cachedQuery";
import { useActions } from "../../ui/actionGuard";
import { queryNotice } from "../queryNotice";
import { errorText } from "../../data/notifications";
import { openExternalUrl } from "./openExternalUrl";
import { runtimeLabel, skillDisplay, skillMatches } from "./skillDisplay";
import { headingFor } from "../../data/routeHeadings";
import "../workspace.css";

const UPLOAD_KEY = "upload";

/** The largest archive the bridge takes; a bigger one is refused before it is read into memory. */
export const SKILL_ZIP_LIMIT_BYTES = 64 * 1024 * 1024;

interface ReadmeDialog {
  title: string;
  path: string;
  text: string;
}

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ""));
    reader.onerror = () => reject(reader.error ?? new Error("文件读取失败"));
    reader.readAsDataURL(file);
  });
}

export function SkillsPage() {
  const settings = appStore((state) => state.settings);
  const pushToast = appStore((state) => state.pushToast);
  const query = useCachedQuery(() => listSkills(settings), [settings], { cacheKey: "skills" });
  const notice = queryNotice(query, "正在读取 Skills...", "Skills 读取失败");
  const [search, setSearch] = useState("");
  const [readme, setReadme] = useState<ReadmeDialog | null>(null);
  // One mark per action: the upload's, and each skill's own (keyed by kind, so no skill id meets the upload's).
  const actions = useActions();
  const skillKey = (skill: SkillView) => `skill:${skill.id}`;
  const [removing, setRemoving] = useState<SkillView | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  const view = query.data;
  const skills = (view?.skills ?? []).filter((skill) => skillMatches(skill, search));
  const sites = view?.sites ?? [];
  const directories = view?.directories ?? [];

  async function open(address: string) {
    try {
      await openExternalUrl(address);
    } catch (failure) {
      pushToast({ tone: "danger", title: "打开失败", detail: errorText(failure) });
    }
  }

  function installFromLibrary() {
    if (sites.length === 1) void open(sites[0].url);
    else document.getElementById("skill-sites-panel")?.scrollIntoView({ behavior: "smooth", block: "start" });
  }

  async function installZip(event: ChangeEvent<HTMLInputElement>) {
    const file = event.target.files?.[0];
    event.target.value = "";
    if (!file) return;
    if (file.size > SKILL_ZIP_LIMIT_BYTES) {
      pushToast({ tone: "danger", title: "安装失败", detail: `ZIP 超过 ${formatBytes(SKILL_ZIP_LIMIT_BYTES)} 上限：${file.name}` });
      return;
    }
    await actions.run(UPLOAD_KEY, async (run) => {
      try {
        const data = await readAsDataUrl(file);
        await installSkillZip(settings, file.name, data);
        run.notify({ tone: "ok", title: "Skill 已安装", detail: file.name });
        run.apply(query.refresh);
      } catch (failure) {
        run.notify({ tone: "danger", title: "安装失败", detail: errorText(failure) || "文件读取失败" });
      }
    });
  }

  const toggle = (skill: SkillView) =>
    actions.run(skillKey(skill), async (run) => {
      try {
        await setSkillEnabled(settings, skill.id, !skill.enabled);
        run.notify({ tone: "warn", title: skill.enabled ? "Skill 已停用" : "Skill 已启用", detail: skill.id });
        run.apply(query.refresh);
      } catch (failure) {
        run.notify({ tone: "danger", title: "切换失败", detail: errorText(failure) });
      }
    });

  const showReadme = (skill: SkillView) =>
    actions.run(skillKey(skill), async (run) => {
      try {
        const reply = await readSkillReadme(settings, skill.id);
        const data = (reply.data ?? {}) as { path?: unknown; content?: unknown };
        run.apply(() =>
          setReadme({
            title: skill.name,
            path: typeof data.path === "string" ? data.path : "",
            text: typeof data.content === "string" ? data.content : "",
          }),
        );
      } catch (failure) {
        run.notify({ tone: "danger", title: "README 读取失败", detail: errorText(failure) });
      }
    });

  const remove = (skill: SkillView) => {
    setRemoving(null);
    return actions.run(skillKey(skill), async (run) => {
      try {
        await uninstallSkill(settings, skill.id);
        run.notify({ tone: "warn", title: "Skill 已移除", detail: skill.id });
        run.apply(query.refresh);
      } catch (failure) {
        run.notify({ tone: "danger", title: "移除失败", detail: errorText(failure) });
      }
    });
  };

  return (
    <div className="page-stack workspace-page skills-page">
      <PageHero
        {...headingFor("skills")}
        actions={
          <>
              <Button variant="primary" icon={<ExternalLink />} onClick={installFromLibrary}>
                从官方库安装
              </Button>
              <Button variant="secondary" icon={<Upload />} disabled={actions.busy(UPLOAD_KEY)} onClick={() => fileInput.current?.click()}>
                安装 ZIP
              </Button>
              <Button variant="quiet" icon={<RefreshCw />} onClick={query.refresh}>
                刷新
              </Button>
              <input
                ref={fileInput}
                type="file"
                hidden
                accept=".zip,application/zip,application/x-zip-compressed"
                data-testid="skill-zip-input"
                onChange={(event) => void installZip(event)}
              />
          </>
        }
      />

      <Panel className="skills-filter">
        <label className="workspace-search">
          <Search size={16} />
          <TextInput
            value={search}
            placeholder="搜索 Skill、运行时或分类"
            onChange={(event) => setSearch(event.target.value)}
          />
        </label>
        <div className="skills-rows">
          <DetailRows
            rows={[
              ["状态文件", view?.statePath ? <span title={shown(view.statePath)}>{shortenPortablePath(view.statePath)}</span> : "暂无"],
              ["目录", directories.length],
              ["站点", sites.length],
            ]}
          />
        </div>
        {directories.length > 0 ? (
          <div className="workspace-cards">
            {directories.map((directory) => (
              <div key={directory.key || directory.path} className="workspace-card soft-tile">
                <FolderOpen size={16} />
                <div className="workspace-card-text">
                  <div className="workspace-card-title">{shown(directory.label)}</div>
                  <div className="workspace-card-sub mono" title={shown(directory.path)}>
                    {shortenPortablePath(directory.path)}
                  </div>
                </div>
                <Chip tone={directory.writable ? "ok" : "warn"}>{directory.writable ? "可写" : "只读"}</Chip>
              </div>
            ))}
          </div>
        ) : null}
      </Panel>

      <Panel>
        <SectionHeader title="Skills" />
        {notice ? (
          notice
        ) : skills.length === 0 ? (
          <EmptyState title="暂无 Skills" description="安装一个 ZIP 后会出现在这里。" />
        ) : (
          <div className="workspace-list">
            {skills.map((skill) => {
              const display = skillDisplay(skill);
              const acting = actions.busy(skillKey(skill));
              return (
                <div key={skill.id} className="workspace-list-row soft-tile" data-skill-id={shown(skill.id)}>
                  <span className="skill-badge">{shown(skill.icon)}</span>
                  <div className="workspace-list-main">
                    <div className="workspace-list-head">
                      <span className="skill-name">{shown(display.name)}</span>
                      <Chip tone={skill.enabled ? "ok" : "warn"}>{skill.enabled ? "已启用" : "已停用"}</Chip>
                    </div>
                    <div className="workspace-list-text">{shown(display.description)}</div>
                    <details className="skill-details">
                      <summary>详情</summary>
                      <div>
                        {shown(skill.category)} · {shown(runtimeLabel(skill.runtime))} · v{shown(skill.version)}
                      </div>
                      <div className="mono" title={shown(`${skill.name}\n${skill.path}`)}>
                        {shown(skill.name)} {shortenPortablePath(skill.path)}
                      </div>
                    </details>
                  </div>
                  <div className="skill-actions">
                    <Button
                      variant={skill.enabled ? "danger" : "success"}
                      icon={<Power />}
                      disabled={acting}
                      onClick={() => void toggle(skill)}
                    >
                      {skill.enabled ? "停用" : "启用"}
                    </Button>
                    {skill.hasReadme ? (
                      <Button variant="secondary" icon={<BookOpen />} disabled={acting} onClick={() => void showReadme(skill)}>
                        说明
                      </Button>
                    ) : null}
                    {skill.writable ? (
                      <Button variant="quiet" icon={<Trash2 />} disabled={acting} onClick={() => setRemoving(skill)}>
                        移除
                      </Button>
                    ) : null}
                  </div>
                </div>
              );
            })}
          </div>
        )}
      </Panel>

      <Panel id="skill-sites-panel">
          <SectionHeader title="站点" />
          {sites.length === 0 ? (
            <EmptyState title="暂无站点" />
          ) : (
            <div className="workspace-cards">
              {sites.map((site) => (
                <div key={site.url} className="workspace-card soft-tile">
                  <div className="workspace-card-text">
                    <div className="workspace-card-title">{shown(site.name)}</div>
                    <div className="workspace-card-sub mono">{shown(site.url)}</div>
                  </div>
                  <Button variant="secondary" icon={<ExternalLink />} onClick={() => void open(site.url)}>
                    打开
                  </Button>
                </div>
              ))}
            </div>
          )}
      </Panel>

      <Modal
        open={readme !== null}
        title={readme?.title || "说明"}
        subtitle={readme?.path || undefined}
        onClose={() => setReadme(null)}
        actions={<Button onClick={() => setReadme(null)}>关闭</Button>}
      >
        <CodeBlock text={readme?.text ?? ""} maxHeight={460} />
      </Modal>

      <Modal
        open={removing !== null}
        title="移除 Skill"
        subtitle={removing ? skillDisplay(removing).name : undefined}
        onClose={() => setRemoving(null)}
        actions={
          <>
                <Button onClick={() => setRemoving(null)}>取消</Button>
                <Button variant="danger" icon={<Trash2 />} onClick={() => removing && void remove(removing)}>
                  移除
                </Button>
          </>
        }
      >
        <p>将删除这个 Skill 的文件夹，无法撤销：</p>
        <p className="mono" title={removing ? shown(removing.path) : undefined}>
          {removing ? shortenPortablePath(removing.path) : ""}
        </p>
      </Modal>
    </div>
  );
}

export default SkillsPage;
