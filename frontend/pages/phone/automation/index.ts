// The automation parts of the phone page: one hook for the page and one component per place.
export { usePhoneAutomation } from "./usePhoneAutomation";
export { PhoneAutomation, type PhoneAutomationProps } from "./phoneAutomation";
export { TaskControls } from "./TaskControls";
export { FleetPanel } from "./FleetPanel";
export { AutomationPanel, SchedulerControls } from "./AutomationPanel";
export { LibraryTab } from "./LibraryTab";
export { SchedulesTab } from "./SchedulesTab";
export { LogsTab } from "./LogsTab";
export type { AutomationDevice } from "./host";
