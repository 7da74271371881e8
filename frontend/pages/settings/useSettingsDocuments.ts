// The settings page's documents: read at entry and on request, the three forms filled from the
// first good read of the visit, raw JSON editing that the forms follow, and the save of what the
// user changed. A failed read never replaces what was read before.
import { useCallback, useEffect, useRef, useState } from "react";
import { readStoredConfigFile, writeAuthProfiles, writeConfigFile } from "../../data/bridgeApi";
import type { PageSettings } from "../../data/store";
import { errorText } from "../../data/notifications";
import { isRecord } from "../../data/records";
import {
  documentKeys,
  imageDocumentOf,
  imageDraftOf,
  imageDraftOnEntry,
  initialGatewayDraft,
  initialImageDraft,
  initialVideoDraft,
  parseRawDocument,
  primaryProviderOf,
  rawTextOf,
  settingsDocuments,
  stripLauncherPreview,
  videoDocumentOf,
  videoDraftOf,
  videoDraftOnEntry,
  withPrimaryProvider,
  type DocumentKey,
  type ImageApiDraft,
  type ModelGatewayDraft,
  type SettingsDocuments,
  type VideoApiDraft,
} from "./settingsDocuments";

const emptyDocuments = (): SettingsDocuments => ({ auth: {}, image: {}, video: {}, main: {} });
const rawTextsOf = (documents: SettingsDocuments) =>
  Object.fromEntries(documentKeys.map((key) => [key, rawTextOf(documents[key])])) as Record<DocumentKey, string>;

/**
 * The documents as the files hold them now. A file that holds JSON other than an object is not
 * one of these documents: writing the page's object over it would lose it, so it fails the read.
 */
async function readDocuments(settings: PageSettings, keys: readonly DocumentKey[]): Promise<Partial<SettingsDocuments>> {
  const replies = await Promise.all(
    keys.map((key) => readStoredConfigFile(settings, settingsDocuments[key].path, settingsDocuments[key].defaultValue())),
  );
  const foreign = keys.find((_key, index) => replies[index].data != null && !isRecord(replies[index].data));
  if (foreign) throw new Error(`配置文件不是 JSON 对象：${settingsDocuments[foreign].path}`);
  return Object.fromEntries(keys.map((key, index) => [key, isRecord(replies[index].data) ? replies[index].data : {}]));
}

export interface SaveOutcome {
  ok: boolean;
  error?: string;
}

export function useSettingsDocuments(settings: PageSettings) {
  const [documents, setDocuments] = useState<SettingsDocuments>(emptyDocuments);
  const [rawTexts, setRawTexts] = useState<Record<DocumentKey, string>>(() => rawTextsOf(emptyDocuments()));
  const [rawErrors, setRawErrors] = useState<Partial<Record<DocumentKey, string>>>({});
  const [gateway, setGateway] = useState<ModelGatewayDraft>(initialGatewayDraft);
  const [image, setImage] = useState<ImageApiDraft>(initialImageDraft);
  const [video, setVideo] = useState<VideoApiDraft>(initialVideoDraft);
  // All four documents were read on this visit: only then may the page write or edit them raw.
  const [readable, setReadable] = useState(false);
  const [readError, setReadError] = useState<string | null>(null);
  const [dirty, setDirty] = useState<ReadonlySet<DocumentKey>>(() => new Set());
  // Edits per document on this visit: a save leaves a document changed while it wrote still to be written.
  const edits = useRef<Record<DocumentKey, number>>({ auth: 0, image: 0, video: 0, main: 0 });
  // Documents whose kept copy is the user's raw text: a save writes that text as it stands.
  const rawEdited = useRef(new Set<DocumentKey>());
  const filled = useRef(false);
  const mounted = useRef(true);
  const settingsRef = useRef(settings);
  settingsRef.current = settings;

  const markDirty = useCallback((key: DocumentKey) => {
    edits.current[key] += 1;
    setDirty((current) => new Set(current).add(key));
  }, []);

  const read = useCallback(async () => {
    const current = settingsRef.current;
    try {
      const read = (await readDocuments(current, documentKeys)) as SettingsDocuments;
      if (!mounted.current) return;
      rawEdited.current.clear();
      setDocuments(read);
      setRawTexts(rawTextsOf(read));
      setRawErrors({});
      setReadable(true);
      setReadError(null);
      if (!filled.current) {
        filled.current = true;
        const main = primaryProviderOf(read.auth);
        setGateway(main);
        setImage(imageDraftOnEntry(read.image, main));
        setVideo(videoDraftOnEntry(read.video, read.image, main));
      }
    } catch (failure) {
      if (mounted.current) setReadError(errorText(failure));
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void read();
    return () => {
      mounted.current = false;
    };
  }, [read]);

  const editGateway = useCallback((patch: Partial<ModelGatewayDraft>) => {
    setGateway((current) => ({ ...current, ...patch }));
    markDirty("auth");
  }, [markDirty]);
  const editImage = useCallback((patch: Partial<ImageApiDraft>) => {
    setImage((current) => ({ ...current, ...patch }));
    markDirty("image");
  }, [markDirty]);
  const editVideo = useCallback((next: (current: VideoApiDraft) => VideoApiDraft) => {
    setVideo(next);
    markDirty("video");
  }, [markDirty]);

  /** A raw edit: a JSON object becomes the kept document; anything else keeps the last one. The form follows. */
  const editRaw = useCallback(
    (key: DocumentKey, text: string) => {
      setRawTexts((current) => ({ ...current, [key]: text }));
      const parsed = parseRawDocument(text);
      setRawErrors((current) => ({ ...current, [key]: parsed.ok ? undefined : parsed.error }));
      const document = parsed.ok ? parsed.value : documents[key];
      if (parsed.ok) {
        rawEdited.current.add(key);
        setDocuments((current) => ({ ...current, [key]: parsed.value }));
        markDirty(key);
      }
      if (key === "auth") setGateway(primaryProviderOf(document));
      if (key === "image") setImage(imageDraftOf(document));
      if (key === "video") setVideo(videoDraftOf(document));
    },
    [documents, markDirty],
  );

  const save = useCallback(async (): Promise<SaveOutcome> => {
    if (!readable) return { ok: false, error: "配置文件尚未读取成功，未写入任何文件。" };
    const editsAtStart = { ...edits.current };
    const current = settingsRef.current;
    // A form changes only its own members: it is applied to the file as it is now, so that what
    // another component (the onboarding terminal, say) wrote since the page read it stays. When
    // the files cannot be read now, the copies read on this visit are the base.
    const stale = documentKeys.filter((key) => dirty.has(key) && !rawEdited.current.has(key));
    const base: SettingsDocuments = { ...documents, ...(await readDocuments(current, stale).catch(() => ({}))) };
    const built: Partial<SettingsDocuments> = {};
    if (dirty.has("auth")) built.auth = withPrimaryProvider(base.auth, gateway);
    if (dirty.has("image")) built.image = imageDocumentOf(base.image, image);
    if (dirty.has("video")) built.video = videoDocumentOf(base.video, video);
    if (dirty.has("main")) built.main = stripLauncherPreview(base.main);
    const keys = documentKeys.filter((key) => built[key] !== undefined);
    const results = await Promise.allSettled(
      keys.map((key) =>
        key === "auth" ? writeAuthProfiles(current, built.auth) : writeConfigFile(current, settingsDocuments[key].path, built[key]),
      ),
    );
    const failed = results.find((result): result is PromiseRejectedResult => result.status === "rejected");
    if (failed) return { ok: false, error: errorText(failed.reason) };
    if (!mounted.current) return { ok: true };
    // A document edited while the writes ran keeps that edit and stays to be written.
    const settled = keys.filter((key) => edits.current[key] === editsAtStart[key]);
    settled.forEach((key) => rawEdited.current.delete(key));
    const written = Object.fromEntries(settled.map((key) => [key, built[key]])) as Partial<SettingsDocuments>;
    setDocuments((kept) => ({ ...kept, ...written }));
    setRawTexts((texts) => ({ ...texts, ...Object.fromEntries(settled.map((key) => [key, rawTextOf(written[key])])) }));
    setRawErrors((errors) => ({ ...errors, ...Object.fromEntries(settled.map((key) => [key, undefined])) }));
    setDirty((changed) => new Set([...changed].filter((key) => !settled.includes(key))));
    return { ok: true };
  }, [readable, dirty, documents, gateway, image, video]);

  return {
    documents,
    rawTexts,
    rawErrors,
    gateway,
    image,
    video,
    readable,
    readError,
    read,
    editGateway,
    editImage,
    editVideo,
    editRaw,
    save,
  };
}
