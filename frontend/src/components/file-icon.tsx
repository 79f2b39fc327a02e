// A file or folder drawn as a small outline: an emoji such as 📁 is a missing-glyph box where
// the window's fonts have no colour glyphs, and these are in every font's place.
export function FileIcon({ kind, className = "file-icon" }: { kind: string; className?: string }) {
  return (
    <span className={className} aria-label={kind === "folder" ? "Folder" : "File"} data-kind={kind}>
      <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
        {kind === "folder" ? (
          <path d="M1.5 3.5h4l1.5 1.5h7.5v8h-13z" fill="none" stroke="currentColor" stroke-width="1.2" />
        ) : (
          <path d="M3.5 1.5h6l3 3v10h-9z M9.5 1.5v3h3" fill="none" stroke="currentColor" stroke-width="1.2" />
        )}
      </svg>
    </span>
  );
}
