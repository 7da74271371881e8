// The fleet panel: choose phones, run the task text on them two at a time, stop, see each row.
import { memo } from "react";
import { useStore } from "zustand";
import { Chip, Button, EmptyState, Panel, SectionHeader } from "../../../ui";
import { singleClick } from "../../../ui/singleClick";
import { useSlices } from "../../../ui/slices";
import { classNames } from "../../../data/format";
import { phoneHostLabel } from "../../../data/phoneAddress";
import { isConfiguredDevice } from "../devices";
import { NoDevices, type DeviceListRead } from "../NoDevices";
import { deviceLabel, type AutomationDevice } from "./host";
import type { PhoneAutomation } from "./phoneAutomation";
import { entryKeys } from "./document";
import { fleetStatusView } from "./tasks";
import { fleetChoice } from "./fleetRunner";
import "./automation.css";

// A row renders again only when its device, its tick or the running state changed.
const FleetDevice = memo(function FleetDevice({
  automation,
  device,
  chosen,
  running,
}: {
  automation: PhoneAutomation;
  device: AutomationDevice;
  chosen: boolean;
  running: boolean;
}) {
  const configured = isConfiguredDevice(device);
  return (
    <label className={classNames("fleet-device", !configured && "fleet-device-unconfigured")}>
      <input type="checkbox" checked={chosen} disabled={running || !configured} onChange={() => automation.fleet.toggle(device)} />
      <span className="fleet-device-name">{deviceLabel(device)}</span>
      <span className="fleet-device-host">{configured ? phoneHostLabel(device.baseUrl) : "未配置"}</span>
    </label>
  );
});

/** `read`: how far the device list is known; an empty list not read yet, or not readable, is not known to be empty. */
export function FleetPanel({ automation, devices, read = "read" }: { automation: PhoneAutomation; devices: AutomationDevice[]; read?: DeviceListRead }) {
  const fleet = useStore(automation.fleet.store);
  const deviceKeys = entryKeys(devices);
  // A long list renders in slices that let the page answer between them.
  const shown = useSlices(devices.length);
  // The devices shown that are ticked (a choice of a device since saved elsewhere or removed is none).
  const chosenCount = new Set(devices.map(fleetChoice).filter((choice) => fleet.chosen.includes(choice))).size;
  return (
    <Panel className="surface-panel phone-fleet-panel">
      <SectionHeader
        eyebrow="群控 Fleet"
        title="多设备批量执行"
        subtitle="对选中的设备并发下发同一个「任务说明」，可随时停止，结束后汇总成败。"
        action={
          <Button disabled={fleet.running || devices.length === 0} onClick={() => automation.fleet.chooseAllConfigured()}>
            全选已配置
          </Button>
        }
      />
      {devices.length === 0 ? (
        <NoDevices read={read} empty={<EmptyState title="还没有设备" description="先在上方新增并验证至少一台 Mobrixa 设备。" />} />
      ) : (
        <div className="fleet-device-list">
          {devices.slice(0, shown).map((device, index) => (
            <FleetDevice
              key={deviceKeys[index]}
              automation={automation}
              device={device}
              chosen={fleet.chosen.includes(fleetChoice(device))}
              running={fleet.running}
            />
          ))}
        </div>
      )}
      <div className="fleet-actions">
        {fleet.running ? (
          <Button
            variant="danger"
            disabled={fleet.stopping}
            onClick={singleClick(() => automation.fleet.stop())}
          >
            {fleet.stopping ? "停止中..." : "停止群控"}
          </Button>
        ) : (
          <Button variant="primary" disabled={chosenCount === 0} onClick={() => void automation.fleet.run()}>
            {`运行选中设备（${chosenCount}）`}
          </Button>
        )}
      </div>
      {fleet.rows.length > 0 ? (
        <div className="fleet-rows">
          {fleet.rows.map((row) => {
            const view = fleetStatusView(row.status);
            return (
              <div key={row.id} className="fleet-row">
                <span className="fleet-row-name">{row.deviceName}</span>
                <Chip tone={view.tone}>{view.word}</Chip>
                <span className="fleet-row-detail" title={row.detail}>
                  {row.detail}
                </span>
              </div>
            );
          })}
        </div>
      ) : null}
    </Panel>
  );
}
