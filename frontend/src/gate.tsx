// The lifecycle gate around the whole application: loading, the first-launch screen, a failure
// screen, or the application with a banner for runtimes that could not start.

import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import type { desktoplifecycle } from "./generated/api";
import { useCall, useEvent } from "./page";
import { LaunchScreen } from "./pages/launch";
import { call, errorText } from "./runtime";

const UNKNOWN = "Tarnwick couldn’t determine whether startup completed.";
const FAILED = "Tarnwick couldn’t finish startup.";
const PARTIAL = "Part of Tarnwick couldn’t start.";

// "Try again" after an unknown state mounts the gate anew: a new listener and a new GetState.
export function Gate({ children }: { children: ComponentChildren }) {
  const [attempt, setAttempt] = useState(0);
  return (
    <GateView key={attempt} onReload={() => setAttempt((n) => n + 1)}>
      {children}
    </GateView>
  );
}

function GateView({ children, onReload }: { children: ComponentChildren; onReload: () => void }) {
  const [state, setState] = useState<desktoplifecycle.State | null>(null);
  const [loadError, setLoadError] = useState("");
  const [retrying, setRetrying] = useState(false);
  useEvent("desktop:lifecycle", setState);
  useCall(() => call("desktoplifecycle.Service", "GetState"), setState, (err) => setLoadError(errorText(err)));

  if (!state) {
    if (loadError) {
      return (
        <div className="alert danger" role="alert" id="gate-unknown">
          <p>{UNKNOWN}</p>
          <button type="button" onClick={onReload}>
            Try again
          </button>
        </div>
      );
    }
    return (
      <div className="loading" id="gate-loading">
        Loading…
      </div>
    );
  }
  if (state.phase === "launch") return <LaunchScreen />;
  if (state.phase === "failed") {
    return (
      <div className="alert danger fullscreen" role="alert" id="gate-failed">
        {state.error || loadError || FAILED}
      </div>
    );
  }
  const retry = async () => {
    if (retrying) return;
    setRetrying(true);
    try {
      setState(await call("desktoplifecycle.Service", "RetryFailedRuntimes"));
    } catch {
      // The banner stays; the next state event tells the truth.
    } finally {
      setRetrying(false);
    }
  };
  const failures = state.failures ?? [];
  return (
    <>
      {failures.length > 0 ? (
        <div className="alert danger banner" role="alert" id="gate-banner">
          <strong>{PARTIAL}</strong>
          {failures.map((f) => (
            <div className="failure">{f.error}</div>
          ))}
          <button type="button" id="gate-retry" disabled={retrying} onClick={retry}>
            Try again
          </button>
        </div>
      ) : null}
      {children}
    </>
  );
}
