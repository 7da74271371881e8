// The page's component kit.
export { Panel, SectionHeader, StatTile, EmptyState, InlineState, CodeBlock, PageHero, DetailRows } from "./layout";
export type { Tone } from "./layout";
export { Button, Chip, Field, TextInput, TextArea, Select, Toggle, Tabs } from "./controls";
export type { ButtonVariant, TabItem } from "./controls";
export { Modal } from "./Modal";
export { Fold } from "./Fold";
export { shown, shownWhole } from "./shown";
