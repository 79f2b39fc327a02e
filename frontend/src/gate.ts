// The lifecycle gate around the whole application: loading, the first-launch screen, a failure
// screen, or the application with a banner for runtimes that could not start.

import { call, on, services } from "./runtime";
import { h } from "./dom";

export interface RuntimeFailure {
  name: string;
  error: string;
}

export interface LifecycleState {
  revision: number;
  phase: string;
  error?: string;
  failures: RuntimeFailure[] | null;
}

const UNKNOWN = "Tarnwick couldn’t determine whether startup completed.";
const FAILED = "Tarnwick couldn’t finish startup.";
const PARTIAL = "Part of Tarnwick couldn’t start.";

export function mountGate(root: HTMLElement, app: () => HTMLElement): void {
  let state: LifecycleState | null = null;
  let loadError = "";
  let retrying = false;
  let appView: HTMLElement | null = null;

  const render = () => {
    root.replaceChildren();
    if (!state) {
      if (loadError) {
        root.append(
          h(
            "div",
            { className: "alert danger", role: "alert", id: "gate-unknown" },
            h("p", {}, UNKNOWN),
            h("button", { type: "button", onClick: () => { unsubscribe(); mountGate(root, app); } }, "Try again"),
          ),
        );
      } else {
        root.append(h("div", { className: "loading", id: "gate-loading" }, "Loading…"));
      }
      return;
    }
    if (state.phase === "launch") {
      root.append(
        h(
          "section",
          { className: "launch", id: "gate-launch" },
          h("h1", {}, "Welcome to Tarnwick"),
          h("p", {}, "Getting your AI tools ready…"),
        ),
      );
      return;
    }
    if (state.phase === "failed") {
      root.append(
        h("div", { className: "alert danger fullscreen", role: "alert", id: "gate-failed" }, state.error || loadError || FAILED),
      );
      return;
    }
    const failures = state.failures ?? [];
    if (failures.length > 0) {
      const retry = h("button", { type: "button", id: "gate-retry", disabled: retrying, onClick: onRetry }, "Try again");
      root.append(
        h(
          "div",
          { className: "alert danger banner", role: "alert", id: "gate-banner" },
          h("strong", {}, PARTIAL),
          ...failures.map((f) => h("div", { className: "failure" }, f.error)),
          retry,
        ),
      );
    }
    appView = appView ?? app();
    root.append(appView);
  };

  const onRetry = async () => {
    if (retrying) return;
    retrying = true;
    render();
    try {
      state = await call<LifecycleState>(`${services.lifecycle}.RetryFailedRuntimes`);
    } catch {
      // The banner stays; the next state event tells the truth.
    } finally {
      retrying = false;
      render();
    }
  };

  const unsubscribe = on<LifecycleState>("desktop:lifecycle", (next) => {
    state = next;
    render();
  });
  render();
  call<LifecycleState>(`${services.lifecycle}.GetState`)
    .then((next) => {
      state = next;
      render();
    })
    .catch((err: unknown) => {
      loadError = err instanceof Error ? err.message : String(err);
      render();
    });
}
