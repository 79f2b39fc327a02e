// The remote browser's bridge: the bootstrap script at the framework's custom-script path gives
// the page its compatibility token (every runtime call carries it) and its event socket. The
// native window needs none of this.

const CUSTOM_SCRIPT = "/tarnwick/custom.js?bootstrap=1";
const READY_TIMEOUT_MS = 10_000;

declare global {
  interface Window {
    __tarnwickBrowserEventsInstalled?: boolean;
    __tarnwickReloadRequired?: boolean;
  }
}

export type BridgeState = "ready" | "failed" | "reload";

// Inserts the bootstrap script once and settles when its ready event arrives, when it fails
// to load or after 10 s; the state is also kept on <html data-bridge>.
export function installBrowserBridge(): Promise<BridgeState> {
  const mark = (state: BridgeState) => {
    document.documentElement.dataset.bridge = state;
    return state;
  };
  window.addEventListener("tarnwick:compatibility-mismatch", () => mark("reload"));
  if (window.__tarnwickReloadRequired) return Promise.resolve(mark("reload"));
  if (window.__tarnwickBrowserEventsInstalled) return Promise.resolve(mark("ready"));
  return new Promise((resolve) => {
    let settled = false;
    const settle = (state: BridgeState) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(mark(state));
    };
    const timer = setTimeout(() => settle("failed"), READY_TIMEOUT_MS);
    window.addEventListener("tarnwick:browser-bridge-ready", () => settle("ready"), { once: true });
    const script = document.createElement("script");
    script.src = CUSTOM_SCRIPT;
    script.onerror = () => settle("failed");
    document.head.appendChild(script);
  });
}
