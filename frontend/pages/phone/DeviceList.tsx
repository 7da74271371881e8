// The saved devices: one card per phone, the selected one highlighted.
import { memo } from "react";
import { Plus } from "lucide-react";
import { Button, Chip, EmptyState, InlineState, Panel, SectionHeader } from "../../ui";
import { classNames, formatTimestamp, maskSecret } from "../../data/format";
import { phoneHostLabel } from "../../data/phoneAddress";
import { entryKeys } from "./automation/document";
import { placesOf, type PhoneDevice } from "./devices";
import type { PhoneConsole } from "./phoneConsole";
import { NoDevices } from "./NoDevices";
import { useDeviceList, usePhoneConsole, usePhoneState } from "./phoneContext";
import { DEVICES_UNREADABLE } from "./phoneMessages";
import { useSlices } from "../../ui/slices";

function DeviceChip({ device }: { device: PhoneDevice }) {
  if (device.online) return <Chip tone="ok">在线</Chip>;
  if (device.lastAuthorizedAt) return <Chip tone="warn">已授权</Chip>;
  return <Chip tone="neutral">已保存</Chip>;
}

// A card renders again only when its device, place or highlight changed.
const DeviceCard = memo(function DeviceCard({
  phone,
  device,
  place,
  active,
}: {
  phone: PhoneConsole;
  device: PhoneDevice;
  place: number;
  active: boolean;
}) {
  return (
    <button
      type="button"
      className={classNames("device-card soft-tile", active && "device-card-active")}
      onClick={() => phone.selectDevice(device, place)}
    >
      <span className="device-card-head">
        <span className="device-card-name">{device.name}</span>
        <DeviceChip device={device} />
      </span>
      <span className="device-card-meta">{phoneHostLabel(device.baseUrl)}</span>
      <span className="device-card-meta">{maskSecret(device.token)}</span>
      {device.lastSeenAt ? <span className="device-card-meta">最近连接 {formatTimestamp(device.lastSeenAt)}</span> : null}
    </button>
  );
});

export function DeviceList() {
  const phone = usePhoneConsole();
  const { devices, read } = useDeviceList();
  const selectedId = usePhoneState((state) => state.selectedId);
  const selectedPlace = usePhoneState((state) => state.selectedPlace);
  const registryError = usePhoneState((state) => state.registryError);
  const keys = entryKeys(devices);
  const places = placesOf(devices);
  // A long list renders in slices that let the page answer between them.
  const shown = useSlices(devices.length);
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
      {devices.length === 0 ? (
        <NoDevices
          read={read}
          detail={registryError}
          empty={<EmptyState title="没有设备" description="点击新增，填入 Mobrixa 局域网地址和 Token。" />}
        />
      ) : (
        <>
          {/* A failed read keeps the list shown before it: the failure stands above it. */}
          {registryError ? <InlineState tone="danger" title={DEVICES_UNREADABLE} description={registryError} /> : null}
          <div className="device-list">
            {devices.slice(0, shown).map((device, index) => (
              <DeviceCard
                key={keys[index]}
                phone={phone}
                device={device}
                place={places[index]}
                active={device.id === selectedId && places[index] === selectedPlace}
              />
            ))}
          </div>
        </>
      )}
    </Panel>
  );
}
