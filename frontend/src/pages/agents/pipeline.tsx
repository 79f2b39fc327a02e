// An Agent's model pipeline: per stage the model, the reasoning effort and, on the reply stage,
// the permission mode of its CLI, plus the preload level. An empty choice inherits the
// settings; saving writes the Agent's knobs as a whole and shows what is now in effect.

import { useLayoutEffect, useRef, useState } from "preact/hooks";
import type { agents } from "../../generated/api";
import { useCall, useEvent } from "../../page";
import { call, errorText } from "../../runtime";

export const PRELOAD_LEVELS = [
  ["none", "None"],
  ["minimal", "Minimal"],
  ["light", "Light"],
  ["balanced", "Balanced"],
  ["rich", "Rich"],
  ["max", "Max"],
] as const;

const CLI_NAMES: Record<string, string> = { claude: "Claude", codex: "Codex", pi: "Pi" };
export const cliName = (cli: string) => CLI_NAMES[cli] ?? cli;

export function modelLabel(models: agents.AvailableModel[], key: string): string {
  const m = models.find((x) => x.id === key);
  if (!m) return key;
  return `${m.label || m.modelId} · ${m.groupLabel}${m.available ? "" : ` (${UNAVAILABLE[m.unavailableReason ?? ""] ?? "unavailable"})`}`;
}
const UNAVAILABLE: Record<string, string> = { unauthenticated: "not signed in", checking: "checking", "not-installed": "not installed" };

// The effort levels offered for a model: the catalog's, else what the stage lists.
export function levelsFor(models: agents.AvailableModel[], key: string, fallback: string[]): string[] {
  const m = models.find((x) => x.id === key);
  return [...(m && m.reasoningLevels.length ? m.reasoningLevels : fallback)];
}

function modeLabel(control: agents.PermissionControl, value: string): string {
  return control.modes.find((m) => m.value === value)?.label ?? value;
}

// The empty choice: the pickers' own label, else the inherited model by its catalog label.
export function inheritLabel(stage: agents.PipelineStage, models: agents.AvailableModel[]): string {
  if (stage.controls || !stage.autoModel) return stage.recommendedLabel || "Recommended";
  return `Recommended (${modelLabel(models, stage.autoModel)})`;
}

// The model choices of a stage: the allowed keys, the one in effect even when no longer offered.
export function modelChoices(stage: agents.PipelineStage, chosen: string): string[] {
  const keys = [...(stage.allowedModels ?? [])];
  for (const k of [chosen, stage.model ?? ""]) if (k && !keys.includes(k)) keys.push(k);
  return keys;
}

export function PipelineEditor(props: { profileId: string; agentId: string }) {
  const { profileId, agentId } = props;
  const [pipeline, setPipeline] = useState<agents.Pipeline | null>(null);
  const [knobs, setKnobs] = useState<agents.AgentKnobsWire | null>(null);
  const [models, setModels] = useState<agents.AvailableModel[]>([]);
  const [picked, setPicked] = useState<Record<string, string>>({});
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const form = useRef<HTMLFormElement>(null);
  const editing = useRef(false);

  const load = async () => {
    const [p, k] = await Promise.all([
      call("agents.AgentsService", "GetPipeline", { profileId, agentId }),
      call("agents.AgentsService", "GetAgentKnobs", { profileId, agentId }),
    ]);
    return { p, k };
  };
  const apply = ({ p, k }: { p: agents.Pipeline; k: agents.AgentKnobsWire }) => {
    setPipeline(p);
    setKnobs(k);
    const custom = k.pipelineMode === "custom";
    const next: Record<string, string> = {};
    for (const s of p.stages) if (s.role) next[s.role] = custom ? (k.models[s.role] ?? "") : "";
    setPicked(next);
    editing.current = false;
  };
  useCall(load, apply, (err) => setError(errorText(err)));
  // The selects are filled from what was loaded, then left to the user until the next load.
  useLayoutEffect(() => {
    const f = form.current;
    if (!f || !pipeline || !knobs) return;
    const set = (name: string, v: string) => {
      const el = f.querySelector(`[name="${name}"]`) as HTMLSelectElement | null;
      if (el) el.value = v;
    };
    const custom = knobs.pipelineMode === "custom";
    for (const s of pipeline.stages) {
      if (!s.role) continue;
      if (s.reasoningEditable) set(`effort-${s.role}`, custom ? (knobs.reasoningEfforts[s.role] ?? "") : "");
      if (s.permission) set(`permission-${s.permission.invoker}`, s.permission.value);
    }
    set("preload", knobs.preloadMode === "custom" ? knobs.preloadLevel : "");
  }, [pipeline, knobs]);
  useCall(() => call("agents.AgentsService", "GetAvailableModels"), setModels, () => setModels([]));
  // Knobs changed elsewhere: an untouched form shows them.
  useEvent("agents:knobs-changed", (ev) => {
    if (ev.agentId !== agentId || editing.current) return;
    load().then(apply, (err) => setError(errorText(err)));
  });

  const value = (name: string) => (form.current?.querySelector(`[name="${name}"]`) as HTMLSelectElement | null)?.value ?? "";
  const save = async (e: Event) => {
    e.preventDefault();
    if (!pipeline || !knobs) return;
    setStatus("");
    setError("");
    setBusy(true);
    const next: agents.AgentKnobsWire = {
      ...knobs,
      models: { ...knobs.models },
      reasoningEfforts: { ...knobs.reasoningEfforts },
      permissionModes: { ...knobs.permissionModes },
    };
    for (const s of pipeline.stages) {
      if (!s.role || s.skipped) continue;
      const model = value(`model-${s.role}`);
      if (model) next.models[s.role] = model;
      else delete next.models[s.role];
      if (s.reasoningEditable) {
        const effort = value(`effort-${s.role}`);
        if (effort) next.reasoningEfforts[s.role] = effort;
        else delete next.reasoningEfforts[s.role];
      }
      if (s.permission) {
        const mode = value(`permission-${s.permission.invoker}`);
        if (mode) next.permissionModes[s.permission.invoker] = mode;
        else delete next.permissionModes[s.permission.invoker];
      }
    }
    // The Agent's own models and efforts count only in custom mode; without any it follows the settings.
    const own = Object.keys(next.models).length > 0 || Object.values(next.reasoningEfforts).some((v) => v) || !!next.reasoningEffort;
    next.pipelineMode = own ? "custom" : "default";
    const level = value("preload");
    next.preloadLevel = level;
    next.preloadMode = level ? "custom" : "default";
    try {
      await call("agents.AgentsService", "SetAgentKnobs", { profileId, agentId, knobs: next });
      apply(await load());
      setStatus("Saved.");
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  if (!pipeline || !knobs) {
    return (
      <section className="agents-pipeline" id="agent-pipeline">
        <h2>Models</h2>
        <p className="form-error" id="agent-pipeline-error" role="alert">
          {error}
        </p>
      </section>
    );
  }
  return (
    <form className="agents-pipeline" id="agent-pipeline" ref={form} noValidate onSubmit={save} onChange={() => (editing.current = true)}>
      <h2>Models</h2>
      {pipeline.stages.map((s) => {
        const role = s.role ?? "";
        const chosen = picked[role] ?? "";
        const effective = chosen || s.autoModel || s.model || "";
        const stored = knobs.pipelineMode === "custom" ? (knobs.reasoningEfforts[role] ?? "") : "";
        const levels = levelsFor(models, effective, s.reasoningLevels ?? []);
        if (stored && !levels.includes(stored)) levels.push(stored);
        return (
          <fieldset className={`agents-stage${s.skipped ? " skipped" : ""}`} id={`agent-stage-${role}`} data-role={role}>
            <legend>{s.name}</legend>
            <p className="hint">{s.description}</p>
            {s.skipped ? (
              <p className="hint">This stage does not run for this Agent.</p>
            ) : (
              <>
                <label>
                  Model
                  <select
                    name={`model-${role}`}
                    id={`agent-model-${role}`}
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
                  <select name={`effort-${role}`} id={`agent-effort-${role}`} disabled={!s.reasoningEditable}>
                    <option value="">
                      {s.reasoningSource === "fixed" ? `Fixed${s.reasoningEffort ? ` (${s.reasoningEffort})` : ""}` : `Inherited${s.autoReasoningEffort ? ` (${s.autoReasoningEffort})` : ""}`}
                    </option>
                    {levels.map((l) => (
                      <option value={l}>{l}</option>
                    ))}
                  </select>
                </label>
                {s.permission && (
                  <label>
                    Permissions ({cliName(s.permission.invoker)})
                    <select name={`permission-${s.permission.invoker}`} id={`agent-permission-${s.permission.invoker}`}>
                      <option value="">Inherited ({modeLabel(s.permission, s.permission.inheritedValue)})</option>
                      {s.permission.modes.map((m) => (
                        <option value={m.value} title={m.description}>
                          {m.label}
                        </option>
                      ))}
                    </select>
                  </label>
                )}
                <p className="agents-stage-effective" id={`agent-stage-${role}-effective`}>
                  In effect: {s.model ? modelLabel(models, s.model) : "none"}
                  {s.reasoningEffort ? `, ${s.reasoningEffort}` : ""}
                  {s.modelSource ? ` · from ${s.modelSource}` : ""}
                </p>
                {s.unavailableReason && (
                  <p className="form-error" id={`agent-stage-${role}-unavailable`}>
                    {s.unavailableReason}
                  </p>
                )}
              </>
            )}
          </fieldset>
        );
      })}
      <label className="agents-preload">
        Preload
        <select name="preload" id="agent-preload">
          <option value="">{pipeline.recommendedPreloadLabel}</option>
          {PRELOAD_LEVELS.map(([v, l]) => (
            <option value={v}>{l}</option>
          ))}
        </select>
      </label>
      <p className="form-error" id="agent-pipeline-error" role="alert">
        {error}
      </p>
      <div className="actions">
        <button type="submit" id="agent-pipeline-save" disabled={busy}>
          Save models
        </button>
        <p className="status" id="agent-pipeline-status" role="status">
          {status}
        </p>
      </div>
    </form>
  );
}
