// The file items under a chat message: thumbnails of images, text previews, the actions a
// caller may take, and what a click on a message's file link does. The desktop window
// reveals and opens files; a remote browser downloads them (one by one, or the images as
// one archive: the window's in-process answers are buffered whole, so archives are offered
// in browsers only).

import { useEffect, useState } from "preact/hooks";
import { call, isNativeWindow } from "../runtime";
import { useEscape } from "../keys";

// The projection the chat services attach to a message (keys as the server writes them).
export interface ReferencedFileItem {
  previewVersion: string;
  capability: string;
  displayName: string;
  referencePath: string;
  kind: "image" | "text" | "pdf" | "file";
  available: boolean;
  byteSize: number;
  previewEligible: boolean;
  automaticPreviewEligible: boolean;
  presentation: string;
  language: string;
  truncated: boolean;
  downloadUrl: string;
}

export interface ReferencedFileLink {
  href: string;
  referencePath: string;
  capability: string;
  available: boolean;
  nativeAction: string;
  browserAction: string;
  downloadUrl: string;
}

export interface ReferencedFilesProjection {
  items: ReferencedFileItem[] | null;
  links: ReferencedFileLink[] | null;
  omittedCount: number;
  referenceLimit: number;
}

export { isNativeWindow };

export function previewUrl(item: { capability: string; previewVersion: string }, size: "choice" | "inline" | "detail"): string {
  return `/referenced-files/${encodeURIComponent(item.capability)}?preview=${size}&v=${encodeURIComponent(item.previewVersion)}`;
}

function download(url: string): void {
  const a = document.createElement("a");
  a.href = url;
  a.download = "";
  document.body.appendChild(a);
  a.click();
  a.remove();
}

function message(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// A click on a file link inside a message: reveal in the window, download in a browser.
export async function followReferencedLink(link: ReferencedFileLink): Promise<void> {
  if (isNativeWindow()) {
    await call("referencedfiles.ReferencedFilesService", "Reveal", { capability: link.capability });
  } else {
    download(link.downloadUrl);
  }
}

function TextPreview({ item, automatic }: { item: ReferencedFileItem; automatic: boolean }) {
  const [shown, setShown] = useState(automatic);
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    if (!shown) return;
    let live = true;
    call("referencedfiles.ReferencedFilesService", "GetPreview", { capability: item.capability }).then(
      (p) => live && setText(p.text),
      (err) => live && setError(message(err)),
    );
    return () => {
      live = false;
    };
  }, [shown, item.capability]);
  if (!shown) {
    return (
      <button type="button" class="rf-show-preview" onClick={() => setShown(true)}>
        Preview
      </button>
    );
  }
  if (error) return <div class="rf-error">{error}</div>;
  if (text === null) return <div class="rf-loading">Loading…</div>;
  return (
    <pre class={`rf-text rf-${item.presentation}`} data-language={item.language || undefined}>
      {text}
      {item.truncated ? "\n…" : ""}
    </pre>
  );
}

function ItemView({ item, onDetail }: { item: ReferencedFileItem; onDetail: (item: ReferencedFileItem) => void }) {
  const native = isNativeWindow();
  const [error, setError] = useState("");
  const act = (method: "Open" | "Reveal") =>
    call("referencedfiles.ReferencedFilesService", method, { capability: item.capability }).then(
      () => setError(""),
      (err) => setError(message(err)),
    );
  return (
    <li class={`rf-item rf-kind-${item.kind}${item.available ? "" : " rf-unavailable"}`} data-capability={item.capability}>
      {item.kind === "image" && item.previewEligible ? (
        <img
          class="rf-thumbnail"
          src={previewUrl(item, "inline")}
          alt={item.displayName}
          loading="lazy"
          onClick={() => onDetail(item)}
        />
      ) : null}
      <div class="rf-name" title={item.referencePath}>
        {item.displayName}
        {item.available ? "" : " (unavailable)"}
      </div>
      {item.kind === "text" && item.previewEligible ? (
        <TextPreview item={item} automatic={item.automaticPreviewEligible} />
      ) : null}
      <div class="rf-actions">
        {native ? (
          <>
            <button type="button" class="rf-open" disabled={!item.available} onClick={() => act("Open")}>
              Open
            </button>
            <button type="button" class="rf-reveal" disabled={!item.available} onClick={() => act("Reveal")}>
              Reveal
            </button>
          </>
        ) : item.available ? (
          <a class="rf-download" href={item.downloadUrl} download={item.displayName}>
            Download
          </a>
        ) : null}
      </div>
      {error ? <div class="rf-error">{error}</div> : null}
    </li>
  );
}

// An image at its detail size over the page; a click or Escape closes it.
function ImageDetail({ item, onClose }: { item: ReferencedFileItem; onClose: () => void }) {
  useEscape(onClose);
  return (
    <div class="rf-detail" role="dialog" onClick={onClose}>
      <img src={previewUrl(item, "detail")} alt={item.displayName} />
    </div>
  );
}

export function ReferencedFiles({ projection }: { projection: ReferencedFilesProjection }) {
  const [detail, setDetail] = useState<ReferencedFileItem | null>(null);
  const items = projection.items ?? [];
  if (items.length === 0 && projection.omittedCount === 0) return null;
  const images = items.filter((i) => i.kind === "image" && i.available);
  const archive =
    "/referenced-files/images.zip?" + images.map((i) => "capability=" + encodeURIComponent(i.capability)).join("&");
  return (
    <div class="rf-files">
      <ul class="rf-list">
        {items.map((item) => (
          <ItemView key={item.capability} item={item} onDetail={setDetail} />
        ))}
      </ul>
      {projection.omittedCount > 0 ? (
        <div class="rf-omitted">
          and {projection.omittedCount} more {projection.omittedCount === 1 ? "file" : "files"}
        </div>
      ) : null}
      {!isNativeWindow() && images.length > 1 ? (
        <a class="rf-download-all" href={archive} download="images.zip">
          Download all
        </a>
      ) : null}
      {detail ? <ImageDetail item={detail} onClose={() => setDetail(null)} /> : null}
    </div>
  );
}

// The composer's thumbnails of the image files attached to a message.
export function InputSourceThumbnails({ items }: { items: ReferencedFileItem[] }) {
  if (items.length === 0) return null;
  return (
    <ul class="rf-input-sources">
      {items.map((item) => (
        <li key={item.capability} title={item.referencePath}>
          <img class="rf-thumbnail" src={previewUrl(item, "choice")} alt={item.displayName} />
        </li>
      ))}
    </ul>
  );
}
