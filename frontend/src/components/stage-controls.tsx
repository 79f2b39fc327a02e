// The model pipeline's controls, shared by an Agent's own pipeline and the Agent defaults: per
// stage the model and the reasoning effort, the permission mode of a CLI and the preload level.
// An empty choice takes what the level above gives; its label says what that is.

import { useRef, useState } from "preact/hooks";
import type { agents } from "../generated/api";
import { useCall } from "../page";
import { call } from "../runtime";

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

const UNAVAILABLE: Record<string, string> = { unauthenticated: "not signed in", checking: "checking", "not-installed": "not installed" };

export function modelLabel(models: agents.AvailableModel[], key: string): string {
  const m = models.find((x) => x.id === key);
  if (!m) return key;
  return `${m.label || m.modelId} · ${m.groupLabel}${m.available ? "" : ` (${UNAVAILABLE[m.unavailableReason ?? ""] ?? "unavailable"})`}`;
}

// The effort levels offered for a model: the catalog's, else what the stage lists; a stored
// level no longer offered stays choosable.
export function effortLevels(models: agents.AvailableModel[], key: string, fallback: string[], stored: string): string[] {
  const m = models.find((x) => x.id === key);
  const levels = [...(m && m.reasoningLevels.length ? m.reasoningLevels : fallback)];
  if (stored && !levels.includes(stored)) levels.push(stored);
  return levels;
}

export function modeLabel(control: agents.PermissionControl, value: string): string {
  return control.modes.find((m) => m.value === value)?.label ?? value;
}

// The empty choice: the pickers' own label, else the inherited model by its catalog label.
function inheritLabel(stage: agents.PipelineStage, models: agents.AvailableModel[]): string {
  if (stage.controls || !stage.autoModel) return stage.recommendedLabel || "Recommended";
  return `Recommended (${modelLabel(models, stage.autoModel)})`;
}

// The model choices of a stage: the allowed keys, the one in effect even when no longer offered.
function modelChoices(stage: agents.PipelineStage, chosen: string): string[] {
  const keys = [...(stage.allowedModels ?? [])];
  for (const k of [chosen, stage.model ?? ""]) if (k && !keys.includes(k)) keys.push(k);
  return keys;
}

// A knob form's selects are filled from what was loaded and read by name on save, so what the
// user chose is what is saved; only the model choices are bound (the effort levels follow
// them). `editing` is set by a change and cleared by the next load. `save` runs one save,
// busy meanwhile, and shows `savedText` or the error as `describe` words it.
export function useKnobForm() {
  const form = useRef<HTMLFormElement>(null);
  const editing = useRef(false);
  const [models, setModels] = useState<agents.AvailableModel[]>([]);
  const [picked, setPicked] = useState<Record<string, string>>({});
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  useCall(() => call("agents.AgentsService", "GetAvailableModels"), setModels, () => setModels([]));

  const select = (name: string) => form.current?.querySelector(`[name="${name}"]`) as HTMLSelectElement | null;
  const value = (name: string) => select(name)?.value ?? "";
  const set = (name: string, v: string) => {
    const el = select(name);
    if (el) el.value = v;
  };
  const pick = (role: string, key: string) => setPicked({ ...picked, [role]: key });
  const save = async (action: () => Promise<void>, savedText: string, describe: (err: unknown) => string) => {
    setStatus("");
    setError("");
    setBusy(true);
    try {
      await action();
      setStatus(savedText);
    } catch (err) {
      setError(describe(err));
    } finally {
      setBusy(false);
    }
  };
  return { form, editing, value, set, models, picked, setPicked, pick, status, error, setError, busy, save };
}

// The stage's model (bound, since the effort levels follow it).
export function ModelSelect(props: {
  id: string;
  stage: agents.PipelineStage;
  role: string;
  models: agents.AvailableModel[];
  chosen: string;
  onPick: (key: string) => void;
}) {
  const { stage, models, chosen } = props;
  return (
    <label>
      Model
      <select
        name={`model-${props.role}`}
        id={props.id}
        disabled={!stage.editable}
        value={chosen}
        onChange={(e) => props.onPick((e.currentTarget as HTMLSelectElement).value)}
      >
        <option value="">{inheritLabel(stage, models)}</option>
        {modelChoices(stage, chosen).map((k) => (
          <option value={k}>{modelLabel(models, k)}</option>
        ))}
      </select>
    </label>
  );
}

export function EffortSelect(props: { id: string; role: string; disabled: boolean; emptyLabel: string; levels: string[] }) {
  return (
    <label>
      Reasoning effort
      <select name={`effort-${props.role}`} id={props.id} disabled={props.disabled}>
        <option value="">{props.emptyLabel}</option>
        {props.levels.map((l) => (
          <option value={l}>{l}</option>
        ))}
      </select>
    </label>
  );
}

export function PermissionSelect(props: { id: string; control: agents.PermissionControl; emptyLabel: string; className?: string }) {
  const { control } = props;
  return (
    <label className={props.className}>
      Permissions ({cliName(control.invoker)})
      <select name={`permission-${control.invoker}`} id={props.id}>
        <option value="">{props.emptyLabel}</option>
        {control.modes.map((m) => (
          <option value={m.value} title={m.description}>
            {m.label}
          </option>
        ))}
      </select>
    </label>
  );
}

export function PreloadSelect(props: { id: string; emptyLabel: string }) {
  return (
    <label className="agents-preload">
      Preload
      <select name="preload" id={props.id}>
        <option value="">{props.emptyLabel}</option>
        {PRELOAD_LEVELS.map(([v, l]) => (
          <option value={v}>{l}</option>
        ))}
      </select>
    </label>
  );
}

// The unavailable stage's reason, when it has one.
export function StageUnavailable(props: { id: string; stage: agents.PipelineStage }) {
  if (!props.stage.unavailableReason) return null;
  return (
    <p className="form-error" id={props.id}>
      {props.stage.unavailableReason}
    </p>
  );
}
