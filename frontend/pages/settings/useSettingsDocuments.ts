// The settings page's documents: read at entry and on request, the three forms filled from the
// first good read of the visit, raw JSON editing that the forms follow, and the save of what the
// user changed. Each form field the user touches becomes a change of its own document, laid at
// the save over the file as it is then; a failed read never replaces what was read before.
import { useCallback, useEffect, useRef, useState } from "react";
import { saveDocuments, useBridgeDocument, type BridgeDocumentView, type SaveGroupOutcome } from "../../data/bridgeDocument";
import type { PageSettings } from "../../data/store";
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

export interface SaveOutcome {
  status: SaveGroupOutcome["status"];
  /** The documents whose files were written, in the page's order. */
  written: DocumentKey[];
  error?: string;
}

/** The members of `next` that differ from `current`. */
function changedMembers<T extends object>(current: T, next: T): Partial<T> {
  return Object.fromEntries(Object.entries(next).filter(([key, value]) => current[key as keyof T] !== value)) as Partial<T>;
}

function useSettingsDocument(key: DocumentKey, settings: PageSettings): BridgeDocumentView {
  const { path, defaultValue } = settingsDocuments[key];
  return useBridgeDocument({ path, defaultValue, settings, readOnOpen: false });
}

export function useSettingsDocuments(settings: PageSettings) {
  const views: Record<DocumentKey, BridgeDocumentView> = {
    auth: useSettingsDocument("auth", settings),
    image: useSettingsDocument("image", settings),
    video: useSettingsDocument("video", settings),
    main: useSettingsDocument("main", settings),
  };
  const viewsRef = useRef(views);
  viewsRef.current = views;
  const documents = Object.fromEntries(documentKeys.map((key) => [key, views[key].value])) as SettingsDocuments;
  // The raw texts as typed; a document without one shows its text from the document.
  const [rawDrafts, setRawDrafts] = useState<Partial<Record<DocumentKey, string>>>({});
  const [rawErrors, setRawErrors] = useState<Partial<Record<DocumentKey, string>>>({});
  const [gateway, setGateway] = useState<ModelGatewayDraft>(initialGatewayDraft);
  const [image, setImage] = useState<ImageApiDraft>(initialImageDraft);
  const [video, setVideo] = useState<VideoApiDraft>(initialVideoDraft);
  const videoRef = useRef(video);
  videoRef.current = video;
  const filled = useRef(false);
  // All four documents were read on this visit: only then may the page write or edit them raw.
  const readable = documentKeys.every((key) => views[key].loaded);
  const readError = documentKeys.map((key) => views[key].error).find((error) => error !== null) ?? null;
  const rawTexts = Object.fromEntries(documentKeys.map((key) => [key, rawDrafts[key] ?? rawTextOf(documents[key])])) as Record<
    DocumentKey,
    string
  >;

  const read = useCallback(async () => {
    const current = viewsRef.current;
    const outcomes = await Promise.all(documentKeys.map((key) => current[key].read()));
    if (outcomes.some((outcome) => outcome.status !== "applied")) return;
    setRawDrafts({});
    setRawErrors({});
    if (filled.current) return;
    filled.current = true;
    const [auth, imageFile, videoFile] = (["auth", "image", "video"] as const).map((key) => current[key].document.snapshot().value);
    const main = primaryProviderOf(auth);
    setGateway(main);
    setImage(imageDraftOnEntry(imageFile, main));
    setVideo(videoDraftOnEntry(videoFile, imageFile, main));
  }, []);

  useEffect(() => {
    void read();
  }, [read]);

  // A form's change carries the fields the user touched since the last raw edit of its document,
  // laid over the document as it is found; each keystroke takes the place of the last one.
  const touched = useRef<{ gateway: Partial<ModelGatewayDraft>; image: Partial<ImageApiDraft>; video: Partial<VideoApiDraft> }>({
    gateway: {},
    image: {},
    video: {},
  });
  const editGateway = useCallback((patch: Partial<ModelGatewayDraft>) => {
    setGateway((current) => ({ ...current, ...patch }));
    const fields = (touched.current.gateway = { ...touched.current.gateway, ...patch });
    viewsRef.current.auth.edit((file) => withPrimaryProvider(file, { ...primaryProviderOf(file), ...fields }), "form");
  }, []);
  const editImage = useCallback((patch: Partial<ImageApiDraft>) => {
    setImage((current) => ({ ...current, ...patch }));
    const fields = (touched.current.image = { ...touched.current.image, ...patch });
    viewsRef.current.image.edit((file) => imageDocumentOf(file, { ...imageDraftOf(file), ...fields }), "form");
  }, []);
  const editVideo = useCallback((next: (current: VideoApiDraft) => VideoApiDraft) => {
    const current = videoRef.current;
    const draft = next(current);
    videoRef.current = draft;
    setVideo(draft);
    const fields = (touched.current.video = { ...touched.current.video, ...changedMembers(current, draft) });
    viewsRef.current.video.edit((file) => videoDocumentOf(file, { ...videoDraftOf(file), ...fields }), "form");
  }, []);

  /** A raw edit: a JSON object becomes the document; anything else keeps the last one. The form follows. */
  const editRaw = useCallback(
    (key: DocumentKey, text: string) => {
      setRawDrafts((current) => ({ ...current, [key]: text }));
      const parsed = parseRawDocument(text);
      setRawErrors((current) => ({ ...current, [key]: parsed.ok ? undefined : parsed.error }));
      const document = parsed.ok ? parsed.value : documents[key];
      if (parsed.ok) {
        viewsRef.current[key].edit(() => parsed.value, "raw");
        // The form now follows this document: its earlier fields are in it.
        const form = key === "auth" ? "gateway" : key;
        if (form !== "main") touched.current[form] = {};
      }
      if (key === "auth") setGateway(primaryProviderOf(document));
      if (key === "image") setImage(imageDraftOf(document));
      if (key === "video") setVideo(videoDraftOf(document));
    },
    [documents],
  );

  const save = useCallback(async (): Promise<SaveOutcome> => {
    if (!readable) return { status: "refused", written: [], error: "配置文件尚未读取成功，未写入任何文件。" };
    const current = viewsRef.current;
    const keys = documentKeys.filter((key) => current[key].document.snapshot().edited);
    const group = await saveDocuments(
      keys.map((key) => current[key].document),
      keys.map((key) => (key === "main" ? stripLauncherPreview : undefined)),
    );
    const written = keys.filter((_key, index) => group.outcomes[index].status === "written");
    // A document saved as it stands shows its text from the document again, unless edited meanwhile.
    const settled = keys.filter((key) => !current[key].document.snapshot().edited);
    setRawDrafts((drafts) => Object.fromEntries(Object.entries(drafts).filter(([key]) => !settled.includes(key as DocumentKey))));
    return { status: group.status, written, ...(group.error ? { error: group.error } : {}) };
  }, [readable]);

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
