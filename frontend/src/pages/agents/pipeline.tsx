// An Agent's model pipeline: per stage the model, the reasoning effort and, on the reply stage,
// the permission mode of its CLI, plus the preload level. An empty choice inherits the
// settings; saving writes the Agent's knobs as a whole and shows what is now in effect.

import { useLayoutEffect, useState } from "preact/hooks";
import {
  EffortSelect,
  ModelSelect,
  PermissionSelect,
  PreloadSelect,
  StageUnavailable,
  effortLevels,
  modeLabel,
  modelLabel,
  useKnobForm,
} from "../../components/stage-controls";
import type { agents } from "../../generated/api";
import { useCall, useEvent } from "../../page";
import { call, errorText } from "../../runtime";

export function PipelineEditor(props: { profileId: string; agentId: string }) {
  const { profileId, agentId } = props;
  const [pipeline, setPipeline] = useState<agents.Pipeline | null>(null);
  const [knobs, setKnobs] = useState<agents.AgentKnobsWire | null>(null);
  const knob = useKnobForm();
  const { form, editing, value, set, models, picked, error } = knob;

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
    knob.setPicked(next);
    editing.current = false;
  };
  useCall(load, apply, (err) => knob.setError(errorText(err)));
  // The selects are filled from what was loaded, then left to the user until the next load.
  useLayoutEffect(() => {
    if (!form.current || !pipeline || !knobs) return;
    const custom = knobs.pipelineMode === "custom";
    for (const s of pipeline.stages) {
      if (!s.role) continue;
      if (s.reasoningEditable) set(`effort-${s.role}`, custom ? (knobs.reasoningEfforts[s.role] ?? "") : "");
      if (s.permission) set(`permission-${s.permission.invoker}`, s.permission.value);
    }
    set("preload", knobs.preloadMode === "custom" ? knobs.preloadLevel : "");
  }, [pipeline, knobs]);
  // Knobs changed elsewhere: an untouched form shows them.
  useEvent("agents:knobs-changed", (ev) => {
    if (ev.agentId !== agentId || editing.current) return;
    load().then(apply, (err) => knob.setError(errorText(err)));
  });

  const save = (e: Event) => {
    e.preventDefault();
    if (!pipeline || !knobs) return;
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
    void knob.save(
      async () => {
        await call("agents.AgentsService", "SetAgentKnobs", { profileId, agentId, knobs: next });
        apply(await load());
      },
      "Saved.",
      errorText,
    );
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
        const levels = effortLevels(models, effective, s.reasoningLevels ?? [], stored);
        return (
          <fieldset className={`agents-stage${s.skipped ? " skipped" : ""}`} id={`agent-stage-${role}`} data-role={role}>
            <legend>{s.name}</legend>
            <p className="hint">{s.description}</p>
            {s.skipped ? (
              <p className="hint">This stage does not run for this Agent.</p>
            ) : (
              <>
                <ModelSelect
                  id={`agent-model-${role}`}
                  stage={s}
                  role={role}
                  models={models}
                  chosen={chosen}
                  onPick={(k) => knob.pick(role, k)}
                />
                <EffortSelect
                  id={`agent-effort-${role}`}
                  role={role}
                  disabled={!s.reasoningEditable}
                  emptyLabel={
                    s.reasoningSource === "fixed"
                      ? `Fixed${s.reasoningEffort ? ` (${s.reasoningEffort})` : ""}`
                      : `Inherited${s.autoReasoningEffort ? ` (${s.autoReasoningEffort})` : ""}`
                  }
                  levels={levels}
                />
                {s.permission && (
                  <PermissionSelect
                    id={`agent-permission-${s.permission.invoker}`}
                    control={s.permission}
                    emptyLabel={`Inherited (${modeLabel(s.permission, s.permission.inheritedValue)})`}
                  />
                )}
                <p className="agents-stage-effective" id={`agent-stage-${role}-effective`}>
                  In effect: {s.model ? modelLabel(models, s.model) : "none"}
                  {s.reasoningEffort ? `, ${s.reasoningEffort}` : ""}
                  {s.modelSource ? ` · from ${s.modelSource}` : ""}
                </p>
                <StageUnavailable id={`agent-stage-${role}-unavailable`} stage={s} />
              </>
            )}
          </fieldset>
        );
      })}
      <PreloadSelect id="agent-preload" emptyLabel={pipeline.recommendedPreloadLabel} />
      <p className="form-error" id="agent-pipeline-error" role="alert">
        {error}
      </p>
      <div className="actions">
        <button type="submit" id="agent-pipeline-save" disabled={knob.busy}>
          Save models
        </button>
        <p className="status" id="agent-pipeline-status" role="status">
          {knob.status}
        </p>
      </div>
    </form>
  );
}
