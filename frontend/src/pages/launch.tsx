// The first-launch screen: one row per CLI found (on/off, installation, status, version, error,
// its setup action), Continue once a usable choice is made, and the failed state with Reset and
// Try again. It follows the providers' launch state; the lifecycle gate leaves it once sealed.

import { useState } from "preact/hooks";
import { InstallationSelect } from "../components/ai-tools";
import type { providers } from "../generated/api";
import { useCall, useEvent } from "../page";
import { call, errorText } from "../runtime";

const LABELS: Record<string, string> = { claude: "Claude Code", codex: "Codex", pi: "Pi" };
const STATUS: Record<string, string> = { missing: "Not installed", installed: "Installed", unknown: "Not working" };

type LaunchRow = NonNullable<providers.LaunchState["clis"]>[number];

// The version of the installation a row uses, else of the one found.
function versionOf(row: LaunchRow): string {
  if (row.installed) return row.installed;
  const found = row.installations ?? [];
  return (found.find((i) => i.resolved) ?? (found.length === 1 ? found[0] : undefined))?.version ?? "";
}

// What a row's setup action asks of the user. A CLI that is not installed may still be turned
// on: Settings installs it once the application runs, so the first screen is never a dead end.
function actionText(row: LaunchRow): string {
  const label = row.setup_action?.label ?? "";
  if (row.status === "missing") {
    return row.enabled
      ? "Continue, then install it from Settings › AI tools."
      : "Turn it on to install it from Settings after you continue.";
  }
  return `${label} it from Settings after you continue.`;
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
          <p className="launch-intro">Choose the AI tools your Agents may use. You can change this later in Settings.</p>
          <ul className="launch-rows" id="launch-rows">
            {rows.map((row) => {
              const version = versionOf(row);
              const several = (row.installations ?? []).length > 1;
              return (
                <li className={`launch-row ${row.enabled ? "on" : "off"}`} data-cli={row.cli} data-status={row.status}>
                  <label className="launch-name">
                    <input
                      type="checkbox"
                      id={`launch-enable-${row.cli}`}
                      checked={row.enabled}
                      disabled={busy}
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
                  <span className={`launch-status ${row.status}`}>{STATUS[row.status] ?? row.status}</span>
                  <span className="launch-version">{version}</span>
                  <span className="launch-installation">
                    {several ? (
                      <InstallationSelect
                        id={`launch-installation-${row.cli}`}
                        path={row.path ?? ""}
                        installations={row.installations ?? []}
                        disabled={busy}
                        onSelect={(path) =>
                          run(() => call("providers.SetupService", "SelectLaunchInstallation", { cli: row.cli, path }))
                        }
                      />
                    ) : row.path ? (
                      <code className="launch-path" title={row.path}>
                        {row.path}
                      </code>
                    ) : null}
                  </span>
                  {row.error || row.setup_action ? (
                    <p className="launch-note">
                      {row.error ? <span className="form-error">{row.error}</span> : null}
                      {row.setup_action ? <span className="launch-action">{actionText(row)}</span> : null}
                    </p>
                  ) : null}
                </li>
              );
            })}
          </ul>
          {rows.length === 0 ? <p id="launch-none">No AI tool was found on this computer.</p> : null}
          {!state.can_continue && state.reason !== "" ? (
            <p className="hint" id="launch-why">
              {state.reason === "selection_required"
                ? "Choose an installation for each AI tool that has more than one, or turn it off."
                : "Turn on at least one AI tool to continue."}
            </p>
          ) : null}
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
