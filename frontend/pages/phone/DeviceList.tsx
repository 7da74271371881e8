// The saved devices: one card per phone, the selected one highlighted.
import { Plus } from "lucide-react";
import { Button, Chip, EmptyState, InlineState, Panel, SectionHeader } from "../../ui";
import { classNames, formatTimestamp, maskSecret } from "../../data/format";
import { phoneHostLabel } from "../../data/phoneAddress";
import { entryKeys } from "./automation/document";
import type { PhoneDevice } from "./devices";
import { usePhoneConsole, usePhoneState } from "./phoneContext";
import { DEVICES_LOADING } from "./phoneMessages";

function DeviceChip({ device }: { device: PhoneDevice }) {
  if (device.online) return <Chip tone="ok">在线</Chip>;
  if (device.lastAuthorizedAt) return <Chip tone="warn">已授权</Chip>;
  return <Chip tone="neutral">已保存</Chip>;
}

export function DeviceList() {
  const phone = usePhoneConsole();
  const devices = usePhoneState((state) => state.devices);
  const selectedId = usePhoneState((state) => state.selectedId);
  const registryError = usePhoneState((state) => state.registryError);
  const keys = entryKeys(devices);
  const pending = usePhoneState((state) => state.registryPending);
  return (
    <Panel className="device-list-panel">
      <SectionHeader
        eyebrow="设备"
        title="已保存设备"
        subtitle="选择一个目标设备；新增设备先验证 Token 与安全通道。"
        action={
          <Button variant="primary" icon={<Plus />} onClick={() => phone.addDevice()}>
            新增
          </Button>
        }
      />
      {registryError ? <InlineState tone="danger" title="设备列表读取失败" description={registryError} /> : null}
      {devices.length === 0 && pending ? (
        <InlineState tone="neutral" title={DEVICES_LOADING} />
      ) : devices.length === 0 && registryError ? null : devices.length === 0 ? (
        <EmptyState title="没有设备" description="点击新增，填入 Mobrixa 局域网地址和 Token。" />
      ) : (
        <div className="device-list">
          {devices.map((device, index) => (
            <button
              key={keys[index]}
              type="button"
              className={classNames("device-card soft-tile", device.id === selectedId && "device-card-active")}
              onClick={() => phone.selectDevice(device)}
            >
              <span className="device-card-head">
                <span className="device-card-name">{device.name}</span>
                <DeviceChip device={device} />
              </span>
              <span className="device-card-meta">{phoneHostLabel(device.baseUrl)}</span>
              <span className="device-card-meta">{maskSecret(device.token)}</span>
              {device.lastSeenAt ? (
                <span className="device-card-meta">最近连接 {formatTimestamp(device.lastSeenAt)}</span>
              ) : null}
            </button>
          ))}
        </div>
      )}
    </Panel>
  );
}
