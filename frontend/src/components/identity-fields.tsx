// The fields that make an identity in the Profile and Agent forms: the ID suggested from the
// name until the user edits it and checked while typing, and the picture uploaded in chunks
// with its progress shown, which the create or edit then names by the upload's id.

import type { ComponentChildren, RefObject } from "preact";
import { useRef, useState } from "preact/hooks";
import { errorText } from "../runtime";
import { Field } from "./forms";

export interface IDCheck {
  valid: boolean;
  available: boolean;
  reason?: string;
}

// The ID follows the name until the user types one; every ID is checked while typing and only
// the latest answer (of a suggestion or a check) counts. `onError` shows the ID's error ("" to
// clear it); `suggestionErrors` shows why no ID could be suggested, else a failed suggestion
// just leaves the ID to the user.
export function useSuggestedID(opts: {
  suggest: (name: string) => Promise<string>;
  check: (id: string) => Promise<IDCheck>;
  onError: (message: string) => void;
  suggestionErrors?: boolean;
}) {
  const idRef = useRef<HTMLInputElement>(null);
  const touched = useRef(false);
  const checks = useRef(0);

  const checkID = async (id: string) => {
    const n = ++checks.current;
    if (!id.trim()) return opts.onError("");
    try {
      const v = await opts.check(id);
      if (n === checks.current) opts.onError(v.valid && v.available ? "" : (v.reason ?? ""));
    } catch (err) {
      if (n === checks.current) opts.onError(errorText(err));
    }
  };
  const onName = async (name: string) => {
    if (touched.current) return;
    const n = ++checks.current;
    try {
      const id = await opts.suggest(name);
      if (n === checks.current && idRef.current && !touched.current) {
        idRef.current.value = id;
        void checkID(id);
      }
    } catch (err) {
      if (opts.suggestionErrors && n === checks.current) opts.onError(errorText(err));
    }
  };
  const onID = () => {
    touched.current = true;
    void checkID(idRef.current?.value ?? "");
  };
  return { idRef, onName, onID };
}

// The name and the ID: a new one's ID follows the name, an edited one's is shown, not changed.
// Ids are "<prefix>-name" and "<prefix>-<idField>".
export function NameAndIDFields(props: {
  prefix: string;
  idField: string;
  nameRef: RefObject<HTMLInputElement | null>;
  // The most characters the name is stored with, when it is bounded.
  nameMaxLength?: number;
  ids: ReturnType<typeof useSuggestedID>;
  editingID?: string;
  errors: Record<string, string>;
}) {
  const { prefix, idField, ids, editingID } = props;
  return (
    <>
      <Field prefix={prefix} name="name" label="Name" error={props.errors.name}>
        <input
          id={`${prefix}-name`}
          ref={props.nameRef}
          type="text"
          autoComplete="off"
          maxLength={props.nameMaxLength}
          onInput={editingID === undefined ? (e) => void ids.onName((e.currentTarget as HTMLInputElement).value) : undefined}
        />
      </Field>
      <Field prefix={prefix} name={idField} label="ID" error={props.errors[idField]}>
        {editingID !== undefined ? (
          <input id={`${prefix}-${idField}`} type="text" value={editingID} readOnly disabled />
        ) : (
          <input id={`${prefix}-${idField}`} ref={ids.idRef} type="text" autoComplete="off" spellcheck={false} onInput={ids.onID} />
        )}
      </Field>
    </>
  );
}

function toBase64(bytes: Uint8Array): string {
  let text = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) text += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(text);
}

export interface UploadState {
  uploadId: string;
  ready: boolean;
  acknowledgedOffset: number;
  maxChunkBytes: number;
}

// Sends the picture in chunks of at most the size the service allows, each at the offset it
// acknowledged last; the finished upload's id.
export async function uploadInChunks(
  file: Blob,
  service: {
    begin: (size: number) => Promise<UploadState>;
    append: (uploadId: string, offset: number, bytes: string) => Promise<UploadState>;
  },
  onProgress?: (sent: number, total: number) => void,
): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let up = await service.begin(bytes.length);
  onProgress?.(0, bytes.length);
  while (!up.ready) {
    const offset = up.acknowledgedOffset;
    const chunk = bytes.subarray(offset, offset + Math.max(1, up.maxChunkBytes));
    up = await service.append(up.uploadId, offset, toBase64(chunk));
    onProgress?.(up.acknowledgedOffset, bytes.length);
  }
  return up.uploadId;
}

// The picture a form will send: a finished upload, the stored one (kept unless cleared), or
// none. `current` is the stored picture's address when it can be shown, else "".
export function useImageUpload(opts: {
  upload: (file: Blob, onProgress: (sent: number, total: number) => void) => Promise<string>;
  cancel: (uploadId: string) => void;
  current: string;
  onStart: () => void;
  onError: (err: unknown) => void;
}) {
  const [uploadId, setUploadId] = useState("");
  const [preview, setPreview] = useState(opts.current);
  const [progress, setProgress] = useState("");
  const [kept, setKept] = useState(true);

  const onFile = async (e: Event) => {
    const file = (e.currentTarget as HTMLInputElement).files?.[0];
    if (!file) return;
    opts.cancel(uploadId);
    setUploadId("");
    opts.onStart();
    setProgress("Uploading… 0%");
    try {
      const id = await opts.upload(file, (sent, total) => setProgress(`Uploading… ${total ? Math.round((sent * 100) / total) : 100}%`));
      setUploadId(id);
      setPreview(URL.createObjectURL(file));
      setKept(true);
      setProgress("");
    } catch (err) {
      setProgress("");
      opts.onError(err);
    }
  };
  const clear = () => {
    opts.cancel(uploadId);
    setUploadId("");
    setPreview("");
    setKept(false);
  };
  // The create or edit took the upload even when it failed: the picture must be chosen again.
  const consumed = () => {
    if (!uploadId) return;
    setUploadId("");
    setPreview(kept ? opts.current : "");
  };
  return { uploadId, preview, progress, kept, onFile, clear, consumed };
}

// The picture's row: the preview, the file input, the button that drops the picture, and the
// upload's progress (its id in data-upload-id once it is finished). Ids start with `id`.
export function ImagePicker(props: {
  id: string;
  upload: { uploadId: string; progress: string; onFile: (e: Event) => void; clear: () => void };
  preview: ComponentChildren;
  clearable: boolean;
  clearLabel: string;
}) {
  const { id, upload } = props;
  return (
    <>
      <div className="image-row">
        {props.preview}
        <input id={id} type="file" accept="image/png,image/jpeg,image/gif,image/webp" onChange={upload.onFile} />
        {props.clearable && (
          <button type="button" id={`${id}-clear`} onClick={upload.clear}>
            {props.clearLabel}
          </button>
        )}
      </div>
      <p className="hint" id={`${id}-status`} data-upload-id={upload.uploadId}>
        {upload.progress}
        {upload.progress && <progress id={`${id}-progress`} max={100} value={Number(upload.progress.replace(/\D/g, "")) || 0} />}
      </p>
    </>
  );
}
