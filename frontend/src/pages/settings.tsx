// The Settings page: reads the settings view, edits the fields a user changes here, and saves
// the whole record back; errors are shown at the field they name, the rest above Save.

import { useEffect, useRef, useState } from "preact/hooks";
import type { settings } from "../generated/api";
import { useCall, useEvent, type Page } from "../page";
import type { PageEvents } from "../runtime";
import { AIToolsSection } from "../components/ai-tools";
import { Field, splitErrors } from "../components/forms";
import { AgentDefaultsSection } from "./agents/defaults";
import { call, errorText, isNativeWindow } from "../runtime";
import { takeSection } from "../nav";
import { StorageSection } from "../storage";
import { VoiceSection } from "../voice";
import { ZoomControl } from "../zoom";

const COLORS = ["blue", "pink", "black", "green", "orange", "purple", "yellow"];
const THEMES = [
  ["system", "System"],
  ["light", "Light"],
  ["dark", "Dark"],
];

// Everything UpdateSettings takes, copied from the view so that no field is lost.
export function updateRequest(view: settings.SettingsView): settings.UpdateSettingsRequest {
  return {
    app_name: view.app_name,
    app_icon_color: view.app_icon_color,
    experimental_pi: view.experimental_pi,
    claude_ai_connectors_enabled: view.claude_ai_connectors_enabled,
    agent_defaults: view.agent_defaults,
    debug_mode: view.debug_mode,
    agent_timeout_seconds: view.agent_timeout_seconds,
    theme: view.theme,
    activity_detail: view.activity_detail,
    user_message_color: view.user_message_color,
    week_starts_on: view.week_starts_on,
    dashboard_usage_all_profiles: view.dashboard_usage_all_profiles,
  };
}

// Theme and tab title follow the saved settings in every window.
export function applySettings(view: settings.SettingsView) {
  document.documentElement.dataset.theme = view.theme || "system";
  document.title = view.app_name || "Tarnwick";
}

// The sections of the page, in order, for its table of contents.
const SECTIONS: [string, string][] = [
  ["settings-form", "General"],
  ["tailscale-section", "Tailscale"],
  ["password-section", "Password"],
  ["agent-defaults", "Agent defaults"],
  ["ai-tools", "AI tools"],
  ["settings-storage-section", "Storage"],
  ["settings-voice-section", "Voice"],
];

function SettingsPage() {
  const view = useRef<settings.SettingsView | null>(null);
  const appName = useRef<HTMLInputElement>(null);
  const theme = useRef<HTMLSelectElement>(null);
  const color = useRef<HTMLSelectElement>(null);
  const timeout = useRef<HTMLInputElement>(null);
  const saving = useRef(false);
  const [shown, setShown] = useState<settings.SettingsView | null>(null);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState("");
  const [fieldErrors, setFieldErrors] = useState<Record<string, string>>({});
  const [formError, setFormError] = useState("");

  // The inputs are filled here rather than bound, so what a user (or a script) typed is what
  // Save sends.
  const fill = (v: settings.SettingsView) => {
    view.current = v;
    setShown(v);
    if (appName.current) appName.current.value = v.app_name;
    if (theme.current) theme.current.value = v.theme;
    if (color.current) color.current.value = v.app_icon_color;
    if (timeout.current) timeout.current.value = String(v.agent_timeout_seconds ?? 0);
  };
  useCall(() => call("settings.SettingsService", "GetSettings"), fill, (err) => setFormError(errorText(err)));
  // Another window or browser changed them: show what was saved.
  useEvent("settings:changed", (v) => {
    if (v && !saving.current) fill(v);
  });

  const save = async (e: Event) => {
    e.preventDefault();
    const current = view.current;
    if (!current) return;
    setFieldErrors({});
    setFormError("");
    setStatus("");
    const next = updateRequest(current);
    next.app_name = appName.current?.value ?? current.app_name;
    next.theme = theme.current?.value ?? current.theme;
    next.app_icon_color = color.current?.value ?? current.app_icon_color;
    next.agent_timeout_seconds = Math.trunc(Number(timeout.current?.value) || 0);
    saving.current = true;
    setBusy(true);
    try {
      await call("settings.SettingsService", "UpdateSettings", next);
      const saved = await call("settings.SettingsService", "GetSettings");
      fill(saved);
      applySettings(saved);
      setStatus("Settings saved.");
    } catch (err) {
      const errors = splitErrors(err, FIELDS);
      setFieldErrors(errors.fields);
      setFormError(errors.form);
    } finally {
      saving.current = false;
      setBusy(false);
    }
  };

  // A link that named a section opens on it. The sections above it fill in as their calls
  // answer, which pushes it down: it is brought back to the top whenever the page's height
  // changes, until the user scrolls, types or clicks.
  // A link may also name one control inside a section (a select appears once its section's
  // call answered): the control is brought to the middle with its label, and focused.
  useEffect(() => {
    const id = takeSection();
    if (!id) return;
    const isSection = SECTIONS.some(([s]) => s === id);
    let focused = false;
    const bring = () => {
      const target = document.getElementById(id);
      if (!target) return;
      if (isSection) {
        target.scrollIntoView({ block: "start" });
        return;
      }
      (target.closest("label") ?? target).scrollIntoView({ block: "center" });
      if (!focused && target instanceof HTMLElement) {
        focused = true;
        target.focus({ preventScroll: true });
      }
    };
    const frame = requestAnimationFrame(bring);
    // Each section is watched: the page itself may be a scrolling box of fixed height.
    const sections = document.getElementById("settings-form")?.parentElement?.children ?? [];
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(bring);
    for (const section of Array.from(sections)) observer?.observe(section);
    const user = ["wheel", "touchstart", "keydown", "pointerdown"];
    const release = () => {
      observer?.disconnect();
      user.forEach((e) => window.removeEventListener(e, release, true));
    };
    user.forEach((e) => window.addEventListener(e, release, true));
    return () => {
      cancelAnimationFrame(frame);
      release();
    };
  }, []);

  return (
    <>
      <h1 className="settings-title">Settings</h1>
      <nav className="settings-toc" id="settings-toc" aria-label="Settings sections">
        {SECTIONS.map(([id, label]) => (
          <button type="button" className="link" data-section={id} onClick={() => document.getElementById(id)?.scrollIntoView({ block: "start" })}>
            {label}
          </button>
        ))}
      </nav>
      <form className="settings" id="settings-form" noValidate onSubmit={save}>
        {shown?.settings_problem ? (
          <p className="form-error" id="settings-problem" role="alert">
            {shown.settings_problem}
          </p>
        ) : null}
        <Field prefix="settings" name="app_name" label="Name of this install" error={fieldErrors.app_name}>
          <input id="settings-app_name" ref={appName} type="text" autoComplete="off" />
        </Field>
        <Field prefix="settings" name="theme" label="Theme" error={fieldErrors.theme}>
          <select id="settings-theme" ref={theme}>
            {THEMES.map(([v, l]) => (
              <option value={v}>{l}</option>
            ))}
          </select>
        </Field>
        <Field prefix="settings" name="app_icon_color" label="Icon colour" error={fieldErrors.app_icon_color}>
          <select id="settings-app_icon_color" ref={color}>
            {COLORS.map((c) => (
              <option value={c}>{c}</option>
            ))}
          </select>
        </Field>
        <Field prefix="settings" name="agent_timeout_seconds" label="Agent time-out (seconds)" error={fieldErrors.agent_timeout_seconds}>
          <input id="settings-agent_timeout_seconds" ref={timeout} type="number" min="0" step="1" />
        </Field>
        <div className="field">
          <label>Zoom</label>
          <ZoomControl />
        </div>
        <p className="form-error" id="settings-form-error" role="alert">
          {formError}
        </p>
        <div className="actions">
          <button type="submit" id="settings-save" disabled={busy}>
            Save
          </button>
          <p className="status" id="settings-status" role="status">
            {status}
          </p>
        </div>
      </form>
      <TailscaleSection />
      <PasswordSection />
      <AgentDefaultsSection toRequest={updateRequest} view={shown} />
      <AIToolsSection />
      <StorageSection />
      <VoiceSection />
    </>
  );
}

// A status asked again on every `event`, when the event connection to the host comes back and
// when the window regains focus; an answer older than the newest question is dropped.
function useFreshStatus<T>(load: () => Promise<T>, event: keyof PageEvents, onError: (err: unknown) => void) {
  const [status, setStatus] = useState<T | null>(null);
  const asked = useRef(0);
  const refresh = () => {
    const ticket = ++asked.current;
    load().then(
      (s) => ticket === asked.current && setStatus(s),
      (err) => ticket === asked.current && onError(err),
    );
  };
  useEffect(() => {
    refresh();
    const onFocus = () => refresh();
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      asked.current++;
    };
  }, []);
  useEvent(event, refresh);
  useEvent("host:events-connected", refresh);
  return { status, refresh };
}

// What the Tailscale state is called on the card, and what it means for the user.
const TAILSCALE_STATES: Record<string, [string, string]> = {
  Disconnected: ["Disconnected", "Tarnwick is not on your tailnet."],
  Starting: ["Starting", "Connecting to Tailscale…"],
  Running: ["Connected", ""],
  NeedsLogin: ["Sign-in needed", "Sign in to Tailscale to add this device to your tailnet."],
  NeedsMachineAuth: ["Waiting for approval", "An administrator of your tailnet needs to approve this device."],
  Unavailable: ["Unavailable", "Tailscale is not available right now."],
};

// The tailnet connection: its state and the main UI's addresses for everyone; connecting,
// disconnecting, signing out and the device name only in the native window.
function TailscaleSection() {
  const [busy, setBusy] = useState(false);
  const [nameError, setNameError] = useState("");
  const [formError, setFormError] = useState("");
  const name = useRef<HTMLInputElement>(null);
  const { status, refresh } = useFreshStatus(
    () => call("tailscale.TailscaleService", "GetStatus"),
    "tailscale:changed",
    (err) => setFormError(errorText(err)),
  );
  // The name field shows the saved name, except while the user edits it.
  const editing = useRef(false);
  useEffect(() => {
    if (status && name.current && !editing.current) name.current.value = status.hostname;
  }, [status]);

  const run = async (action: () => Promise<unknown>) => {
    setBusy(true);
    setNameError("");
    setFormError("");
    try {
      await action();
      return true;
    } catch (err) {
      const errors = splitErrors(err, ["name"]);
      setNameError(errors.fields.name ?? "");
      setFormError(errors.form);
      return false;
    } finally {
      setBusy(false);
      refresh();
    }
  };
  const saveName = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    const value = name.current?.value ?? "";
    if (await run(() => call("tailscale.TailscaleService", "SetHostname", value))) editing.current = false;
  };

  let body;
  if (!status) {
    body = <p id="tailscale-loading">Loading Tailscale settings…</p>;
  } else {
    const [label, meaning] = TAILSCALE_STATES[status.state] ?? [status.state, ""];
    const where = status.dnsName || status.name;
    body = (
      <>
        <p className="tailscale-state">
          <span className={`pill tailscale-${status.state}`} id="tailscale-state">
            {label}
          </span>
          <span id="tailscale-meaning">
            {status.state === "Running" && where ? `On your tailnet as ${where}${status.ipv4 ? ` (${status.ipv4})` : ""}.` : meaning}
          </span>
          {status.standIn ? (
            <span className="hint" id="tailscale-stand-in">
              (local stand-in: reachable from this machine only)
            </span>
          ) : null}
        </p>
        {status.authURL ? (
          <p>
            <a id="tailscale-sign-in" href={status.authURL} target="_blank" rel="noopener noreferrer">
              Sign in to Tailscale
            </a>
          </p>
        ) : null}
        {status.primaryURL ? (
          <div className="tailscale-urls" id="tailscale-urls">
            <p className="hint">Open Tarnwick on your other devices at</p>
            <p>
              <a id="tailscale-primary-url" href={status.primaryURL} target="_blank" rel="noopener noreferrer">
                {status.primaryURL}
              </a>
              {status.fallbackURL && status.fallbackURL !== status.primaryURL ? (
                <>
                  {" or "}
                  <a id="tailscale-fallback-url" href={status.fallbackURL} target="_blank" rel="noopener noreferrer">
                    {status.fallbackURL}
                  </a>
                </>
              ) : null}
            </p>
          </div>
        ) : null}
        {status.endpointError ? (
          <p className="hint" id="tailscale-endpoint-note">
            {status.endpointError}
          </p>
        ) : null}
        {status.error ? (
          <p className="form-error" id="tailscale-error" role="alert">
            {status.error}
          </p>
        ) : null}
        {status.health ? (
          <p className="hint tailscale-health" id="tailscale-health">
            {status.health}
          </p>
        ) : null}
        {status.canAdminister ? (
          <>
            <form id="tailscale-name-form" className="tailscale-name" noValidate onSubmit={saveName}>
              <Field prefix="tailscale" name="name" label="Device name" error={nameError}>
                <input
                  id="tailscale-name"
                  ref={name}
                  type="text"
                  autoComplete="off"
                  spellcheck={false}
                  onInput={() => (editing.current = true)}
                />
              </Field>
              <button type="submit" id="tailscale-save-name" disabled={busy}>
                Save name
              </button>
            </form>
            <div className="actions">
              {status.enabled ? (
                <button type="button" id="tailscale-disconnect" disabled={busy} onClick={() => void run(() => call("tailscale.TailscaleService", "Disconnect"))}>
                  Disconnect
                </button>
              ) : (
                <button type="button" id="tailscale-connect" disabled={busy} onClick={() => void run(() => call("tailscale.TailscaleService", "Connect"))}>
                  Connect
                </button>
              )}
              {status.signedIn ? (
                <button type="button" id="tailscale-sign-out" disabled={busy} onClick={() => void run(() => call("tailscale.TailscaleService", "SignOut"))}>
                  Sign out of Tailscale
                </button>
              ) : null}
            </div>
          </>
        ) : (
          <p id="tailscale-remote">Manage Tailscale on the host computer, in the desktop app or at Tarnwick’s local address.</p>
        )}
      </>
    );
  }

  return (
    <section className="settings tailscale" id="tailscale-section" aria-labelledby="tailscale-heading">
      <h2 id="tailscale-heading">Tailscale</h2>
      {body}
      <p className="form-error" id="tailscale-form-error" role="alert">
        {formError}
      </p>
    </section>
  );
}

// The Remote access password: its state for everyone, changes only in the native window.
function PasswordSection() {
  const [changing, setChanging] = useState(false);
  const [busy, setBusy] = useState(false);
  const [password, setPassword] = useState("");
  const [fieldError, setFieldError] = useState("");
  const [formError, setFormError] = useState("");
  const [notice, setNotice] = useState("");
  const { status, refresh } = useFreshStatus(
    () => call("remoteaccess.RemoteAccessService", "GetStatus"),
    "remoteaccess:changed",
    (err) => setFormError(errorText(err)),
  );

  const run = async (action: () => Promise<unknown>, done: string) => {
    setBusy(true);
    setFieldError("");
    setFormError("");
    setNotice("");
    try {
      await action();
      setNotice(done);
      setPassword("");
      setChanging(false);
      refresh();
    } catch (err) {
      const errors = splitErrors(err, ["password"]);
      setFieldError(errors.fields.password ?? "");
      setFormError(errors.form);
    } finally {
      setBusy(false);
    }
  };

  const save = (e: Event) => {
    e.preventDefault();
    if (!password || busy) return;
    void run(
      () => call("remoteaccess.RemoteAccessService", "SetPassword", password),
      "Password saved. Remote browsers will need to sign in again.",
    );
  };

  let body;
  if (!status) {
    body = <p id="password-loading">Loading password settings…</p>;
  } else if (!status.canAdminister) {
    body = <p id="password-remote">Manage the password on the host computer, in the desktop app or at Tarnwick’s local address.</p>;
  } else if (!status.passwordSet || changing) {
    const help =
      "Use 15–128 characters. Spaces are allowed. A short sentence works well." +
      (status.passwordSet ? " Changing it signs out all remote browsers." : " Remote access stays locked until you save a password.");
    body = (
      <form id="password-form" noValidate onSubmit={save}>
        <Field prefix="password" name="password" label="New password" error={fieldError}>
          <input
            id="password-password"
            type="password"
            autoComplete="new-password"
            value={password}
            onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
          />
        </Field>
        <p className="help" id="password-help">
          {help}
        </p>
        <div className="actions">
          <button type="submit" id="password-save" disabled={!password || busy}>
            Save password
          </button>
          {status.passwordSet ? (
            <button
              type="button"
              id="password-cancel"
              onClick={() => {
                setChanging(false);
                setPassword("");
                setFieldError("");
                setFormError("");
              }}
            >
              Cancel
            </button>
          ) : null}
        </div>
      </form>
    );
  } else {
    body = (
      <>
        <p id="password-set">Password is set</p>
        <div className="actions">
          <button
            type="button"
            id="password-change"
            onClick={() => {
              setNotice("");
              setChanging(true);
            }}
          >
            Change password
          </button>
          <button
            type="button"
            id="password-sign-out-all"
            disabled={busy}
            onClick={() =>
              void run(
                () => call("remoteaccess.RemoteAccessService", "SignOutAllBrowserSessions"),
                "All remote browsers have been signed out.",
              )
            }
          >
            Sign out all browsers
          </button>
        </div>
      </>
    );
  }

  return (
    <section className="settings remote-access" id="password-section" aria-labelledby="password-heading">
      <h2 id="password-heading">Password</h2>
      {body}
      <p className="form-error" id="password-form-error" role="alert">
        {formError}
      </p>
      <p className="status" id="password-status" role="status">
        {notice}
      </p>
      {isNativeWindow() ? null : (
        // A remote browser ends its own session; the server answers with the login page.
        <form method="post" action="/logout" id="password-sign-out">
          <button type="submit">Sign out</button>
        </form>
      )}
    </section>
  );
}

// The fields that show their own errors; any other field's error stands above Save.
const FIELDS = ["app_name", "theme", "app_icon_color", "agent_timeout_seconds"];

export const settingsPage: Page = { id: "settings", title: "Settings", component: SettingsPage };
