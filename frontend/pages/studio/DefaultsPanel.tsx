// The generation settings the studio resolved from the settings files, for the shown tab. The values
// are the files' texts (an address may carry its password): each row shows its value as outside text.
import type { StudioDefaults } from "../../data/bridgeApi";
import { Button, InlineState, Panel, SectionHeader, shown } from "../../ui";
import { videoEndpointOf, videoModelOf } from "./studioPayloads";

function Row({ label, value }: { label: string; value: string }) {
  return (
    <div className="defaults-row soft-tile">
      <span className="defaults-label">{label}</span>
      <span className="defaults-value mono">{shown(value)}</span>
    </div>
  );
}

export function DefaultsPanel({
  tab,
  defaults,
  loading,
  error,
  onOpenSettings,
}: {
  tab: string;
  defaults: StudioDefaults | null;
  loading: boolean;
  error: string | null;
  onOpenSettings: () => void;
}) {
  let body;
  if (loading && !defaults) {
    body = <InlineState tone="neutral" title="正在读取生成配置..." />;
  } else if (error) {
    body = <InlineState tone="danger" title="生成配置读取失败" description={error} />;
  } else if (defaults) {
    const video = tab === "video";
    const image = defaults.imageDefaults;
    const endpoint = videoEndpointOf(defaults.videoDefaults);
    const missing = video ? !endpoint.apiBase || !endpoint.apiKey : !image.baseUrl.trim() || !image.apiKey.trim();
    body = (
      <>
        <div className="defaults-rows">
          {video ? (
            <>
              <Row label="视频地址" value={defaults.videoDefaults.apiBase || "暂无"} />
              <Row label="视频密钥" value={defaults.videoDefaults.apiKeyMasked} />
              {/* The model the request will name; a custom service without one is sent none. */}
              <Row label="视频模型" value={videoModelOf(endpoint) || "暂无"} />
            </>
          ) : (
            <>
              <Row label="图像地址" value={image.baseUrl || "暂无"} />
              <Row label="图像密钥" value={image.apiKeyMasked} />
              <Row label="图像模型" value={image.model || "gpt-image-2"} />
            </>
          )}
          <Row label="服务商" value={endpoint.provider} />
          <Row label="来源" value={defaults.gateway.mode} />
        </div>
        {missing ? (
          <div className="defaults-missing">
            <InlineState tone="warn" title={video ? "还没有配置视频接口" : "还没有配置图像接口"} />
            <Button variant="primary" onClick={onOpenSettings}>
              {video ? "去填写视频接口" : "去填写图像接口"}
            </Button>
          </div>
        ) : null}
      </>
    );
  }
  return (
    <Panel className="studio-defaults">
      <SectionHeader title="已解析的默认配置" />
      {body}
    </Panel>
  );
}
