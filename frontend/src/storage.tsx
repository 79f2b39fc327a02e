// The storage figures wherever they are shown (the dashboard, Settings): what the memory
// indexes, the event log, the transcripts and the speech models take on disk, as one bar of
// the four parts with a legend.

import { useState } from "preact/hooks";
import type { storage } from "./generated/api";
import { useCall, useEvent } from "./page";
import { call, errorText } from "./runtime";
import { bytes } from "./components/forms";

export const STORAGE_PARTS = [
  ["index", "indexBytes", "Memory indexes", "#4e79a7"],
  ["events", "eventLogBytes", "Event log", "#f28e2b"],
  ["transcripts", "transcriptBytes", "Transcripts", "#59a14f"],
  ["voice", "voiceModelBytes", "Voice models", "#b07aa1"],
] as const;

// 0 B, 999 B, 1.5 kB, 12.3 MB, 2.1 GB: decimal units, as the desktop's file manager counts.
// One way to write sizes across the pages.
export const formatBytes = bytes;

// The bar and its legend. `idPrefix` names the elements ("dashboard-storage", "settings-storage").
export function StorageBar({ sizes, idPrefix }: { sizes: storage.Sizes; idPrefix: string }) {
  const total = sizes.totalBytes;
  return (
    <div className="storage" id={idPrefix}>
      <div className="storage-bar" id={`${idPrefix}-bar`} role="img" aria-label={`Storage: ${formatBytes(total)} in all`}>
        {STORAGE_PARTS.map(([key, field, label, color]) => {
          const bytes = sizes[field];
          if (total <= 0 || bytes <= 0) return null;
          // Every part that holds anything stays visible, however small.
          const width = Math.max(0.75, (bytes / total) * 100);
          return (
            <span
              className="storage-part"
              data-part={key}
              data-bytes={bytes}
              style={{ width: `${width}%`, background: color }}
              title={`${label}: ${formatBytes(bytes)}`}
            />
          );
        })}
      </div>
      <ul className="storage-legend">
        {STORAGE_PARTS.map(([key, field, label, color]) => (
          <li id={`${idPrefix}-${key}`} data-bytes={sizes[field]}>
            <span className="swatch" style={{ background: color }} />
            <span className="storage-label">{label}</span>
            <span className="storage-figure">{formatBytes(sizes[field])}</span>
          </li>
        ))}
      </ul>
      <p className="storage-total" id={`${idPrefix}-total`}>
        {total > 0 ? `${formatBytes(total)} in all` : "Nothing stored yet"}
      </p>
    </div>
  );
}

// The storage view of the Settings page: the figures, the time of the newest event, and a way
// to measure again.
export function StorageSection() {
  const [sizes, setSizes] = useState<storage.Sizes | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const show = (s: storage.Sizes) => {
    setSizes(s);
    setError("");
  };
  const fail = (err: unknown) => {
    setSizes(null);
    setError(errorText(err));
  };
  useCall(() => call("storage.StorageService", "GetStorage"), show, fail);
  const measure = async () => {
    setBusy(true);
    try {
      show(await call("storage.StorageService", "GetStorage"));
    } catch (err) {
      fail(err);
    } finally {
      setBusy(false);
    }
  };
  // A speech model came or went.
  useEvent("voice:storage-changed", () => void measure());
  return (
    <section className="settings-storage" id="settings-storage-section" aria-labelledby="settings-storage-heading">
      <h2 id="settings-storage-heading">Storage</h2>
      {sizes ? <StorageBar sizes={sizes} idPrefix="settings-storage" /> : null}
      {sizes ? (
        <p className="hint" id="settings-storage-last-event">
          {sizes.lastEventMs > 0
            ? `Newest event: ${new Date(sizes.lastEventMs).toLocaleString()}`
            : "No events recorded yet."}
        </p>
      ) : null}
      <p className="form-error" id="settings-storage-error" role="alert">
        {error ? `Storage could not be measured: ${error}` : ""}
      </p>
      <button type="button" id="settings-storage-refresh" disabled={busy} onClick={measure}>
        Measure again
      </button>
    </section>
  );
}
