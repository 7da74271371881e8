// The studio: image and video generation with the configured services, templates, progress,
// results with their history, and the push of results into the bound phone's album.
import { useEffect, useState } from "react";
import { Clapperboard, Image as ImageIcon, RefreshCw, Settings } from "lucide-react";
import { fetchStudioDefaults, fetchTemplates, type GenerationTemplate } from "../../data/bridgeApi";
import { Button, EmptyState, Field, Panel, SectionHeader, Select, Tabs, TextArea, TextInput } from "../../ui";
import { appStore, type StudioDraft } from "../../data/store";
import { useCachedQuery } from "../../ui/cachedQuery";
import { copyText } from "../../ui/clipboard";
import type { ErrorHint } from "../../data/notifications";
import { activeJobOf } from "./activeVideoJob";
import { DefaultsPanel } from "./DefaultsPanel";
import { GenerationFailurePanel } from "./GenerationFailurePanel";
import { GenerationProgress } from "./GenerationProgress";
import { ReferenceImage } from "./ReferenceImage";
import {
  coerceImageCount,
  coerceVideoDuration,
  imageSizeChoices,
  videoModeChoices,
  videoRatioChoices,
  videoResolutionChoices,
  type Choice,
} from "./studioChoices";
import {
  attachStudioView,
  noteStudioDefaults,
  runImageGeneration,
  runVideoGeneration,
  takeUpVideoJob,
  type GenerationKind,
  type Outcome,
} from "./studioFlows";
import { ImageHistory, ImageResult, VideoHistory, VideoResult, type ImageResultData, type VideoResultData } from "./StudioResults";
import { shownTemplates, templatePatch } from "./studioTemplates";
import { TemplateGallery } from "./TemplateGallery";
import "./studio.css";

const TEMPLATE_TTL_MS = 300_000;

function Choices({ value, choices, onChange }: { value: string; choices: readonly Choice[]; onChange: (value: string) => void }) {
  return (
    <Select value={value} onChange={(event) => onChange(event.target.value)}>
      {choices.map((choice) => (
        <option key={choice.value} value={choice.value}>
          {choice.label}
        </option>
      ))}
    </Select>
  );
}

function statusText(busy: boolean, busyText: string, outcome: Outcome): string {
  if (busy) return busyText;
  return outcome === "success" ? "成功" : outcome === "failed" ? "失败" : "空闲";
}

export function StudioPage() {
  const settings = appStore((state) => state.settings);
  const studio = appStore((state) => state.studio);
  const updateStudio = appStore((state) => state.updateStudio);
  const pushToast = appStore((state) => state.pushToast);
  const navigate = appStore((state) => state.navigate);

  const defaults = useCachedQuery(() => fetchStudioDefaults(settings), [settings], { cacheKey: "studio" });
  const imageTemplates = useCachedQuery(() => fetchTemplates(settings, "image"), [settings], {
    cacheKey: "templates-image",
    ttlMs: TEMPLATE_TTL_MS,
  });
  const videoTemplates = useCachedQuery(() => fetchTemplates(settings, "video"), [settings], {
    cacheKey: "templates-video",
    ttlMs: TEMPLATE_TTL_MS,
  });

  useEffect(() => noteStudioDefaults(defaults.data), [defaults.data]);

  const [failures, setFailures] = useState<Record<GenerationKind, ErrorHint | null>>({ image: null, video: null });
  const [outcomes, setOutcomes] = useState<Record<GenerationKind, Outcome>>({ image: "idle", video: "idle" });
  useEffect(
    () =>
      attachStudioView({
        setFailure: (kind, hint) => setFailures((current) => ({ ...current, [kind]: hint })),
        setOutcome: (kind, outcome) => setOutcomes((current) => ({ ...current, [kind]: outcome })),
      }),
    [],
  );

  // A stored or running video job is taken up when the page opens and when the job changes,
  // never on its progress (so the user's tab stays where it is).
  const activeJob = activeJobOf(studio.activeVideoJob);
  const activeJobId = activeJob?.jobId ?? "";
  useEffect(() => {
    void takeUpVideoJob();
  }, [activeJobId]);

  const set = (patch: Partial<StudioDraft>) => updateStudio(patch);
  const openSettings = () => navigate("settings");
  const generateImage = () => void runImageGeneration(defaults.data);
  const generateVideo = () => void runVideoGeneration(defaults.data);

  function applyTemplate(template: GenerationTemplate) {
    updateStudio(templatePatch(template));
    pushToast({ tone: "ok", title: "已套用模板", detail: template.title });
  }

  async function copyTemplate(template: GenerationTemplate) {
    if (await copyText(template.prompt)) pushToast({ tone: "ok", title: "已复制提示词", detail: template.title });
    else pushToast({ tone: "danger", title: "复制失败", detail: "请手动选择文本复制。" });
  }

  const referenceFailed = (text: string) => pushToast({ tone: "danger", title: "参考图读取失败", detail: text });

  const isVideo = studio.tab === "video";
  const templates = shownTemplates(isVideo ? videoTemplates.data : imageTemplates.data);

  function resultArea() {
    if (isVideo) {
      const startedAt = activeJob?.startedAt || studio.videoStartedAt || undefined;
      if (studio.videoBusy) return <GenerationProgress kind="video" startedAt={startedAt} message={studio.videoProgress} />;
      if (failures.video) return <GenerationFailurePanel hint={failures.video} onRetry={generateVideo} />;
      if (studio.selectedVideo) return <VideoResult result={studio.selectedVideo as VideoResultData} />;
      return <EmptyState title="暂无视频" description="生成后会显示在这里。" />;
    }
    if (studio.imageBusy) return <GenerationProgress kind="image" startedAt={studio.imageStartedAt || undefined} />;
    if (failures.image) return <GenerationFailurePanel hint={failures.image} onRetry={generateImage} />;
    if (studio.selectedImage) return <ImageResult result={studio.selectedImage as ImageResultData} />;
    return <EmptyState title="暂无图像" description="生成后会显示在预览区。" />;
  }

  return (
    <div className="page-stack studio-page">
      <Panel className="studio-hero">
        <SectionHeader
          eyebrow="生成任务"
          title="图像 / 视频"
          action={
            <>
              <Button variant="secondary" icon={<RefreshCw />} onClick={defaults.refresh}>
                刷新默认值
              </Button>
              <Button variant="quiet" icon={<Settings />} onClick={openSettings}>
                打开设置
              </Button>
            </>
          }
        />
      </Panel>

      <DefaultsPanel
        tab={studio.tab}
        defaults={defaults.data}
        loading={defaults.loading}
        error={defaults.error}
        onOpenSettings={openSettings}
      />

      <div className="studio-grid">
        <Panel className="studio-workbench">
          <Tabs
            value={isVideo ? "video" : "image"}
            onChange={(tab) => set({ tab })}
            items={[
              { key: "image", label: "图像" },
              { key: "video", label: "视频" },
            ]}
          />
          <TemplateGallery templates={templates} onApply={applyTemplate} onCopy={(template) => void copyTemplate(template)} />
          {isVideo ? (
            <div className="studio-form">
              <Field label="提示词" hint="映射到 /api/video/generate.prompt">
                <TextArea rows={4} value={studio.videoPrompt} onChange={(event) => set({ videoPrompt: event.target.value })} />
              </Field>
              <div className="studio-choices">
                <Field label="模式">
                  <Choices value={studio.videoMode} choices={videoModeChoices} onChange={(videoMode) => set({ videoMode })} />
                </Field>
                <Field label="分辨率">
                  <Choices
                    value={studio.videoResolution}
                    choices={videoResolutionChoices}
                    onChange={(videoResolution) => set({ videoResolution })}
                  />
                </Field>
                <Field label="比例">
                  <Choices value={studio.videoRatio} choices={videoRatioChoices} onChange={(videoRatio) => set({ videoRatio })} />
                </Field>
                <Field label="时长（秒）">
                  <TextInput
                    type="number"
                    min={1}
                    max={30}
                    value={studio.videoDuration}
                    onChange={(event) => set({ videoDuration: coerceVideoDuration(event.target.value) })}
                  />
                </Field>
              </div>
              <ReferenceImage
                name={studio.videoReferenceName}
                onChosen={(videoImagePath, videoReferenceName) => set({ videoImagePath, videoReferenceName, videoMode: "i2v" })}
                onClear={() => set({ videoImagePath: "", videoReferenceName: "" })}
                onFailure={referenceFailed}
              />
              <div className="studio-submit">
                <Button variant="primary" icon={<Clapperboard />} disabled={studio.videoBusy} onClick={generateVideo}>
                  生成视频
                </Button>
                <span className="studio-status">
                  生成任务状态：{statusText(studio.videoBusy, studio.videoProgress || "排队中…", outcomes.video)}
                </span>
              </div>
            </div>
          ) : (
            <div className="studio-form">
              <Field label="提示词" hint="映射到 /api/image/generate.prompt">
                <TextArea rows={4} value={studio.imagePrompt} onChange={(event) => set({ imagePrompt: event.target.value })} />
              </Field>
              <div className="studio-choices">
                <Field label="尺寸">
                  <Choices value={studio.imageSize} choices={imageSizeChoices} onChange={(imageSize) => set({ imageSize })} />
                </Field>
                <Field label="数量">
                  <TextInput
                    type="number"
                    min={1}
                    max={4}
                    value={studio.imageCount}
                    onChange={(event) => set({ imageCount: coerceImageCount(event.target.value) })}
                  />
                </Field>
              </div>
              <ReferenceImage
                name={studio.imageReferenceName}
                onChosen={(imageEditPath, imageReferenceName) => set({ imageEditPath, imageReferenceName })}
                onClear={() => set({ imageEditPath: "", imageReferenceName: "" })}
                onFailure={referenceFailed}
              />
              <div className="studio-submit">
                <Button variant="primary" icon={<ImageIcon />} disabled={studio.imageBusy} onClick={generateImage}>
                  生成图像
                </Button>
                <span className="studio-status">生成任务状态：{statusText(studio.imageBusy, "生成中…", outcomes.image)}</span>
              </div>
            </div>
          )}
        </Panel>

        <Panel className="studio-results">
          <SectionHeader title={isVideo ? "视频结果" : "图像结果"} />
          <div className="studio-result-area">{resultArea()}</div>
          {isVideo ? (
            <VideoHistory
              entries={studio.videoHistory as VideoResultData[]}
              selected={studio.selectedVideo}
              onSelect={(selectedVideo) => set({ selectedVideo })}
            />
          ) : (
            <ImageHistory
              entries={studio.imageHistory as ImageResultData[]}
              selected={studio.selectedImage}
              onSelect={(selectedImage) => set({ selectedImage })}
            />
          )}
        </Panel>
      </div>
    </div>
  );
}

export default StudioPage;
