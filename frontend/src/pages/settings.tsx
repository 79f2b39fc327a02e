// The Settings page: reads the settings view, edits the fields a user changes here, and saves
// the whole record back; errors are shown at the field they name, the rest above Save.

import { useEffect, useRef, useState } from "preact/hooks";
import type { remoteaccess, settings } from "../generated/api";
import { useCall, useEvent, type Page } from "../page";
import { AIToolsSection } from "../components/ai-tools";
import { Field, splitErrors } from "../components/forms";
import { AgentDefaultsSection } from "./agents/defaults";
import { call, errorText, isNativeWindow } from "../runtime";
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

  return (
    <>
      <form className="settings" id="settings-form" noValidate onSubmit={save}>
        <h1>Settings</h1>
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
      <PasswordSection />
      <AgentDefaultsSection toRequest={updateRequest} view={shown} />
      <AIToolsSection />
      <StorageSection />
      <VoiceSection />
    </>
  );
}

// The Remote access password: its state for everyone, changes only in the native window. The
// status is asked again on every change, reconnect and return to the window; an answer older
// than the newest question is dropped.
function PasswordSection() {
  const [status, setStatus] = useState<remoteaccess.AuthenticationStatus | null>(null);
  const [changing, setChanging] = useState(false);
  const [busy, setBusy] = useState(false);
  const [password, setPassword] = useState("");
  const [fieldError, setFieldError] = useState("");
  const [formError, setFormError] = useState("");
  const [notice, setNotice] = useState("");
  const asked = useRef(0);

  const refresh = () => {
    const ticket = ++asked.current;
    call("remoteaccess.RemoteAccessService", "GetStatus").then(
      (s) => ticket === asked.current && setStatus(s),
      (err) => ticket === asked.current && setFormError(errorText(err)),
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
  useEvent("remoteaccess:changed", refresh);
  useEvent("host:events-connected", refresh);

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
