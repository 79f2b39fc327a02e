// The Agent defaults of the Settings page: per stage the model and reasoning effort every Agent
// inherits, the permission mode per CLI and the preload level. An empty choice takes the
// recommendation. Saving writes the settings record with only its Agent defaults changed.

import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { agents, settings } from "../../generated/api";
import { useCall } from "../../page";
import { call, errorText, formErrors } from "../../runtime";
import { PRELOAD_LEVELS, cliName, inheritLabel, levelsFor, modelChoices, modelLabel } from "./pipeline";

type Role = "agent" | "assistant" | "entity";
const ROLES: Role[] = ["agent", "entity", "assistant"];

function stageOf(d: settings.AgentDefaults | null | undefined, role: Role): settings.StageDefaults {
  return d?.pipeline?.[role] ?? { model: "", reasoning_effort: "" };
}

// `view` is the settings record the page last read (its own load, a save, another window's
// change); an untouched section follows it.
export function AgentDefaultsSection(props: {
  toRequest: (view: settings.SettingsView) => settings.UpdateSettingsRequest;
  view: settings.SettingsView | null;
}) {
  const [config, setConfig] = useState<agents.DefaultConfiguration | null>(null);
  const [defaults, setDefaults] = useState<settings.AgentDefaults | null>(null);
  const [models, setModels] = useState<agents.AvailableModel[]>([]);
  const [picked, setPicked] = useState<Record<string, string>>({});
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const form = useRef<HTMLFormElement>(null);
  const editing = useRef(false);

  const load = async () => {
    const [c, s] = await Promise.all([call("agents.AgentsService", "GetAgentDefaultsConfiguration"), call("settings.SettingsService", "GetSettings")]);
    return { c, d: s.agent_defaults };
  };
  const apply = ({ c, d }: { c: agents.DefaultConfiguration; d: settings.AgentDefaults }) => {
    setConfig(c);
    setDefaults(d);
    const next: Record<string, string> = {};
    for (const r of ROLES) next[r] = stageOf(d, r).model;
    setPicked(next);
    editing.current = false;
  };
  useCall(load, apply, (err) => setError(errorText(err)));
  useCall(() => call("agents.AgentsService", "GetAvailableModels"), setModels, () => setModels([]));
  const firstView = useRef(true);
  useEffect(() => {
    if (!props.view) return;
    if (firstView.current) {
      firstView.current = false;
      return;
    }
    if (!editing.current && !busy) load().then(apply, () => {});
  }, [props.view]);
  useLayoutEffect(() => {
    const f = form.current;
    if (!f || !config) return;
    const set = (name: string, v: string) => {
      const el = f.querySelector(`[name="${name}"]`) as HTMLSelectElement | null;
      if (el) el.value = v;
    };
    for (const r of ROLES) set(`effort-${r}`, stageOf(defaults, r).reasoning_effort);
    for (const p of config.permissions) set(`permission-${p.invoker}`, p.value);
    set("preload", defaults?.preload_level ?? "");
  }, [config, defaults]);

  const value = (name: string) => (form.current?.querySelector(`[name="${name}"]`) as HTMLSelectElement | null)?.value ?? "";
  const save = async (e: Event) => {
    e.preventDefault();
    if (!config) return;
    setStatus("");
    setError("");
    setBusy(true);
    try {
      // The whole record as it is now, so that nothing another window saved is lost.
      const view = await call("settings.SettingsService", "GetSettings");
      const req = props.toRequest(view);
      const d: settings.AgentDefaults = JSON.parse(JSON.stringify(view.agent_defaults ?? { preload_level: "", pipeline: {} }));
      d.pipeline = d.pipeline ?? ({} as settings.PipelineDefaults);
      for (const s of config.stages) {
        const role = s.role as Role | undefined;
        if (!role || !ROLES.includes(role)) continue;
        const stage = { ...stageOf(d, role) };
        if (s.editable) stage.model = value(`model-${role}`);
        if (s.reasoningEditable) stage.reasoning_effort = value(`effort-${role}`);
        d.pipeline[role] = stage;
      }
      const modes: Record<string, string> = { ...(d.permission_modes ?? {}) };
      for (const p of config.permissions) {
        const v = value(`permission-${p.invoker}`);
        if (v) modes[p.invoker] = v;
        else delete modes[p.invoker];
      }
      d.permission_modes = modes;
      d.preload_level = value("preload");
      req.agent_defaults = d;
      await call("settings.SettingsService", "UpdateSettings", req);
      apply(await load());
      setStatus("Agent defaults saved.");
    } catch (err) {
      setError(formErrors(err).map((fe) => fe.message).join(" "));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="agents-defaults" id="agent-defaults" ref={form} noValidate onSubmit={save} onChange={() => (editing.current = true)}>
      <h2>Agent defaults</h2>
      <p className="hint">What every Agent uses unless it sets its own.</p>
      {config?.stages.map((s) => {
        const role = (s.role ?? "") as Role;
        const chosen = picked[role] ?? "";
        const levels = levelsFor(models, chosen || s.autoModel || s.model || "", s.reasoningLevels ?? []);
        const stored = stageOf(defaults, role).reasoning_effort;
        if (stored && !levels.includes(stored)) levels.push(stored);
        return (
          <fieldset className={`agents-stage${s.skipped ? " skipped" : ""}`} id={`agent-defaults-stage-${role}`} data-role={role}>
            <legend>{s.name}</legend>
            <p className="hint">{s.description}</p>
            <label>
              Model
              <select
                name={`model-${role}`}
                id={`agent-defaults-model-${role}`}
                disabled={!s.editable}
                value={chosen}
                onChange={(e) => setPicked({ ...picked, [role]: (e.currentTarget as HTMLSelectElement).value })}
              >
                <option value="">{inheritLabel(s, models)}</option>
                {modelChoices(s, chosen).map((k) => (
                  <option value={k}>{modelLabel(models, k)}</option>
                ))}
              </select>
            </label>
            <label>
              Reasoning effort
              <select name={`effort-${role}`} id={`agent-defaults-effort-${role}`} disabled={!s.reasoningEditable}>
                <option value="">
                  {s.reasoningSource === "fixed" ? "Fixed" : `Recommended${s.autoReasoningEffort ? ` (${s.autoReasoningEffort})` : ""}`}
                </option>
                {levels.map((l) => (
                  <option value={l}>{l}</option>
                ))}
              </select>
            </label>
            {s.unavailableReason && (
              <p className="form-error" id={`agent-defaults-stage-${role}-unavailable`}>
                {s.unavailableReason}
              </p>
            )}
          </fieldset>
        );
      })}
      {config?.permissions.map((p) => (
        <label className="agents-preload">
          Permissions ({cliName(p.invoker)})
          <select name={`permission-${p.invoker}`} id={`agent-defaults-permission-${p.invoker}`}>
            <option value="">Recommended ({p.modes.find((m) => m.value === p.inheritedValue)?.label ?? p.inheritedValue})</option>
            {p.modes.map((m) => (
              <option value={m.value} title={m.description}>
                {m.label}
              </option>
            ))}
          </select>
        </label>
      ))}
      {config && (
        <label className="agents-preload">
          Preload
          <select name="preload" id="agent-defaults-preload">
            <option value="">{config.recommendedPreloadLabel}</option>
            {PRELOAD_LEVELS.map(([v, l]) => (
              <option value={v}>{l}</option>
            ))}
          </select>
        </label>
      )}
      <p className="form-error" id="agent-defaults-error" role="alert">
        {error}
      </p>
      <div className="actions">
        <button type="submit" id="agent-defaults-save" disabled={busy || !config}>
          Save Agent defaults
        </button>
        <p className="status" id="agent-defaults-status" role="status">
          {status}
        </p>
      </div>
    </form>
  );
}
