// What a generation produced: the selected image or video with its details, and the history strip.
import type { ImageGenerationResult, VideoGenerationResult } from "../../data/bridgeApi";
import { classNames } from "../../data/format";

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
          <img src={url} alt={result.files[index]?.filename || `图像 ${index + 1}`} />
          <figcaption>
            <span>{result.size}</span>
            <span className="mono">{result.files[index]?.filename || `图像 ${index + 1}`}</span>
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
            <div className="mono">{filename || "文件已写入本地目录"}</div>
          </div>
        ) : isVideoMime(result.mime) ? (
          <video src={result.previewUrl} controls playsInline />
        ) : (
          <img src={result.previewUrl} alt={filename || "预览图"} />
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
          <dd className="mono">{result.mime}</dd>
        </div>
        <div>
          <dt>文件</dt>
          <dd className="mono">{filename || "预览图"}</dd>
        </div>
      </dl>
    </div>
  );
}

export function ImageHistory({
  entries,
  selected,
  onSelect,
}: {
  entries: ImageResultData[];
  selected: unknown;
  onSelect: (entry: ImageResultData) => void;
}) {
  if (entries.length === 0) return null;
  return (
    <div className="history-strip">
      {entries.map((entry, index) => {
        const label = entry.files?.[0]?.filename || `结果 ${index + 1}`;
        return (
          <button
            type="button"
            key={index}
            className={classNames("history-card", entry === selected && "history-card-active")}
            onClick={() => onSelect(entry)}
            title={label}
          >
            {entry.previewUrls?.[0] ? <img src={entry.previewUrls[0]} alt="" /> : <span className="history-card-blank" />}
            <span className="history-card-label">{label}</span>
          </button>
        );
      })}
    </div>
  );
}

export function VideoHistory({
  entries,
  selected,
  onSelect,
}: {
  entries: VideoResultData[];
  selected: unknown;
  onSelect: (entry: VideoResultData) => void;
}) {
  if (entries.length === 0) return null;
  return (
    <div className="history-strip">
      {entries.map((entry, index) => {
        const label = entry.file?.filename || `片段 ${index + 1}`;
        return (
          <button
            type="button"
            key={index}
            className={classNames("history-card", entry === selected && "history-card-active")}
            onClick={() => onSelect(entry)}
            title={label}
          >
            {!entry.previewUrl ? (
              <span className="history-card-blank" />
            ) : isVideoMime(entry.mime) ? (
              <video src={entry.previewUrl} muted preload="metadata" />
            ) : (
              <img src={entry.previewUrl} alt="" />
            )}
            <span className="history-card-label">{label}</span>
          </button>
        );
      })}
    </div>
  );
}
