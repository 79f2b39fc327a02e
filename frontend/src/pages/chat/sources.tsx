// The files and folders attached to a chat message. In the composer the user types or pastes
// an absolute path into "Add file or folder"; every attached source is a chip (its path, a
// file or folder icon, a remove button, and for an image taken back from the queue its
// thumbnail). The Agent gets the paths, not the content: the sent message ends with the
// input-source block ("Input sources:" and one "- @PATH" line each), which a sent bubble shows
// as chips under its text instead of as raw lines.

import { useRef, useState } from "preact/hooks";
import { previewUrl, type ReferencedFileItem } from "../../components/referenced-files";
import { FileIcon } from "../../components/file-icon";

export interface AttachedSource {
  kind: string; // "file" or "folder"
  path: string;
  displayPath: string;
  imagePreview: ReferencedFileItem | null;
}

// The kind a typed path most likely names, until the Owner resolves it when the message is
// sent: a trailing slash or a last name without an extension reads as a folder.
export function guessKind(path: string): "file" | "folder" {
  if (path.endsWith("/")) return "folder";
  const last = path.slice(path.lastIndexOf("/") + 1);
  return last.lastIndexOf(".") > 0 ? "file" : "folder";
}

// What the page says about a refused path, instead of the service's error text.
export function sourceErrorText(err: string): string {
  if (err.includes("input source must be a file or folder") || err.includes("resolve input source: ") || err.includes("inspect input source: "))
    return "The message was not sent: an attached path is not a file or folder that exists. Remove it or fix the path.";
  if (err.includes("input source path must be absolute"))
    return "The message was not sent: attached paths must be full paths that begin with “/”.";
  if (err.includes("input source path is required")) return "The message was not sent: an attached path is empty.";
  return "";
}

// The message text and the paths of its input-source block at the end; no block, no paths.
export function splitInputSourceBlock(body: string): { text: string; paths: string[] } {
  const lines = body.split("\n");
  let end = lines.length;
  while (end > 0 && lines[end - 1] === "") end--;
  let start = end;
  while (start > 0 && lines[start - 1].startsWith("- @")) start--;
  const header = start - 1;
  if (start === end || header < 0 || lines[header] !== "Input sources:") return { text: body, paths: [] };
  if (header > 0 && lines[header - 1] !== "") return { text: body, paths: [] };
  const paths = lines.slice(start, end).map((l) => l.slice(3));
  if (paths.some((p) => p === "")) return { text: body, paths: [] };
  return { text: lines.slice(0, Math.max(0, header - 1)).join("\n"), paths };
}

// Drawn, not a font's glyph: the bundled fonts have no emoji.
export function SourceChip({ source, onRemove }: { source: AttachedSource; onRemove?: () => void }) {
  const img = source.imagePreview;
  return (
    <li className="chat-source" data-kind={source.kind} data-path={source.path} title={source.path}>
      {img ? (
        <img className="chat-source-thumbnail" src={previewUrl(img, "choice")} alt={img.displayName} />
      ) : (
        <FileIcon kind={source.kind} className="chat-source-icon" />
      )}
      <span className="chat-source-path">{source.displayPath}</span>
      {onRemove && (
        <button type="button" className="chat-source-remove" aria-label={`Remove ${source.displayPath}`} onClick={onRemove}>
          ×
        </button>
      )}
    </li>
  );
}

// The composer's part: the chips and the field that adds one.
export function SourcePicker({
  sources,
  onAdd,
  onRemove,
}: {
  sources: AttachedSource[];
  onAdd: (s: AttachedSource) => void;
  onRemove: (path: string) => void;
}) {
  // The field is read when the path is added, not mirrored in state: a paste followed at once
  // by Enter must add what was pasted, whether or not a render came in between.
  const field = useRef<HTMLInputElement>(null);
  const [hint, setHint] = useState("");
  const add = () => {
    const el = field.current;
    const path = (el?.value ?? "").trim();
    if (!el || path === "") return;
    if (!path.startsWith("/")) {
      setHint("Type the full path of the file or folder, beginning with “/”.");
      return;
    }
    setHint("");
    el.value = "";
    if (!sources.some((s) => s.path === path)) onAdd({ kind: guessKind(path), path, displayPath: path, imagePreview: null });
  };
  return (
    <div className="chat-sources">
      {/* The row keeps its height with no chip and with many (they scroll sideways), so adding
          one never moves the text box, Send or the messages above the composer. */}
      <div className="chat-source-row">
        {hint ? (
          <span className="hint" id="chat-source-hint">
            {hint}
          </span>
        ) : (
          sources.length === 0 && <span className="hint chat-sources-none">No files or folders attached</span>
        )}
        {sources.length > 0 && (
          <ul className="chat-source-chips" id="chat-sources" aria-label="Attached files and folders">
            {sources.map((s) => (
              <SourceChip key={s.path} source={s} onRemove={() => onRemove(s.path)} />
            ))}
          </ul>
        )}
      </div>
      <div className="chat-source-add">
        <input
          id="chat-source-path"
          type="text"
          placeholder="Add file or folder: paste its full path"
          aria-label="Add file or folder"
          ref={field}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.isComposing) {
              e.preventDefault();
              add();
            }
          }}
        />
        <button type="button" id="chat-source-add" onClick={add}>
          Add file or folder
        </button>
      </div>
    </div>
  );
}

// The sources of a sent message, under its text.
export function SentSources({ paths }: { paths: string[] }) {
  if (paths.length === 0) return null;
  return (
    <ul className="chat-source-chips chat-sent-sources">
      {paths.map((p) => (
        <SourceChip key={p} source={{ kind: guessKind(p), path: p, displayPath: p, imagePreview: null }} />
      ))}
    </ul>
  );
}
