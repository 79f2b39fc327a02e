// The Voice panel of Settings: dictation on or off, the speech model to use, and its
// download with live progress (every window and browser follows "voice:state").

import { useState } from "preact/hooks";
import type { voice } from "./generated/api";
import { useCall, useEvent } from "./page";
import { call, errorText } from "./runtime";
import "./voice.css";

// Whole megabytes of 1,000,000 bytes, to the nearest.
export function downloadSize(bytes: number): string {
  return `${Math.round(bytes / 1_000_000)} MB`;
}

// Units of 1,024 with one decimal below 10: "640 MB", "1.5 GB".
export function diskSize(bytes: number): string {
  const units = ["B", "KB", "MB", "GB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const shown = value < 10 && unit > 0 ? value.toFixed(1) : String(Math.round(value));
  return `${shown} ${units[unit]}`;
}

// The download's phase as the panel says it.
const PHASES: Record<string, string> = { downloading: "Downloading", verifying: "Verifying", installing: "Installing" };

export function dictationReady(state: voice.State | null): boolean {
  if (!state?.enabled) return false;
  return state.models.some((m) => m.id === state.selectedModelId && m.installed);
}

export function VoiceSection() {
  const [state, setState] = useState<voice.State | null>(null);
  const [error, setError] = useState("");
  useCall(() => call("voice.VoiceService", "GetState"), setState, (err) => setError(errorText(err)));
  useEvent("voice:state", (s) => s && setState(s));

  const change = async (enabled: boolean, modelId: string) => {
    setError("");
    try {
      setState(await call("voice.VoiceService", "UpdateModelSettings", { enabled, modelId }));
    } catch (err) {
      setError(errorText(err));
    }
  };
  // The reply of a failed download is ignored: its state arrives as "voice:state".
  const download = (modelId: string) => {
    call("voice.VoiceService", "DownloadModel", { modelId }).catch(() => {});
  };
  const cancel = () => {
    call("voice.VoiceService", "CancelModelDownload").catch(() => {});
  };

  const selected = state?.models.find((m) => m.id === state.selectedModelId);
  const running = state?.download && state.download.modelId === state.selectedModelId ? state.download : null;
  return (
    <section className="settings-voice" id="settings-voice-section" aria-labelledby="settings-voice-heading">
      <h2 id="settings-voice-heading">Voice</h2>
      {state ? (
        <>
          <label>
            <input
              type="checkbox"
              id="settings-voice-enabled"
              checked={state.enabled}
              onChange={(e) => change((e.target as HTMLInputElement).checked, state.selectedModelId)}
            />
            Dictation in the chat box (Ctrl+D)
          </label>
          <ul className="voice-models" id="settings-voice-models">
            {state.models.map((m) => (
              <li data-model={m.id}>
                <label>
                  <input
                    type="radio"
                    name="voice-model"
                    value={m.id}
                    checked={m.id === state.selectedModelId}
                    onChange={() => change(state.enabled, m.id)}
                  />
                  <strong>{m.modelName}</strong>{" "}
                  {m.installed ? (
                    <span className="badge">Installed</span>
                  ) : !m.downloadable ? (
                    <span className="badge unavailable">Not in this build</span>
                  ) : null}
                </label>
                <p className="hint">{m.description}</p>
                <p className="hint">{m.languages.join(", ")}</p>
                <p className="hint">
                  Download {downloadSize(m.downloadBytes)} · about {diskSize(m.estimatedInstalledBytes)} on disk
                </p>
              </li>
            ))}
          </ul>
          {state.enabled && selected ? (
            <div className="voice-model-box" id="settings-voice-selected">
              {selected.installed ? (
                <p id="settings-voice-ready">{selected.modelName} is ready for dictation.</p>
              ) : !selected.downloadable && !running ? (
                <p id="settings-voice-unavailable">
                  {selected.modelName} cannot be downloaded in this build: it carries no checksum to verify the
                  download with.
                </p>
              ) : running ? (
                <>
                  <p id="settings-voice-phase">
                    {PHASES[running.phase] ?? running.phase} {running.progress}%
                    {running.phase === "downloading"
                      ? ` (${downloadSize(running.downloadedBytes)} of ${downloadSize(running.totalBytes)})`
                      : ""}
                  </p>
                  <progress id="settings-voice-progress" max={100} value={running.progress} />
                  <button type="button" id="settings-voice-cancel" onClick={cancel}>
                    Cancel
                  </button>
                </>
              ) : (
                <>
                  <button type="button" id="settings-voice-download" onClick={() => download(selected.id)}>
                    Download {selected.name}
                  </button>
                  {state.downloadFailure ? (
                    <p className="form-error" id="settings-voice-failure" role="alert">
                      Download failed: {state.downloadFailure}
                    </p>
                  ) : null}
                </>
              )}
            </div>
          ) : null}
        </>
      ) : null}
      <p className="form-error" id="settings-voice-error" role="alert">
        {error}
      </p>
    </section>
  );
}
