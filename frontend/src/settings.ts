// The Settings page: reads the settings view, edits the fields a user changes here, and saves
// the whole record back; errors are shown at the field they name, the rest above Save.

import { call, formErrors, on, services } from "./runtime";
import { h } from "./dom";
import { zoomControl } from "./zoom";

export interface SettingsView {
  app_name: string;
  app_icon_color: string;
  experimental_pi: boolean;
  claude_ai_connectors_enabled: boolean;
  agent_defaults: unknown;
  debug_mode: boolean;
  agent_timeout_seconds: number;
  user_avatar: string;
  user_avatar_problem: string;
  theme: string;
  activity_detail: string;
  user_message_color: string;
  week_starts_on: string;
  dashboard_usage_all_profiles: boolean;
}

const COLORS = ["blue", "pink", "black", "green", "orange", "purple", "yellow"];
const THEMES = [
  ["system", "System"],
  ["light", "Light"],
  ["dark", "Dark"],
];

// Everything UpdateSettings takes, copied from the view so that no field is lost.
function updateRequest(view: SettingsView): Record<string, unknown> {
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

function field(name: string, label: string, input: HTMLElement): HTMLElement {
  return h(
    "div",
    { className: "field", "data-field": name },
    h("label", { htmlFor: `settings-${name}` }, label),
    input,
    h("p", { className: "form-error", id: `settings-${name}-error`, role: "alert" }),
  );
}

export function settingsPage(onSaved: (view: SettingsView) => void): HTMLElement {
  const status = h("p", { className: "status", id: "settings-status", role: "status" });
  const formError = h("p", { className: "form-error", id: "settings-form-error", role: "alert" });
  const appName = h("input", { id: "settings-app_name", type: "text", autocomplete: "off" });
  const theme = h("select", { id: "settings-theme" }, ...THEMES.map(([v, l]) => h("option", { value: v }, l)));
  const color = h("select", { id: "settings-app_icon_color" }, ...COLORS.map((c) => h("option", { value: c }, c)));
  const timeout = h("input", { id: "settings-agent_timeout_seconds", type: "number", min: "0", step: "1" });
  const agentModel = h("input", { id: "settings-agent_model", type: "text", autocomplete: "off", placeholder: "Default" });
  const save = h("button", { type: "submit", id: "settings-save" }, "Save");
  let view: SettingsView | null = null;

  const fill = (v: SettingsView) => {
    view = v;
    appName.value = v.app_name;
    theme.value = v.theme;
    color.value = v.app_icon_color;
    timeout.value = String(v.agent_timeout_seconds ?? 0);
    agentModel.value = agentModelOf(v.agent_defaults);
  };
  const clearErrors = () => {
    formError.textContent = "";
    for (const el of form.querySelectorAll<HTMLElement>(".field .form-error")) el.textContent = "";
    for (const el of form.querySelectorAll<HTMLElement>(".field")) el.classList.remove("invalid");
  };

  const form = h(
    "form",
    {
      className: "settings",
      id: "settings-form",
      noValidate: true,
      onSubmit: async (e: Event) => {
        e.preventDefault();
        if (!view) return;
        clearErrors();
        status.textContent = "";
        const next = updateRequest(view);
        next.app_name = appName.value;
        next.theme = theme.value;
        next.app_icon_color = color.value;
        next.agent_timeout_seconds = Math.trunc(Number(timeout.value) || 0);
        next.agent_defaults = withAgentModel(view.agent_defaults, agentModel.value.trim());
        save.disabled = true;
        try {
          await call(`${services.settings}.UpdateSettings`, next);
          const saved = await call<SettingsView>(`${services.settings}.GetSettings`);
          fill(saved);
          onSaved(saved);
          status.textContent = "Settings saved.";
        } catch (err) {
          for (const fe of formErrors(err)) {
            const holder = fe.field ? form.querySelector<HTMLElement>(`.field[data-field="${CSS.escape(fe.field)}"]`) : null;
            if (holder) {
              holder.classList.add("invalid");
              holder.querySelector<HTMLElement>(".form-error")!.textContent = fe.message;
            } else {
              formError.textContent = formError.textContent ? `${formError.textContent} ${fe.message}` : fe.message;
            }
          }
        } finally {
          save.disabled = false;
        }
      },
    },
    h("h1", {}, "Settings"),
    field("app_name", "Name of this install", appName),
    field("theme", "Theme", theme),
    field("app_icon_color", "Icon colour", color),
    field("agent_timeout_seconds", "Agent time-out (seconds)", timeout),
    field("agent_model", "Default model for Agents", agentModel),
    h("div", { className: "field" }, h("label", {}, "Zoom"), zoomControl()),
    formError,
    h("div", { className: "actions" }, save, status),
  );

  call<SettingsView>(`${services.settings}.GetSettings`)
    .then(fill)
    .catch((err) => {
      formError.textContent = err instanceof Error ? err.message : String(err);
    });
  // Another window or browser changed them: show what was saved.
  on<SettingsView>("settings:changed", (v) => {
    if (v && !save.disabled) fill(v);
  });
  return form;
}

function agentModelOf(defaults: unknown): string {
  const d = defaults as { pipeline?: { agent?: { model?: string } } } | null;
  return d?.pipeline?.agent?.model ?? "";
}

function withAgentModel(defaults: unknown, model: string): unknown {
  const d = JSON.parse(JSON.stringify(defaults ?? {})) as Record<string, any>;
  d.pipeline = d.pipeline ?? {};
  d.pipeline.agent = d.pipeline.agent ?? {};
  d.pipeline.agent.model = model;
  return d;
}
