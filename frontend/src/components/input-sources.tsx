// Adding input sources to a target (a chat composer): the "+" control, drops on the window,
// browser uploads with a progress bar per file, and the host file browser.
//
// In the window "+" offers the native chooser for files or for folders (it opens one kind at a
// time), and files dropped on the target arrive as "input-sources:dropped". In a remote browser
// "+" offers the host file browser and "Upload from this device": each file's bytes go up in
// chunks into the Agent's output folder and the finished file becomes an input source. After a
// reload the interrupted files are listed; the user reselects them and each upload goes on where
// it stopped.

import { useEffect, useRef, useState } from "preact/hooks";
import type { fileselection, inputsources } from "../generated/api";
import { useEvent } from "../page";
import { call, errorText, isNativeWindow } from "../runtime";
import { FileIcon } from "./file-icon";

// The words that name browsing the host computer (the file browser's title starts alike).
export const BROWSE_LABEL = "Browse this computer";

export interface InputSource {
  kind: string;
  path: string;
  displayPath: string;
  imagePreview: inputsources.InputSourceValue["imagePreview"];
}

const SLICE = 65536;

// The identity ranges of a file of `size` bytes: the start, the middle and the end.
export function identityRanges(size: number): { offset: number; length: number }[] {
  if (size <= 0) return [{ offset: 0, length: 0 }];
  const w = Math.min(size, SLICE);
  const out: { offset: number; length: number }[] = [];
  for (const offset of [0, Math.floor((size - w) / 2), size - w]) {
    if (out.length > 0 && out[out.length - 1].offset === offset) continue;
    out.push({ offset, length: w });
  }
  return out;
}

// The browser's own base64 of a slice of the file: no intermediate string of char codes.
// Uint8Array.toBase64 where the engine has it, else a data URL read natively.
type WithBase64 = Uint8Array & { toBase64?: () => string };

async function readBase64(file: File, offset: number, length: number): Promise<string> {
  const blob = file.slice(offset, offset + length);
  if (typeof (Uint8Array.prototype as WithBase64).toBase64 === "function") {
    return (new Uint8Array(await blob.arrayBuffer()) as WithBase64).toBase64!();
  }
  const url = await new Promise<string>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error("the file could not be read"));
    reader.readAsDataURL(blob);
  });
  return url.slice(url.indexOf(",") + 1);
}

async function manifestItem(file: File, clientId: string): Promise<inputsources.UploadManifestItem> {
  const identitySlices: inputsources.UploadFileSlice[] = [];
  for (const r of identityRanges(file.size)) identitySlices.push({ offset: r.offset, bytes: await readBase64(file, r.offset, r.length) });
  return { clientId, kind: "file", name: file.name, size: file.size, lastModifiedMs: file.lastModified, identitySlices };
}

const randomId = () => Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, "0")).join("");

// One file on its way up.
interface Upload {
  itemId: string;
  name: string;
  size: number;
  sent: number;
  file: File | null; // null: interrupted by a reload, waiting to be reselected
  error: string;
}

export function AddInputSources({
  profileId,
  agentId,
  targetId,
  onAdd,
}: {
  profileId: string;
  agentId: string;
  targetId: string;
  onAdd: (sources: InputSource[]) => void;
}) {
  const native = isNativeWindow();
  const [menu, setMenu] = useState(false);
  const [browsing, setBrowsing] = useState(false);
  const [message, setMessage] = useState("");
  const [uploads, setUploads] = useState<Upload[]>([]);
  const picker = useRef<HTMLInputElement>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const patch = (itemId: string, change: Partial<Upload>) =>
    live.current && setUploads((now) => now.map((u) => (u.itemId === itemId ? { ...u, ...change } : u)));
  const finish = (item: inputsources.UploadItemValue) => {
    onAdd([item.source]);
    void call("inputsources.InputSourcesService", "AcknowledgeUpload", { profileId, itemId: item.itemId });
    if (live.current) setUploads((now) => now.filter((u) => u.itemId !== item.itemId));
  };

  // Sends what is left of one item from its acknowledged offset. The Owner takes an item's
  // chunks only in order, so one call is in flight per item; the next slice is read and
  // encoded while it travels.
  async function send(file: File, item: inputsources.UploadItemValue) {
    const size = item.declaredSize;
    const slice = (at: number) => ({ at, bytes: readBase64(file, at, Math.min(item.maxChunkBytes, size - at)) });
    let offset = item.acknowledgedOffset;
    let current = item;
    let next = offset < size ? slice(offset) : null;
    while (current.state !== "ready") {
      if (!next || next.at !== offset) next = slice(offset);
      const bytes = await next.bytes;
      const sent = Math.min(item.maxChunkBytes, size - offset);
      const reply = call("inputsources.InputSourcesService", "AppendUploadChunk", { profileId, itemId: item.itemId, offset, bytes });
      next = offset + sent < size ? slice(offset + sent) : null;
      // A slice read ahead that is never used must not surface as an unhandled rejection.
      next?.bytes.catch(() => undefined);
      const r = await reply;
      if (r.failure.code === "offset-mismatch") {
        const m = /(\d+)$/.exec(r.failure.message);
        if (m) {
          offset = Number(m[1]);
          continue;
        }
      }
      if (r.failure.code) throw new Error(r.failure.message);
      current = r.item;
      offset = current.acknowledgedOffset;
      patch(item.itemId, { sent: offset });
    }
    finish(current);
  }

  async function upload(files: File[]) {
    setMessage("");
    const snap = await call("inputsources.InputSourcesService", "InspectUploads", { profileId, agentId });
    if (snap.failure.code) return setMessage(snap.failure.message);
    if (!snap.snapshot.uploadsAvailable) return setMessage(snap.snapshot.uploadsUnavailableReason);
    // A reselected file of an interrupted upload takes that upload up again.
    const fresh: File[] = [];
    for (const f of files) {
      // The Owner checks the modification time and the sampled bytes again.
      const waiting = uploads.find((u) => !u.file && u.name === f.name && u.size === f.size);
      if (!waiting) {
        fresh.push(f);
        continue;
      }
      const r = await call("inputsources.InputSourcesService", "BeginUploads", {
        profileId, batchId: randomId(), targetId, agentId, recoveryItemId: waiting.itemId, files: [await manifestItem(f, randomId())],
      });
      if (r.failure.code) {
        patch(waiting.itemId, { error: r.failure.message });
        continue;
      }
      patch(waiting.itemId, { file: f, error: "" });
      void send(f, r.batch.items![0]).catch((err) => patch(waiting.itemId, { error: errorText(err) }));
    }
    if (fresh.length === 0) return;
    const manifest = await Promise.all(fresh.map((f, i) => manifestItem(f, `c${i}`)));
    const r = await call("inputsources.InputSourcesService", "BeginUploads", {
      profileId, batchId: randomId(), targetId, agentId, recoveryItemId: "", files: manifest,
    });
    if (r.failure.code) return setMessage(r.failure.message);
    const items = r.batch.items ?? [];
    setUploads((now) => [
      ...now,
      ...items.map((it, i) => ({ itemId: it.itemId, name: it.name, size: it.declaredSize, sent: it.acknowledgedOffset, file: fresh[i], error: "" })),
    ]);
    items.forEach((it, i) => {
      if (it.state === "ready") return finish(it);
      void send(fresh[i], it).catch((err) => patch(it.itemId, { error: errorText(err) }));
    });
  }

  // After a reload: this target's unfinished uploads wait for their files. Listing them is best
  // effort: an upload the user starts asks again and shows what went wrong then.
  useEffect(() => {
    if (native) return;
    void call("inputsources.InputSourcesService", "InspectUploads", { profileId, agentId }).then((snap) => {
      if (!live.current || snap.failure.code) return;
      const waiting: Upload[] = [];
      for (const b of snap.snapshot.batches ?? []) {
        if (b.targetId !== targetId) continue;
        for (const it of b.items ?? []) {
          if (it.state === "ready") finish(it);
          else waiting.push({ itemId: it.itemId, name: it.name, size: it.declaredSize, sent: it.acknowledgedOffset, file: null, error: "" });
        }
      }
      setUploads(waiting);
    }).catch(() => undefined);
  }, [profileId, agentId, targetId]);

  // The desktop's chooser opens files or folders, one kind at a time.
  const pickExisting = async (folders: boolean) => {
    setMessage("");
    try {
      const r = await call("inputsources.InputSourcesService", "PickExisting", { profileId, targetId, folders });
      if (r.failure.code) setMessage(r.failure.message);
      else if (r.inputSources && r.inputSources.length > 0) onAdd(r.inputSources);
    } catch (err) {
      setMessage(errorText(err));
    }
  };

  useEvent("input-sources:dropped", (e) => {
    if (e.targetId !== targetId) return;
    if (e.failure.code) setMessage(e.failure.message);
    else if (e.inputSources) onAdd(e.inputSources);
  });

  const cancel = (u: Upload) => {
    void call("inputsources.InputSourcesService", "CancelUpload", { profileId, itemId: u.itemId });
    setUploads((now) => now.filter((n) => n.itemId !== u.itemId));
  };

  return (
    <div className="input-sources" id={`${targetId}-input-sources`}>
      <button
        type="button"
        className="input-sources-add"
        id={`${targetId}-add-input`}
        aria-label="Add Input sources"
        onClick={() => setMenu(!menu)}
      >
        +
      </button>
      {menu && native && (
        <div className="input-sources-menu" role="menu">
          <button type="button" role="menuitem" id={`${targetId}-add-files`} onClick={() => (setMenu(false), void pickExisting(false))}>
            Add files…
          </button>
          <button type="button" role="menuitem" id={`${targetId}-add-folder`} onClick={() => (setMenu(false), void pickExisting(true))}>
            Add folder…
          </button>
        </div>
      )}
      {menu && !native && (
        <div className="input-sources-menu" role="menu">
          <button type="button" role="menuitem" id={`${targetId}-browse-host`} onClick={() => (setMenu(false), setBrowsing(true))}>
            {BROWSE_LABEL}
          </button>
          <button type="button" role="menuitem" id={`${targetId}-upload-device`} onClick={() => (setMenu(false), picker.current?.click())}>
            Upload from this device
          </button>
        </div>
      )}
      <input
        type="file"
        multiple
        hidden
        ref={picker}
        id={`${targetId}-upload-files`}
        onChange={(e) => {
          const el = e.currentTarget;
          const files = Array.from(el.files ?? []);
          el.value = "";
          if (files.length > 0) void upload(files).catch((err) => setMessage(errorText(err)));
        }}
      />
      {uploads.length > 0 && (
        <ul className="input-source-uploads">
          {uploads.map((u) => (
            <li key={u.itemId} data-item={u.itemId}>
              <span>{u.name}</span>
              <progress max={Math.max(u.size, 1)} value={u.sent} />
              {!u.file && <span className="hint"> Reselect this file to go on</span>}
              {u.error && <span className="form-error"> {u.error}</span>}
              <button type="button" aria-label={`Cancel ${u.name}`} onClick={() => cancel(u)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      {message && (
        <p className="form-error" id={`${targetId}-input-error`}>
          {message}
        </p>
      )}
      {browsing && (
        <FileBrowser
          purpose="input-source"
          onClose={() => setBrowsing(false)}
          onChoose={(r) => {
            setBrowsing(false);
            if (r.inputSources) onAdd(r.inputSources);
          }}
        />
      )}
    </div>
  );
}

// The host file browser as a dialog, one at a time.
let openSession = "";

export function FileBrowser({
  purpose,
  onClose,
  onChoose,
}: {
  purpose: string;
  onClose: () => void;
  onChoose: (r: fileselection.FileSelectionResponse) => void;
}) {
  const [view, setView] = useState<fileselection.FileSelectionView | null>(null);
  const [failure, setFailure] = useState("");
  const [ticked, setTicked] = useState<string[]>([]);
  const pathField = useRef<HTMLInputElement>(null);
  const folderName = useRef<HTMLInputElement>(null);
  const session = view?.sessionId ?? "";

  const run = async (p: Promise<fileselection.FileSelectionResponse>): Promise<fileselection.FileSelectionResponse | null> => {
    try {
      const r = await p;
      if (r.failure.code) {
        setFailure(r.failure.message);
        return null;
      }
      setFailure("");
      if (r.view.sessionId) setView(r.view);
      return r;
    } catch (err) {
      setFailure(errorText(err));
      return null;
    }
  };
  useEffect(() => {
    // A session left open by an earlier dialog ends first.
    if (openSession) void call("fileselection.FileSelectionService", "End", { sessionId: openSession });
    void run(call("fileselection.FileSelectionService", "Start", { purpose, initialPath: "" })).then((r) => {
      if (r) openSession = r.view.sessionId;
    });
  }, [purpose]);
  const close = () => {
    if (session) void call("fileselection.FileSelectionService", "End", { sessionId: session });
    openSession = "";
    onClose();
  };
  const browse = (path: string) => void run(call("fileselection.FileSelectionService", "Browse", { sessionId: session, path }));
  const select = async (path: string) => {
    const r = await run(call("fileselection.FileSelectionService", "Select", { sessionId: session, path }));
    if (r && r.selection.path) {
      void call("fileselection.FileSelectionService", "End", { sessionId: session });
      openSession = "";
      onChoose(r);
    }
  };
  const tick = (path: string) => {
    if (ticked.includes(path)) return setTicked(ticked.filter((t) => t !== path));
    if (view && ticked.length >= view.maxSelections) return setFailure(`Choose up to ${view.maxSelections} Input sources`);
    setTicked([...ticked, path]);
  };
  const confirmMany = async () => {
    const r = await run(call("fileselection.FileSelectionService", "SelectMany", { sessionId: session, paths: ticked }));
    if (r) {
      void call("fileselection.FileSelectionService", "End", { sessionId: session });
      openSession = "";
      onChoose(r);
    }
  };
  const many = view?.purpose === "input-source";

  return (
    <div className="dialog-backdrop" role="dialog" aria-modal="true" id="file-browser">
      <div className="dialog file-browser">
        <h2 id="file-browser-title">{view?.title || "Choose a path"}</h2>
        <p className="hint">Browse files available to Tarnwick on the active filesystem.</p>
        {view && (
          <>
            <nav className="file-browser-crumbs">
              {view.parentPath && (
                <button type="button" id="file-browser-parent" onClick={() => browse(view.parentPath)}>
                  ↑
                </button>
              )}
              {(view.breadcrumbs ?? []).map((b) => (
                <button type="button" key={b.path} onClick={() => browse(b.path)}>
                  {b.label}
                </button>
              ))}
            </nav>
            <p id="file-browser-path">{view.displayPath}</p>
            {many && (
              <div className="file-browser-quick">
                {(view.quickLocations ?? []).map((q) => (
                  <button type="button" key={q.path} onClick={() => browse(q.path)}>
                    {q.label}
                  </button>
                ))}
              </div>
            )}
            <form
              onSubmit={(e) => {
                e.preventDefault();
                // The dialog may stand inside another form (the Task form): Enter in its
                // fields must not submit that one too.
                e.stopPropagation();
                browse(pathField.current?.value ?? "");
              }}
            >
              <input id="file-browser-go-path" ref={pathField} placeholder="Go to path" aria-label="Go to path" />
              <button type="submit">Go</button>
            </form>
            <div className="file-browser-tools">
              {view.canShowHidden && (
                <label>
                  <input
                    type="checkbox"
                    id="file-browser-show-hidden"
                    checked={view.showHidden}
                    onChange={(e) =>
                      void run(call("fileselection.FileSelectionService", "SetShowHidden", { sessionId: session, showHidden: e.currentTarget.checked }))
                    }
                  />
                  Show hidden files
                </label>
              )}
              {view.canCreateFolder && !many && (
                <form
                  className="file-browser-new"
                  onSubmit={(e) => {
                    e.preventDefault();
                    e.stopPropagation();
                    void run(call("fileselection.FileSelectionService", "CreateFolder", { sessionId: session, name: folderName.current?.value ?? "" }));
                  }}
                >
                  <input id="file-browser-folder-name" ref={folderName} placeholder="Folder name" aria-label="Folder name" />
                  <button type="submit" id="file-browser-new-folder">
                    New folder
                  </button>
                </form>
              )}
              {many && (
                <button type="button" id="file-browser-add-current" onClick={() => tick(view.currentPath)}>
                  Add current folder
                </button>
              )}
            </div>
          </>
        )}
        {failure && (
          <p className="form-error" id="file-browser-failure">
            {failure}
          </p>
        )}
        {view && (
          <ul className="file-browser-entries" id="file-browser-entries">
            {(view.entries ?? []).length === 0 && <li className="hint">This folder is empty.</li>}
            {(view.entries ?? []).map((e) => (
              <li key={e.path} className={e.hidden ? "hidden-entry" : ""} data-path={e.path} data-kind={e.kind}>
                {many && e.selectable && <input type="checkbox" aria-label={`Choose ${e.name}`} checked={ticked.includes(e.path)} onChange={() => tick(e.path)} />}
                {e.kind === "folder" ? (
                  <button type="button" className="file-browser-folder" onClick={() => browse(e.path)}>
                    <FileIcon kind="folder" /> {e.name}
                  </button>
                ) : !many && e.selectable ? (
                  <button type="button" className="file-browser-file" onClick={() => void select(e.path)}>
                    <FileIcon kind="file" /> {e.name}
                  </button>
                ) : (
                  <span>
                    <FileIcon kind="file" /> {e.name}
                  </span>
                )}
                {!many && e.kind === "folder" && e.selectable && (
                  <button type="button" onClick={() => void select(e.path)}>
                    {view.confirmLabel}
                  </button>
                )}
                {e.mutable && (
                  <>
                    <button
                      type="button"
                      aria-label={`Rename ${e.name}`}
                      onClick={() => {
                        const name = window.prompt("New name", e.name);
                        if (name !== null) void run(call("fileselection.FileSelectionService", "RenameFolder", { sessionId: session, path: e.path, name }));
                      }}
                    >
                      Rename
                    </button>
                    <button
                      type="button"
                      aria-label={`Delete ${e.name}`}
                      onClick={() => void run(call("fileselection.FileSelectionService", "DeleteFolder", { sessionId: session, path: e.path }))}
                    >
                      Delete
                    </button>
                  </>
                )}
              </li>
            ))}
          </ul>
        )}
        <div className="actions">
          {view && many && (
            <button type="button" id="file-browser-confirm" disabled={ticked.length === 0} onClick={() => void confirmMany()}>
              {view.confirmLabel} ({ticked.length})
            </button>
          )}
          {view && !many && view.mode !== "file" && (
            <button type="button" id="file-browser-confirm" onClick={() => void select(view.currentPath)}>
              {view.confirmLabel}
            </button>
          )}
          <button type="button" id="file-browser-cancel" onClick={close}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
