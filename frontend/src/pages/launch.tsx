// The first-launch screen: one row per CLI found (on/off, installation, status, version, error,
// its setup action), Continue once a usable choice is made, and the failed state with Reset and
// Try again. It follows the providers' launch state; the lifecycle gate leaves it once sealed.

import { useState } from "preact/hooks";
import { InstallationSelect } from "../components/ai-tools";
import type { providers } from "../generated/api";
import { useCall, useEvent } from "../page";
import { call, errorText } from "../runtime";

const LABELS: Record<string, string> = { claude: "Claude Code", codex: "Codex", pi: "Pi" };

type LaunchRow = NonNullable<providers.LaunchState["clis"]>[number];

// The version of the installation a row uses, else of the one found.
function versionOf(row: LaunchRow): string {
  if (row.installed) return row.installed;
  const found = row.installations ?? [];
  return (found.find((i) => i.resolved) ?? (found.length === 1 ? found[0] : undefined))?.version ?? "";
}

export function LaunchScreen() {
  const [state, setState] = useState<providers.LaunchState | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  useEvent("providers:launch", setState);
  useCall(() => call("providers.SetupService", "GetLaunchState"), setState, (err) => setError(errorText(err)));

  const run = async (step: () => Promise<providers.LaunchState>) => {
    if (busy) return;
    setBusy(true);
    setError("");
    try {
      setState(await step());
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const rows = state?.clis ?? [];
  return (
    <section className="launch" id="gate-launch">
      <h1>Welcome to Tarnwick</h1>
      {!state ? (
        <p>Getting your AI tools ready…</p>
      ) : state.phase === "failed" ? (
        <div className="alert danger" role="alert" id="launch-failed">
          <p>{state.error || "Tarnwick couldn’t prepare your AI tools."}</p>
          <button type="button" id="launch-reset" disabled={busy} onClick={() => run(() => call("providers.SetupService", "ResetLaunchState"))}>
            Reset
          </button>
          <button type="button" id="launch-retry" disabled={busy} onClick={() => run(() => call("providers.SetupService", "RetryLaunch"))}>
            Try again
          </button>
        </div>
      ) : (
        <>
          <p>Choose the AI tools your agents may use. You can change this later in Settings.</p>
          <ul className="launch-rows" id="launch-rows">
            {rows.map((row) => (
              <li className="launch-row" data-cli={row.cli}>
                <label>
                  <input
                    type="checkbox"
                    id={`launch-enable-${row.cli}`}
                    checked={row.enabled}
                    disabled={busy || row.status === "missing"}
                    onChange={(e) =>
                      run(() =>
                        call("providers.SetupService", "SetCLIEnabled", {
                          cli: row.cli,
                          enabled: (e.currentTarget as HTMLInputElement).checked,
                        }),
                      )
                    }
                  />
                  <strong>{LABELS[row.cli] ?? row.cli}</strong>
                </label>
                <span className="launch-status">{row.status === "missing" ? "Not installed" : row.status}</span>
                {versionOf(row) ? <span className="launch-version">{versionOf(row)}</span> : null}
                {row.path ? <code className="launch-path">{row.path}</code> : null}
                {(row.installations ?? []).length > 1 ? (
                  <InstallationSelect
                    id={`launch-installation-${row.cli}`}
                    path={row.path ?? ""}
                    installations={row.installations ?? []}
                    disabled={busy}
                    onSelect={(path) => run(() => call("providers.SetupService", "SelectLaunchInstallation", { cli: row.cli, path }))}
                  />
                ) : null}
                {row.error ? <p className="form-error">{row.error}</p> : null}
                {row.setup_action ? (
                  <span className="launch-action">{row.setup_action.label} it from Settings after you continue.</span>
                ) : null}
              </li>
            ))}
          </ul>
          {rows.length === 0 ? <p id="launch-none">No AI tool was found on this computer.</p> : null}
          <button
            type="button"
            className="primary"
            id="launch-continue"
            disabled={busy || !state.can_continue}
            onClick={() => run(() => call("providers.SetupService", "ContinueLaunch"))}
          >
            Continue
          </button>
        </>
      )}
      {error ? (
        <p className="form-error" role="alert" id="launch-error">
          {error}
        </p>
      ) : null}
    </section>
  );
}
