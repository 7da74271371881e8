// The automation parts' life inside the phone page view: created with the view, fed the page's
// current props on every render, loaded when the bridge settings change, ended when the view goes.
import { useEffect, useRef, useState } from "react";
import { PhoneAutomation, type PhoneAutomationProps } from "./phoneAutomation";

export function usePhoneAutomation(props: PhoneAutomationProps): PhoneAutomation {
  const latest = useRef(props);
  latest.current = props;
  const [automation] = useState(() => new PhoneAutomation(() => latest.current));

  useEffect(() => {
    automation.activate();
    return () => automation.dispose();
  }, [automation]);

  const { transportMode, bridgeBaseUrl, bridgeToken } = props.settings;
  // The read starts in a task after the page's mount: sending a large document's default is work of
  // its own, and the mount's task is long enough.
  useEffect(() => {
    const timer = setTimeout(() => void automation.model.load(), 0);
    return () => clearTimeout(timer);
  }, [automation, transportMode, bridgeBaseUrl, bridgeToken]);

  const selectedId = props.selectedDevice?.id ?? "";
  const firstId = props.devices[0]?.id ?? "";
  useEffect(() => {
    automation.scheduler.fillFormDevice();
  }, [automation, selectedId, firstId]);

  return automation;
}
