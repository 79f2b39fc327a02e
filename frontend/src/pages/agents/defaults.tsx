// The Agent defaults of the Settings page: per stage the model and reasoning effort every Agent
// inherits, the permission mode per CLI and the preload level. An empty choice takes the
// recommendation. Saving writes the settings record with only its Agent defaults changed.

import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import {
  EffortSelect,
  ModelSelect,
  PermissionSelect,
  PreloadSelect,
  StageUnavailable,
  effortLevels,
  modeLabel,
  useKnobForm,
} from "../../components/stage-controls";
import type { agents, settings } from "../../generated/api";
import { useCall } from "../../page";
import { call, errorText, formErrors } from "../../runtime";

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
  const knob = useKnobForm();
  const { form, editing, value, set, models, picked } = knob;

  const load = async () => {
    const [c, s] = await Promise.all([call("agents.AgentsService", "GetAgentDefaultsConfiguration"), call("settings.SettingsService", "GetSettings")]);
    return { c, d: s.agent_defaults };
  };
  const apply = ({ c, d }: { c: agents.DefaultConfiguration; d: settings.AgentDefaults }) => {
    setConfig(c);
    setDefaults(d);
    const next: Record<string, string> = {};
    for (const r of ROLES) next[r] = stageOf(d, r).model;
    knob.setPicked(next);
    editing.current = false;
  };
  useCall(load, apply, (err) => knob.setError(errorText(err)));
  // The permission choices of the CLIs that are on (one already chosen stays, so it can be
  // undone); unknown while the setup service has not answered, then all are offered.
  const [enabledClis, setEnabledClis] = useState<string[] | null>(null);
  useCall(
    () => call("providers.SetupService", "LastVersions"),
    (list) => setEnabledClis((list ?? []).filter((v) => v.enabled).map((v) => v.cli)),
    () => setEnabledClis(null),
  );
  const offered = (p: agents.PermissionControl) => enabledClis === null || enabledClis.includes(p.invoker) || !!p.value;
  const firstView = useRef(true);
  useEffect(() => {
    if (!props.view) return;
    if (firstView.current) {
      firstView.current = false;
      return;
    }
    if (!editing.current && !knob.busy) load().then(apply, () => {});
  }, [props.view]);
  useLayoutEffect(() => {
    if (!form.current || !config) return;
    for (const r of ROLES) set(`effort-${r}`, stageOf(defaults, r).reasoning_effort);
    for (const p of config.permissions) set(`permission-${p.invoker}`, p.value);
    set("preload", defaults?.preload_level ?? "");
  }, [config, defaults]);

  const save = (e: Event) => {
    e.preventDefault();
    if (!config) return;
    void knob.save(
      async () => {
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
      },
      "Agent defaults saved.",
      (err) => formErrors(err).map((fe) => fe.message).join(" "),
    );
  };

  return (
    <form className="agents-defaults" id="agent-defaults" ref={form} noValidate onSubmit={save} onChange={() => (editing.current = true)}>
      <h2>Agent defaults</h2>
      <p className="hint">What every Agent uses unless it sets its own.</p>
      {config?.stages.map((s) => {
        const role = (s.role ?? "") as Role;
        const chosen = picked[role] ?? "";
        const levels = effortLevels(models, chosen || s.autoModel || s.model || "", s.reasoningLevels ?? [], stageOf(defaults, role).reasoning_effort);
        return (
          <fieldset className={`agents-stage${s.skipped ? " skipped" : ""}`} id={`agent-defaults-stage-${role}`} data-role={role}>
            <legend>{s.name}</legend>
            <p className="hint">{s.description}</p>
            <ModelSelect
              id={`agent-defaults-model-${role}`}
              stage={s}
              role={role}
              models={models}
              chosen={chosen}
              onPick={(k) => knob.pick(role, k)}
            />
            <EffortSelect
              id={`agent-defaults-effort-${role}`}
              role={role}
              disabled={!s.reasoningEditable}
              emptyLabel={s.reasoningSource === "fixed" ? "Fixed" : `Recommended${s.autoReasoningEffort ? ` (${s.autoReasoningEffort})` : ""}`}
              levels={levels}
            />
            <StageUnavailable id={`agent-defaults-stage-${role}-unavailable`} stage={s} />
          </fieldset>
        );
      })}
      {config?.permissions.filter(offered).map((p) => (
        <PermissionSelect
          id={`agent-defaults-permission-${p.invoker}`}
          control={p}
          emptyLabel={`Recommended (${modeLabel(p, p.inheritedValue)})`}
          className="agents-preload"
        />
      ))}
      {config && <PreloadSelect id="agent-defaults-preload" emptyLabel={config.recommendedPreloadLabel} />}
      <p className="form-error" id="agent-defaults-error" role="alert">
        {knob.error}
      </p>
      <div className="actions">
        <button type="submit" id="agent-defaults-save" disabled={knob.busy || !config}>
          Save Agent defaults
        </button>
        <p className="status" id="agent-defaults-status" role="status">
          {knob.status}
        </p>
      </div>
    </form>
  );
}
