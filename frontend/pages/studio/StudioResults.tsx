// What a generation produced: the selected image or video with its details, and the history strip.
import type { ReactNode } from "react";
import type { ImageGenerationResult, VideoGenerationResult } from "../../data/bridgeApi";
import { classNames } from "../../data/format";
import { shownText } from "../../data/notifications";
import { shown } from "../../ui";

export type ImageResultData = ImageGenerationResult["data"];
export type VideoResultData = VideoGenerationResult["data"];

function isVideoMime(mime: string | undefined): boolean {
  return (mime ?? "").startsWith("video/");
}

export function ImageResult({ result }: { result: ImageResultData }) {
  return (
    <div className="image-result">
      {result.previewUrls.map((url, index) => (
        <figure className="result-figure" key={`${index}-${url.slice(-16)}`}>
          <img src={url} alt={shown(result.files[index]?.filename || `图像 ${index + 1}`)} />
          <figcaption>
            <span>{shown(result.size)}</span>
            <span className="mono">{shown(result.files[index]?.filename || `图像 ${index + 1}`)}</span>
          </figcaption>
        </figure>
      ))}
    </div>
  );
}

export function VideoResult({ result }: { result: VideoResultData }) {
  const filename = result.file?.filename ?? "";
  return (
    <div className="video-result">
      <div className="video-result-view">
        {!result.previewUrl ? (
          <div className="video-result-saved">
            <div className="video-result-saved-title">视频已保存</div>
            <div className="mono">{shown(filename || "文件已写入本地目录")}</div>
          </div>
        ) : isVideoMime(result.mime) ? (
          <video src={result.previewUrl} controls playsInline />
        ) : (
          <img src={result.previewUrl} alt={shown(filename || "预览图")} />
        )}
      </div>
      <dl className="video-result-facts">
        <div>
          <dt>模式</dt>
          <dd>{result.mode}</dd>
        </div>
        <div>
          <dt>分辨率</dt>
          <dd>{result.resolution}</dd>
        </div>
        <div>
          <dt>时长</dt>
          <dd>{result.duration}s</dd>
        </div>
        <div>
          <dt>比例</dt>
          <dd>{result.ratio}</dd>
        </div>
        <div>
          <dt>MIME</dt>
          <dd className="mono">{shown(result.mime)}</dd>
        </div>
        <div>
          <dt>文件</dt>
          <dd className="mono">{shown(filename || "预览图")}</dd>
        </div>
      </dl>
    </div>
  );
}

/** A strip of earlier results: one card each with its thumbnail and label; the selected one is marked. */
function HistoryStrip<T>({
  entries,
  selected,
  onSelect,
  label,
  thumbnail,
}: {
  entries: T[];
  selected: unknown;
  onSelect: (entry: T) => void;
  label: (entry: T, index: number) => string;
  thumbnail: (entry: T) => ReactNode;
}) {
  if (entries.length === 0) return null;
  return (
    <div className="history-strip">
      {entries.map((entry, index) => {
        const text = shownText(label(entry, index));
        return (
          <button
            type="button"
            key={index}
            className={classNames("history-card soft-tile", entry === selected && "history-card-active")}
            onClick={() => onSelect(entry)}
            title={text}
          >
            {thumbnail(entry)}
            <span className="history-card-label">{text}</span>
          </button>
        );
      })}
    </div>
  );
}

export function ImageHistory(props: {
  entries: ImageResultData[];
  selected: unknown;
  onSelect: (entry: ImageResultData) => void;
}) {
  return (
    <HistoryStrip
      {...props}
      label={(entry, index) => entry.files?.[0]?.filename || `结果 ${index + 1}`}
      thumbnail={(entry) =>
        entry.previewUrls?.[0] ? <img src={entry.previewUrls[0]} alt="" /> : <span className="history-card-blank" />
      }
    />
  );
}

export function VideoHistory(props: {
  entries: VideoResultData[];
  selected: unknown;
  onSelect: (entry: VideoResultData) => void;
}) {
  return (
    <HistoryStrip
      {...props}
      label={(entry, index) => entry.file?.filename || `片段 ${index + 1}`}
      thumbnail={(entry) =>
        !entry.previewUrl ? (
          <span className="history-card-blank" />
        ) : isVideoMime(entry.mime) ? (
          <video src={entry.previewUrl} muted preload="metadata" />
        ) : (
          <img src={entry.previewUrl} alt="" />
        )
      }
    />
  );
}
