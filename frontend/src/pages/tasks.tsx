// The Tasks page of this window's Profile: the directory of Task Groups and Tasks (dragged onto
// the parents the directory allows), each Task's health and why it cannot run, the Task form
// (Agent, prompt, preload, input sources, output folder, permission modes, schedule with its
// live preview), Start now and Cancel, bulk Agent change and bulk delete with their impact,
// a request to Halvor to propose a Task, and the run history in pages of 50 with its filters
// and each run's view. "Open folder" is the window's. On "tasks:changed" the page asks again,
// with at most one query in flight and one waiting.

import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { agents, tasks } from "../generated/api";
import { AddInputSources, FileBrowser } from "../components/input-sources";
import { bytes, FailureDetails, fieldsOf, FormActions, plural, storageFailure, useForm } from "../components/forms";
import { cliName, PRELOAD_LEVELS } from "../components/stage-controls";
import { navigate } from "../nav";
import { useCall, useEvent, type Page } from "../page";
import { listProfiles } from "../profiles";
import { call, errorText, formErrors, isNativeWindow } from "../runtime";
import { useSelection } from "../selection";
import { newClientNonce } from "./chat";
import { Markdown } from "../components/markdown";
import { latestOnly } from "./skills";
import "./tasks.css";

const SERVICE = "tasks.TasksService";
const PAGE_SIZE = 50;
const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const STATUSES = ["queued", "running", "succeeded", "failed", "canceled", "skipped"];
const STATUS_WORDS: Record<string, string> = {
  queued: "Waiting",
  running: "Running",
  succeeded: "Done",
  failed: "Failed",
  canceled: "Canceled",
  skipped: "Skipped",
};

function readable(err: unknown): string {
  return formErrors(err)
    .map((e) => e.message)
    .join(" ");
}

function when(ms: number): string {
  return ms ? new Date(ms).toLocaleString() : "";
}

// When a start due at `ms` begins: the Scheduler looks at the schedules once a minute, just
// after the wall clock's whole minute, so an interval counted from a save at 7:28:17 starts at
// 7:30:00, not at its due 7:29:17. That is the time worth showing.
export function startsAt(ms: number): number {
  return ms ? Math.ceil(ms / 60_000) * 60_000 : 0;
}

function duration(ms: number): string {
  if (!ms) return "";
  const s = Math.round(ms / 1000);
  return s < 60 ? `${s} s` : `${Math.floor(s / 60)} min ${s % 60} s`;
}

function scheduleWords(s: tasks.TaskSchedule | null, enabled: boolean): string {
  if (!s || !enabled) return "On demand";
  if (s.kind === "interval") return `Every ${plural(s.interval.every, s.interval.unit.replace(/s$/, ""), s.interval.unit)}`;
  if (s.kind === "weekly") {
    const days = (s.weekly.weekdays ?? []).map((d) => WEEKDAYS[d]).join(", ");
    return `${s.weekly.every > 1 ? `Every ${s.weekly.every} weeks` : "Weekly"} on ${days} at ${s.weekly.time}`;
  }
  return `${s.monthly.every > 1 ? `Every ${s.monthly.every} months` : "Monthly"} on day ${s.monthly.dayOfMonth} at ${s.monthly.time}`;
}

function Avatar(props: { agent?: tasks.TaskAgentOption; name: string }) {
  const a = props.agent;
  if (a?.avatar) return <img className="tasks-avatar" src={a.avatar} alt="" />;
  return (
    <span className="tasks-avatar" style={{ background: a?.color || undefined }} aria-hidden="true">
      {a?.emoji || props.name.slice(0, 1).toUpperCase()}
    </span>
  );
}

function StatusBadge(props: { status: string }) {
  return (
    <span className={`tasks-status tasks-status-${props.status}`} data-status={props.status}>
      {(props.status === "running" || props.status === "queued") && <span className="tasks-progress" aria-hidden="true" />}
      {STATUS_WORDS[props.status] ?? props.status}
    </span>
  );
}

// ---- the schedule editor ----

// A time of day typed digit by digit: while the hours are typed the field's value is empty or
// half made, and writing that back (a controlled field) resets it and sends the next digits to
// the hours ("0748" became 23:00). The field keeps its own text; a whole time is reported as it
// is typed, and whatever is there when it is left; a new value from outside replaces it.
function TimeInput(props: { id: string; value: string; onChange: (value: string) => void }) {
  const el = useRef<HTMLInputElement>(null);
  const reported = useRef(props.value);
  useLayoutEffect(() => {
    if (el.current && props.value !== reported.current) {
      el.current.value = props.value;
      reported.current = props.value;
    }
  }, [props.value]);
  const report = (v: string) => {
    if (v === reported.current) return;
    reported.current = v;
    props.onChange(v);
  };
  return (
    <input
      id={props.id}
      ref={el}
      type="time"
      defaultValue={props.value}
      onInput={(e) => {
        const v = e.currentTarget.value;
        if (/^\d\d:\d\d/.test(v)) report(v);
      }}
      onBlur={(e) => report(e.currentTarget.value)}
    />
  );
}

const NEW_SCHEDULE: tasks.TaskSchedule = {
  kind: "weekly",
  interval: { every: 1, unit: "hours" },
  weekly: { every: 1, weekdays: [1], time: "09:00" },
  monthly: { every: 1, dayOfMonth: 1, time: "09:00" },
  catchUp: true,
  anchorAt: 0,
  nextRunAt: 0,
  lastCheckedAt: 0,
  lastDispatchedAt: 0,
};

// A new schedule of days, weeks or months runs once after a sleep that covered its time; one
// every few minutes or hours would only repeat what its next start does.
function catchUpByDefault(s: tasks.TaskSchedule): boolean {
  return s.kind !== "interval" || s.interval.unit === "days";
}

function ScheduleEditor(props: {
  profileId: string;
  taskId: string;
  isNew: boolean;
  value: tasks.TaskSchedule;
  onChange: (s: tasks.TaskSchedule) => void;
  error?: string;
}) {
  const s = props.value;
  const [preview, setPreview] = useState("");
  const [problem, setProblem] = useState("");
  useEffect(() => {
    let live = true;
    call(SERVICE, "PreviewSchedule", { profileId: props.profileId, taskId: props.taskId, schedule: s }).then(
      (p) => {
        if (!live) return;
        setProblem("");
        setPreview(p.nextRunAt ? `Next run ${when(startsAt(p.nextRunAt))} (${p.timezone})` : "");
      },
      (e) => {
        if (!live) return;
        setPreview("");
        setProblem(readable(e));
      },
    );
    return () => void (live = false);
  }, [props.profileId, props.taskId, JSON.stringify(s)]);
  // A new schedule's catch-up follows its kind until the user sets the switch.
  const [catchUpChosen, setCatchUpChosen] = useState(!props.isNew);
  const set = (change: Partial<tasks.TaskSchedule>) => {
    const next = { ...s, ...change };
    props.onChange(catchUpChosen ? next : { ...next, catchUp: catchUpByDefault(next) });
  };
  const num = (v: string) => Math.max(0, Math.floor(Number(v) || 0));
  return (
    <div className="tasks-schedule" id="task-form-schedule-editor">
      <div className="tasks-row">
        <select id="task-form-schedule-kind" value={s.kind} onChange={(e) => set({ kind: e.currentTarget.value })}>
          <option value="interval">Every few minutes, hours or days</option>
          <option value="weekly">On days of the week</option>
          <option value="monthly">On a day of the month</option>
        </select>
      </div>
      {s.kind === "interval" && (
        <div className="tasks-row">
          <label>
            Every
            <input
              id="task-form-interval-every"
              type="number"
              min="1"
              value={s.interval.every}
              onInput={(e) => set({ interval: { ...s.interval, every: num(e.currentTarget.value) } })}
            />
          </label>
          <select id="task-form-interval-unit" value={s.interval.unit} onChange={(e) => set({ interval: { ...s.interval, unit: e.currentTarget.value } })}>
            <option value="minutes">minutes</option>
            <option value="hours">hours</option>
            <option value="days">days</option>
          </select>
        </div>
      )}
      {s.kind === "weekly" && (
        <>
          <div className="tasks-row tasks-weekdays" role="group" aria-label="Days of the week">
            {WEEKDAYS.map((d, i) => {
              const days = s.weekly.weekdays ?? [];
              return (
                <label className="tasks-day">
                  <input
                    type="checkbox"
                    id={`task-form-weekday-${i}`}
                    checked={days.includes(i)}
                    onChange={() =>
                      set({
                        weekly: {
                          ...s.weekly,
                          weekdays: days.includes(i) ? days.filter((x) => x !== i) : [...days, i].sort((a, b) => a - b),
                        },
                      })
                    }
                  />
                  {d}
                </label>
              );
            })}
          </div>
          <div className="tasks-row">
            <label>
              Every
              <input
                id="task-form-weekly-every"
                type="number"
                min="1"
                value={s.weekly.every}
                onInput={(e) => set({ weekly: { ...s.weekly, every: num(e.currentTarget.value) } })}
              />
              week(s) at
            </label>
            <TimeInput id="task-form-weekly-time" value={s.weekly.time} onChange={(time) => set({ weekly: { ...s.weekly, time } })} />
          </div>
        </>
      )}
      {s.kind === "monthly" && (
        <div className="tasks-row">
          <label>
            Day
            <input
              id="task-form-monthly-day"
              type="number"
              min="1"
              max="31"
              value={s.monthly.dayOfMonth}
              onInput={(e) => set({ monthly: { ...s.monthly, dayOfMonth: num(e.currentTarget.value) } })}
            />
          </label>
          <label>
            every
            <input
              id="task-form-monthly-every"
              type="number"
              min="1"
              value={s.monthly.every}
              onInput={(e) => set({ monthly: { ...s.monthly, every: num(e.currentTarget.value) } })}
            />
            month(s) at
          </label>
          <TimeInput id="task-form-monthly-time" value={s.monthly.time} onChange={(time) => set({ monthly: { ...s.monthly, time } })} />
        </div>
      )}
      <label className="tasks-check">
        <input
          type="checkbox"
          id="task-form-catch-up"
          checked={s.catchUp}
          onChange={() => {
            setCatchUpChosen(true);
            props.onChange({ ...s, catchUp: !s.catchUp });
          }}
        />
        Catch up once on missed runs
      </label>
      <p className="hint" id="task-form-catch-up-hint">
        If Tarnwick is closed or asleep at the time, run once when it is back
      </p>
      <p className="tasks-preview" id="task-form-preview">
        {preview}
      </p>
      {(problem || props.error) && (
        <p className="form-error" id="task-form-schedule-problem" role="alert">
          {props.error || problem}
        </p>
      )}
    </div>
  );
}

// ---- the Task form ----

interface FormProps {
  profileId: string;
  page: tasks.ListTasksResponse;
  editing: tasks.TaskView | null;
  permissions: agents.PermissionControl[];
  // The CLIs turned on in Settings; null while unknown (every picker is offered then).
  enabledClis: string[] | null;
  onDone: (message: string) => void;
}

function TaskForm(props: FormProps) {
  const t = props.editing;
  const [name, setName] = useState(t?.name ?? "");
  const [agentId, setAgentId] = useState(t?.agentId ?? props.page.agents[0]?.id ?? "");
  const [prompt, setPrompt] = useState(t?.prompt ?? "");
  const [preload, setPreload] = useState(t?.contextPreload || "none");
  const [sources, setSources] = useState<tasks.TaskInputSource[]>(t?.inputSources ?? []);
  const [typedPath, setTypedPath] = useState("");
  const [output, setOutput] = useState<tasks.TaskOutputDestination>(t?.outputDestination ?? { kind: "default", path: "", displayPath: "" });
  const [modes, setModes] = useState<Record<string, string>>(t?.permissionModes ?? {});
  const [scheduled, setScheduled] = useState(t?.scheduleEnabled ?? false);
  const [schedule, setSchedule] = useState<tasks.TaskSchedule>(t?.schedule ?? NEW_SCHEDULE);
  const [postReply, setPostReply] = useState(t?.postFinalReplyToChat ?? false);
  const [groupId, setGroupId] = useState("");
  // A Browser session chooses the output folder in the host file browser.
  const [browsingOutput, setBrowsingOutput] = useState(false);
  const sourceFields = sources.map((_, i) => `inputSources.${i}`);
  const form = useForm(["name", "agentId", "prompt", "outputDestination", "schedule", "inputSources", ...sourceFields]);
  const F = fieldsOf("task-form", form.errors.fields);
  const agent = props.page.agents.find((a) => a.id === agentId);
  // Pickers of the CLIs that are on; a stored choice for one that is off is kept and said so.
  const on = (cli: string) => props.enabledClis === null || props.enabledClis.includes(cli);
  const offered = props.permissions.filter((c) => on(c.invoker));
  const kept = props.permissions.filter((c) => !on(c.invoker) && !!modes[c.invoker]);

  const addTyped = async () => {
    const path = typedPath.trim();
    if (!path) return;
    form.setFieldError("inputSources", "");
    try {
      const s = await call(SERVICE, "ResolveTaskInputSource", { profileId: props.profileId, path });
      setSources((now) => [...now, s]);
      setTypedPath("");
    } catch (e) {
      form.setFieldError("inputSources", readable(e));
    }
  };
  const pickOutput = async () => {
    try {
      const r = await call(SERVICE, "PickTaskOutputFolder");
      if (r.path) setOutput({ kind: "folder", path: r.path, displayPath: r.displayPath });
    } catch (e) {
      form.setFieldError("outputDestination", readable(e));
    }
  };
  const save = async () => {
    const draft = {
      profileId: props.profileId,
      name,
      agentId,
      prompt,
      contextPreload: preload,
      permissionModes: Object.fromEntries(Object.entries(modes).filter(([, v]) => v)),
      inputSources: sources,
      outputDestination: output,
      scheduleEnabled: scheduled,
      schedule: scheduled ? schedule : null,
      postFinalReplyToChat: postReply,
    };
    if (t) {
      await call(SERVICE, "UpdateTask", { ...draft, id: t.id });
      props.onDone(`Saved ${name.trim()}.`);
    } else {
      await call(SERVICE, "CreateTask", { ...draft, groupId });
      props.onDone(`Created ${name.trim()}.`);
    }
  };

  return (
    <form className="tasks-form" id="task-form" noValidate onSubmit={form.submit(save)}>
      <h2>{t ? `Edit ${t.name}` : "New Task"}</h2>
      {F("name", "Name", <input id="task-form-name" value={name} onInput={(e) => setName(e.currentTarget.value)} />)}
      {F(
        "agentId",
        "Agent",
        <div className="tasks-agent-pick" role="radiogroup" id="task-form-agentId">
          {props.page.agents.map((a) => (
            <label className={a.id === agentId ? "tasks-agent chosen" : "tasks-agent"} data-agent={a.id}>
              <input type="radio" name="task-agent" value={a.id} checked={a.id === agentId} onChange={() => setAgentId(a.id)} />
              <Avatar agent={a} name={a.name} />
              <span>{a.name}</span>
              {a.groupPath && <small>{a.groupPath}</small>}
            </label>
          ))}
        </div>,
      )}
      {F("prompt", "What the Agent does", <textarea id="task-form-prompt" rows={5} value={prompt} onInput={(e) => setPrompt(e.currentTarget.value)} />)}
      <div className="field">
        <label for="task-form-preload">Memory the Agent starts with</label>
        <select id="task-form-preload" value={preload} onChange={(e) => setPreload(e.currentTarget.value)}>
          {PRELOAD_LEVELS.map(([v, l]) => (
            <option value={v}>{l}</option>
          ))}
        </select>
      </div>
      <div className={form.errors.fields.inputSources ? "field invalid" : "field"} data-field="inputSources">
        <label for="task-form-input-path">Files and folders the Agent works on</label>
        <ul className="tasks-sources" id="task-form-sources">
          {sources.map((s, i) => (
            <li className={s.problem || form.errors.fields[`inputSources.${i}`] ? "problem" : undefined} data-index={i}>
              <span>
                {s.displayPath || s.path} <small>({s.kind === "folder" ? "folder" : "file"})</small>
              </span>
              <button type="button" className="link" id={`task-form-source-remove-${i}`} onClick={() => setSources((now) => now.filter((_, j) => j !== i))}>
                Remove
              </button>
              {(s.problem || form.errors.fields[`inputSources.${i}`]) && (
                <p className="form-error" id={`task-form-inputSources.${i}-error`} role="alert">
                  {form.errors.fields[`inputSources.${i}`] || s.problem}
                </p>
              )}
            </li>
          ))}
        </ul>
        <div className="tasks-row">
          <input
            id="task-form-input-path"
            placeholder="~/Documents/report.md"
            value={typedPath}
            onInput={(e) => setTypedPath(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void addTyped();
              }
            }}
          />
          <button type="button" id="task-form-input-add" onClick={() => void addTyped()}>
            Add path
          </button>
          {agentId && (
            <AddInputSources
              profileId={props.profileId}
              agentId={agentId}
              targetId="task-form"
              onAdd={(added) => setSources((now) => [...now, ...added.map((a) => ({ kind: a.kind, path: a.path, displayPath: a.displayPath, problem: "" }))])}
            />
          )}
        </div>
        <p className="form-error" id="task-form-inputSources-error" role="alert">
          {form.errors.fields.inputSources ?? ""}
        </p>
      </div>
      {F(
        "outputDestination",
        "Where runs put their files",
        <div className="tasks-output" id="task-form-outputDestination">
          <label className="tasks-check">
            <input type="radio" name="task-output" id="task-form-output-default" checked={output.kind !== "folder"} onChange={() => setOutput({ kind: "default", path: "", displayPath: "" })} />
            <span title={agent?.defaultTaskOutputDisplayPath || undefined}>
              A new folder for each run{agent ? `, kept with ${agent.name || agent.id}’s files` : ""}; open it from the run
            </span>
          </label>
          <label className="tasks-check">
            <input type="radio" name="task-output" id="task-form-output-folder" checked={output.kind === "folder"} onChange={() => setOutput({ ...output, kind: "folder" })} />
            This folder
          </label>
          {output.kind === "folder" && (
            <div className="tasks-row">
              <input
                id="task-form-output-path"
                placeholder="~/Reports"
                value={output.displayPath || output.path}
                onInput={(e) => setOutput({ kind: "folder", path: e.currentTarget.value, displayPath: "" })}
              />
              <button type="button" id="task-form-output-pick" onClick={() => (isNativeWindow() ? void pickOutput() : setBrowsingOutput(true))}>
                Choose…
              </button>
            </div>
          )}
          {browsingOutput && (
            <FileBrowser
              purpose="task-output"
              onClose={() => setBrowsingOutput(false)}
              onChoose={(r) => {
                setBrowsingOutput(false);
                setOutput({ kind: "folder", path: r.selection.path, displayPath: r.selection.displayPath });
              }}
            />
          )}
        </div>,
      )}
      {(offered.length > 0 || kept.length > 0) && (
        <fieldset className="tasks-permissions" id="task-form-permissions">
          <legend>What the Agent may do without asking</legend>
          {kept.map((c) => (
            <p className="hint tasks-permission-off" data-cli={c.invoker}>
              {cliName(c.invoker)} is turned off in Settings. This Task keeps its choice for it, “
              {c.modes.find((m) => m.value === modes[c.invoker])?.label ?? modes[c.invoker]}”, for when {cliName(c.invoker)} is on
              again.
            </p>
          ))}
          {offered.map((c) => (
            <label>
              {cliName(c.invoker)}
              <select
                id={`task-form-permission-${c.invoker}`}
                value={modes[c.invoker] ?? ""}
                onChange={(e) => setModes({ ...modes, [c.invoker]: e.currentTarget.value })}
              >
                <option value="">The Agent's setting</option>
                {c.modes.map((m) => (
                  <option value={m.value} title={m.description}>
                    {m.label}
                  </option>
                ))}
              </select>
            </label>
          ))}
        </fieldset>
      )}
      <label className="tasks-check">
        <input type="checkbox" id="task-form-scheduled" checked={scheduled} onChange={() => setScheduled(!scheduled)} />
        Run on a schedule
      </label>
      {scheduled && (
        <ScheduleEditor profileId={props.profileId} taskId={t?.id ?? ""} isNew={!t?.schedule} value={schedule} onChange={setSchedule} error={form.errors.fields.schedule} />
      )}
      <label className="tasks-check">
        <input type="checkbox" id="task-form-post-reply" checked={postReply} onChange={() => setPostReply(!postReply)} />
        Post each run's reply into the Agent's chat
      </label>
      {!t && props.page.groups.length > 0 && (
        <div className="field">
          <label for="task-form-group">Group</label>
          <select id="task-form-group" value={groupId} onChange={(e) => setGroupId(e.currentTarget.value)}>
            <option value="">Ungrouped</option>
            {props.page.groups.map((g) => (
              <option value={g.id}>{g.name}</option>
            ))}
          </select>
        </div>
      )}
      <FormActions
        errorId="task-form-error"
        error={form.errors.form}
        detail={form.errors.detail}
        submitId="task-form-save"
        submitLabel={t ? "Save" : "Create Task"}
        disabled={form.busy}
        cancelId="task-form-cancel"
        onCancel={() => props.onDone("")}
      />
    </form>
  );
}

// ---- the directory ----

interface DragItem {
  kind: string;
  id: string;
  allowed: string[];
}

function TaskRow(props: {
  task: tasks.TaskView;
  agent?: tasks.TaskAgentOption;
  selected: boolean;
  onSelect: () => void;
  onOpen: () => void;
  onStart: () => void;
  onCancel: () => void;
  onDragStart: (e: DragEvent) => void;
  movable: boolean;
}) {
  const t = props.task;
  const health = t.integrity.status === "broken" ? "broken" : t.disabled ? "disabled" : t.degraded ? "degraded" : "";
  return (
    <li className={`tasks-task ${health}`} data-id={t.id} data-name={t.name} draggable={props.movable} onDragStart={props.onDragStart}>
      <input type="checkbox" aria-label={`Select ${t.name}`} checked={props.selected} onChange={props.onSelect} />
      <Avatar agent={props.agent} name={t.agentName || t.agentId} />
      <button type="button" className="tasks-task-open link" onClick={props.onOpen}>
        <strong>{t.name || t.id}</strong>
        <small>
          {t.agentName || t.agentId} · {scheduleWords(t.schedule, t.scheduleEnabled)}
          {t.scheduleEnabled && t.schedule?.nextRunAt ? (
            <span className="tasks-next" data-at={startsAt(t.schedule.nextRunAt)}>
              {" "}
              · next {when(startsAt(t.schedule.nextRunAt))}
            </span>
          ) : (
            ""
          )}
        </small>
        {(t.disabledReason || t.degradedReason || (health === "broken" && t.integrity.reasons?.join(" "))) && (
          <span className="tasks-reason">{t.disabledReason || t.degradedReason || t.integrity.reasons?.join(" ")}</span>
        )}
      </button>
      {t.activeRun ? (
        <span className="tasks-task-actions">
          <StatusBadge status={t.activeRun.status} />
          <button type="button" className="tasks-cancel" onClick={props.onCancel}>
            Cancel
          </button>
        </span>
      ) : (
        <button type="button" className="tasks-start" disabled={t.disabled} onClick={props.onStart}>
          Start now
        </button>
      )}
    </li>
  );
}

// ---- the run history ----

interface RunFilters {
  taskId: string;
  agentId: string;
  status: string;
  origin: string;
  group: string; // "*": any
  unread: boolean;
  search: string;
  when: string; // "": any time, "today", "week" (the last 7 days, today included), "custom"
  from: string; // the custom range's first and last day, "YYYY-MM-DD"; empty: open
  to: string;
}
const NO_FILTERS: RunFilters = { taskId: "", agentId: "", status: "", origin: "", group: "*", unread: false, search: "", when: "", from: "", to: "" };

// Local midnight of a "YYYY-MM-DD" day, `shift` days later.
function midnight(day: string, shift = 0): number | undefined {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + shift).getTime() : undefined;
}

// The filters' days as the run index takes them: made at or after fromMs, before beforeMs.
function runTimeRange(f: Pick<RunFilters, "when" | "from" | "to">, now = new Date()): { fromMs?: number; beforeMs?: number } {
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const day = (shift: number) => new Date(today.getFullYear(), today.getMonth(), today.getDate() + shift).getTime();
  if (f.when === "today") return { fromMs: day(0), beforeMs: day(1) };
  if (f.when === "week") return { fromMs: day(-6), beforeMs: day(1) };
  if (f.when !== "custom") return {};
  const out: { fromMs?: number; beforeMs?: number } = {};
  const from = midnight(f.from);
  const before = midnight(f.to, 1);
  if (from !== undefined) out.fromMs = from;
  if (before !== undefined) out.beforeMs = before;
  return out;
}

// A run's file or folder as people name it: the run's own folder by its Task and the time the
// run started (on disk it is named by ids), anything else by its name.
function outputLinkName(r: tasks.TaskRunView, l: tasks.TaskOutputLink): string {
  const base = l.path.replace(/\/+$/, "").split("/").pop() || l.path;
  if (l.tracked && l.kind === "folder") {
    const at = new Date(r.startedAt || r.createdAt).toLocaleString([], { dateStyle: "medium", timeStyle: "short" });
    return `Folder of the run of “${r.taskName || r.taskId}” on ${at}`;
  }
  return l.kind === "folder" ? `Folder ${base}` : base;
}

function RunView(props: { profileId: string; run: tasks.TaskRunView; onBack: () => void; onCancel: () => void }) {
  const r = props.run;
  const [message, setMessage] = useState("");
  const folder = r.outputLinks.find((l) => l.tracked && l.kind === "folder");
  const open = async () => {
    try {
      await call(SERVICE, "OpenTaskRunOutput", { profileId: props.profileId, taskId: r.taskId, runId: r.id });
    } catch (e) {
      setMessage(errorText(e));
    }
  };
  const starts = r.scheduledStarts;
  const u = r.usage;
  return (
    <article className="tasks-run" id="task-run-view" data-id={r.id}>
      <div className="page-head">
        <h2>
          {r.taskName || r.taskId} <StatusBadge status={r.status} />
        </h2>
        <button type="button" id="task-run-back" onClick={props.onBack}>
          Back
        </button>
      </div>
      <p className="tasks-meta">
        {r.agentName || r.agentId} · {r.origin.kind === "scheduled" ? "On schedule" : "Started by hand"} · {when(r.startedAt || r.createdAt)}
        {r.durationMs ? ` · took ${duration(r.durationMs)}` : ""}
      </p>
      {starts.count > 1 && (
        <p className="tasks-caught-up" id="task-run-missed">
          {plural(starts.count, "missed start", "missed starts")}, caught up
        </p>
      )}
      {r.skipReason && <p className="tasks-reason">{r.skipReason}</p>}
      {r.error && (
        <p className="form-error" id="task-run-error">
          {r.error}
        </p>
      )}
      {(r.status === "queued" || r.status === "running") && (
        <button type="button" id="task-run-cancel" onClick={props.onCancel}>
          Cancel run
        </button>
      )}
      {r.finalResponse && (
        <section>
          <h3>Reply</h3>
          <div id="task-run-reply">
            <Markdown className="tasks-reply" text={r.finalResponse} files={null} />
          </div>
        </section>
      )}
      {r.outputLinks.length > 0 && (
        <section>
          <h3>Files</h3>
          <ul className="tasks-links" id="task-run-links">
            {r.outputLinks.map((l) => (
              <li className="tasks-link" data-kind={l.kind} title={l.path}>
                {outputLinkName(r, l)}
                {l === folder && isNativeWindow() && (
                  <button type="button" id="task-run-open-folder" onClick={() => void open()}>
                    Open folder
                  </button>
                )}
              </li>
            ))}
          </ul>
          <details className="tasks-link-paths" id="task-run-link-paths">
            <summary>Where they are</summary>
            <ul>
              {r.outputLinks.map((l) => (
                <li>
                  <code>{l.path}</code>
                </li>
              ))}
            </ul>
          </details>
          <p className="form-error" id="task-run-open-error" role="alert">
            {message}
          </p>
        </section>
      )}
      {(u.inputTokens > 0 || u.outputTokens > 0 || u.costUsd > 0) && (
        <p className="tasks-usage" id="task-run-usage">
          {u.inputTokens.toLocaleString()} tokens in, {u.outputTokens.toLocaleString()} out
          {u.costUsd > 0 ? ` · $${u.costUsd.toFixed(u.costUsd < 0.01 ? 4 : 2)}` : ""}
        </p>
      )}
      <details>
        <summary>Prompt</summary>
        <pre className="tasks-prompt" id="task-run-prompt">
          {r.renderedPrompt}
        </pre>
      </details>
    </article>
  );
}

function RunHistory(props: { profileId: string; page: tasks.ListTasksResponse; version: number; onOpen: (r: tasks.TaskRunView) => void }) {
  const [filters, setFilters] = useState<RunFilters>(NO_FILTERS);
  const [offset, setOffset] = useState(0);
  const [runs, setRuns] = useState<tasks.ListTaskRunsResponse | null>(null);
  const [error, setError] = useState("");
  const kick = useRef<(() => void) | undefined>(undefined);
  const query = useRef({ filters, offset });
  query.current = { filters, offset };
  if (!kick.current) {
    kick.current = latestOnly(
      () => {
        const { filters: f, offset: o } = query.current;
        return call(SERVICE, "ListTaskRuns", {
          profileId: props.profileId,
          taskId: f.taskId,
          agentId: f.agentId,
          status: f.status,
          origin: f.origin,
          ...(f.group === "*" ? {} : { group: f.group }),
          search: f.search,
          unread: f.unread,
          ...runTimeRange(f),
          offset: o,
          limit: PAGE_SIZE,
        });
      },
      (r) => {
        setRuns(r);
        setError("");
      },
      (e) => setError(errorText(e)),
    );
  }
  useEffect(() => kick.current?.(), [props.profileId, props.version, offset, JSON.stringify(filters)]);
  const set = (change: Partial<RunFilters>) => {
    setOffset(0);
    setFilters((now) => ({ ...now, ...change }));
  };
  const total = runs?.total ?? 0;
  return (
    <section className="tasks-history" id="task-runs">
      <h2>Runs</h2>
      <div className="tasks-filters">
        <select id="task-runs-task" aria-label="Task" value={filters.taskId} onChange={(e) => set({ taskId: e.currentTarget.value })}>
          <option value="">Every Task</option>
          {props.page.tasks.map((t) => (
            <option value={t.id}>{t.name}</option>
          ))}
        </select>
        <select id="task-runs-agent" aria-label="Agent" value={filters.agentId} onChange={(e) => set({ agentId: e.currentTarget.value })}>
          <option value="">Every Agent</option>
          {props.page.agents.map((a) => (
            <option value={a.id}>{a.name}</option>
          ))}
        </select>
        <select id="task-runs-status" aria-label="Status" value={filters.status} onChange={(e) => set({ status: e.currentTarget.value })}>
          <option value="">Any status</option>
          {STATUSES.map((s) => (
            <option value={s}>{STATUS_WORDS[s]}</option>
          ))}
        </select>
        <select id="task-runs-origin" aria-label="How it started" value={filters.origin} onChange={(e) => set({ origin: e.currentTarget.value })}>
          <option value="">Any start</option>
          <option value="on-demand">By hand</option>
          <option value="scheduled">On schedule</option>
        </select>
        <select id="task-runs-group" aria-label="Group" value={filters.group} onChange={(e) => set({ group: e.currentTarget.value })}>
          <option value="*">Every Group</option>
          <option value="">Ungrouped</option>
          {props.page.groups.map((g) => (
            <option value={g.id}>{g.name}</option>
          ))}
        </select>
        <label className="tasks-check">
          <input type="checkbox" id="task-runs-unread" checked={filters.unread} onChange={() => set({ unread: !filters.unread })} />
          Unread
        </label>
        <select id="task-runs-when" aria-label="When" value={filters.when} onChange={(e) => set({ when: e.currentTarget.value })}>
          <option value="">Any time</option>
          <option value="today">Today</option>
          <option value="week">Last 7 days</option>
          <option value="custom">Between days…</option>
        </select>
        {filters.when === "custom" && (
          <span className="tasks-range">
            <input type="date" id="task-runs-from" aria-label="From" value={filters.from} max={filters.to || undefined} onChange={(e) => set({ from: e.currentTarget.value })} />
            <span>to</span>
            <input type="date" id="task-runs-to" aria-label="To" value={filters.to} min={filters.from || undefined} onChange={(e) => set({ to: e.currentTarget.value })} />
          </span>
        )}
        <input id="task-runs-search" type="search" placeholder="Search runs" value={filters.search} onInput={(e) => set({ search: e.currentTarget.value })} />
      </div>
      {filters.when === "custom" && filters.from && filters.to && filters.from > filters.to && (
        <p className="form-error" id="task-runs-range-error" role="alert">
          The range ends before it starts.
        </p>
      )}
      <p className="form-error" role="alert">
        {error}
      </p>
      <ul className="tasks-runs" id="task-runs-list">
        {runs?.runs.map((r) => (
          <li className={r.unread ? "tasks-run-row unread" : "tasks-run-row"} data-id={r.id} data-status={r.status}>
            <button type="button" className="link" onClick={() => props.onOpen(r)}>
              <StatusBadge status={r.status} />
              <strong>{r.taskName || r.taskId}</strong>
              <small>
                {r.agentName || r.agentId} · {when(r.createdAt)}
              </small>
            </button>
          </li>
        ))}
      </ul>
      {runs && runs.runs.length === 0 && <p className="tasks-empty">{JSON.stringify(filters) === JSON.stringify(NO_FILTERS) ? "No runs yet." : "No runs match."}</p>}
      {total > PAGE_SIZE && (
        <div className="tasks-pager">
          <button type="button" id="task-runs-newer" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - PAGE_SIZE))}>
            Newer
          </button>
          <span>
            {offset + 1}–{Math.min(total, offset + PAGE_SIZE)} of {total.toLocaleString()}
          </span>
          <button type="button" id="task-runs-older" disabled={offset + PAGE_SIZE >= total} onClick={() => setOffset(offset + PAGE_SIZE)}>
            Older
          </button>
        </div>
      )}
    </section>
  );
}

// ---- bulk actions ----

function BulkPanel(props: { profileId: string; page: tasks.ListTasksResponse; ids: string[]; onDone: (message: string) => void }) {
  const [agentId, setAgentId] = useState("");
  const [impacts, setImpacts] = useState<tasks.DeleteTaskImpactResponse[] | null>(null);
  const [error, setError] = useState("");
  const names = props.ids.map((id) => props.page.tasks.find((t) => t.id === id)?.name ?? id);
  const report = (o: tasks.BulkTasksOutcome, done: string) => props.onDone(o.completed ? done : o.message);
  const reassign = async () => {
    setError("");
    try {
      const agent = props.page.agents.find((a) => a.id === agentId);
      report(await call(SERVICE, "SetTasksAgent", { profileId: props.profileId, taskIds: props.ids, agentId }), `${plural(props.ids.length, "Task", "Tasks")} now done by ${agent?.name ?? agentId}.`);
    } catch (e) {
      setError(readable(e));
    }
  };
  const askDelete = async () => {
    setError("");
    try {
      setImpacts(await Promise.all(props.ids.map((id) => call(SERVICE, "DeleteTaskImpact", { profileId: props.profileId, id }))));
    } catch (e) {
      setError(readable(e));
    }
  };
  const remove = async () => {
    setError("");
    try {
      report(await call(SERVICE, "DeleteTasks", { profileId: props.profileId, taskIds: props.ids }), `Deleted ${plural(props.ids.length, "Task", "Tasks")}.`);
    } catch (e) {
      setError(readable(e));
    }
  };
  const runs = (impacts ?? []).reduce((n, i) => n + i.runs, 0);
  const size = (impacts ?? []).reduce((n, i) => n + i.diskBytes, 0);
  return (
    <div className="tasks-bulk" id="tasks-bulk">
      <p>
        {plural(props.ids.length, "Task", "Tasks")} selected: {names.join(", ")}
      </p>
      <div className="tasks-row">
        <select id="tasks-bulk-agent" aria-label="New Agent" value={agentId} onChange={(e) => setAgentId(e.currentTarget.value)}>
          <option value="">Choose an Agent</option>
          {props.page.agents.map((a) => (
            <option value={a.id}>{a.name}</option>
          ))}
        </select>
        <button type="button" id="tasks-bulk-reassign" onClick={() => void reassign()}>
          Give to this Agent
        </button>
        <button type="button" className="danger" id="tasks-bulk-delete" onClick={() => void askDelete()}>
          Delete…
        </button>
      </div>
      {impacts && (
        <div className="tasks-impact" id="tasks-bulk-impact">
          <p>
            This deletes {plural(impacts.length, "Task", "Tasks")} with {plural(runs, "run record", "run records")} ({bytes(size)}). Files the runs wrote stay where they are.
          </p>
          {impacts.some((i) => i.activeRun) && <p className="form-error">A selected Task is running. Wait for it or cancel it first.</p>}
          <button type="button" className="danger" id="tasks-bulk-delete-confirm" onClick={() => void remove()}>
            Delete {plural(impacts.length, "Task", "Tasks")}
          </button>
          <button type="button" id="tasks-bulk-delete-cancel" onClick={() => setImpacts(null)}>
            Keep them
          </button>
        </div>
      )}
      <p className="form-error" id="tasks-bulk-error" role="alert">
        {error}
      </p>
    </div>
  );
}

// ---- a Group's new name ----

// The heading of a Group being renamed: its name in a field, kept or given up; a damaged Group's
// file is written anew by the rename.
function GroupRename(props: { profileId: string; id: string; name: string; broken: boolean; onDone: (message: string) => void }) {
  const [name, setName] = useState(props.broken ? "" : props.name);
  // What the field holds now: a click may come before the typing has been drawn.
  const typed = useRef(name);
  const [error, setError] = useState("");
  const save = async () => {
    setError("");
    try {
      const r = await call(SERVICE, "RenameTaskGroup", { profileId: props.profileId, id: props.id, name: typed.current });
      if (props.broken) props.onDone(`Repaired the Group ${r.group.name}.`);
      else props.onDone(r.group.name === props.name ? "" : `Renamed the Group ${props.name} to ${r.group.name}.`);
    } catch (e) {
      setError(readable(e));
    }
  };
  return (
    <form
      className="tasks-row tasks-group-rename-form"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <input
        id="tasks-group-rename-name"
        aria-label={props.broken ? "A name for the damaged Group" : "Group name"}
        placeholder={props.broken ? "A name for the damaged Group" : undefined}
        value={name}
        onInput={(e) => {
          typed.current = e.currentTarget.value;
          setName(typed.current);
        }}
      />
      <button type="submit" id="tasks-group-rename-save">
        Save name
      </button>
      <button type="button" id="tasks-group-rename-cancel" onClick={() => props.onDone("")}>
        Cancel
      </button>
      <p className="form-error" id="tasks-group-rename-error" role="alert">
        {error}
      </p>
    </form>
  );
}

// ---- the page ----

type Mode = { kind: "list" } | { kind: "form"; editing: tasks.TaskView | null } | { kind: "run"; run: tasks.TaskRunView };

function TasksPage() {
  const selection = useSelection();
  const [profileId, setProfileId] = useState(selection.profileId);
  const [page, setPage] = useState<tasks.ListTasksResponse | null>(null);
  const [permissions, setPermissions] = useState<agents.PermissionControl[]>([]);
  const [mode, setMode] = useState<Mode>({ kind: "list" });
  const [selected, setSelected] = useState<string[]>([]);
  const [error, setError] = useState("");
  const [errorDetail, setErrorDetail] = useState("");
  const listFailed = useRef(false);
  const [status, setStatus] = useState("");
  const [version, setVersion] = useState(0);
  const [newGroup, setNewGroup] = useState("");
  const [renaming, setRenaming] = useState("");
  const [brief, setBrief] = useState("");
  const drag = useRef<DragItem | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);

  const pid = useRef(profileId);
  pid.current = profileId;
  const kick = useRef<(() => void) | undefined>(undefined);
  if (!kick.current) {
    kick.current = latestOnly(
      async () => {
        const id = pid.current || (await listProfiles()).selectedProfileId;
        if (id !== pid.current) setProfileId(id);
        return call(SERVICE, "ListTasks", { profileId: id });
      },
      (p) => {
        setPage(p);
        // Only a failed reading is mended by this one: an action's error stays until the next.
        if (listFailed.current) setError("");
        listFailed.current = false;
        setSelected((now) => now.filter((id) => p.tasks.some((t) => t.id === id)));
      },
      (e) => {
        listFailed.current = true;
        setError(errorText(e));
      },
    );
  }
  useEffect(() => kick.current?.(), [selection.profileId]);
  useEffect(() => setProfileId(selection.profileId), [selection.profileId]);
  useCall(() => call("agents.AgentsService", "GetAgentDefaultsConfiguration"), (c) => setPermissions(c.permissions));
  const [enabledClis, setEnabledClis] = useState<string[] | null>(null);
  useCall(
    () => call("providers.SetupService", "LastVersions"),
    (list) => setEnabledClis((list ?? []).filter((v) => v.enabled).map((v) => v.cli)),
    () => setEnabledClis(null),
  );
  useEvent("tasks:changed", (e) => {
    if (e.profileId && pid.current && e.profileId !== pid.current) return;
    kick.current?.();
    setVersion((v) => v + 1);
    // The run on screen follows its own record.
    if (mode.kind === "run" && e.runId === mode.run.id) {
      void call(SERVICE, "GetTaskRun", { profileId: pid.current, taskId: mode.run.taskId, runId: mode.run.id }).then(
        // Only while that run is still on screen: the user may have gone back meanwhile.
        (r) => setMode((m) => (m.kind === "run" && m.run.id === r.run.id ? { kind: "run", run: r.run } : m)),
        () => undefined,
      );
    }
  });

  // `failed` says what did not happen, for a failure of the data folder told as a sentence.
  const act = async (what: () => Promise<unknown>, done: string, failed = "the change was not saved") => {
    setError("");
    setErrorDetail("");
    setStatus("");
    try {
      await what();
      if (done) setStatus(done);
    } catch (e) {
      const storage = storageFailure(readable(e), failed);
      setError(storage ? storage.sentence : readable(e));
      setErrorDetail(storage ? storage.detail : "");
    }
    kick.current?.();
  };
  const start = (t: tasks.TaskView) =>
    act(async () => {
      const r = await call(SERVICE, "StartTaskRun", { profileId, taskId: t.id });
      setStatus(r.existingRun ? `${t.name} is already ${STATUS_WORDS[r.run.status]?.toLowerCase() ?? r.run.status}.` : `Started ${t.name}.`);
    }, "", "the Task could not start");
  const cancel = (taskId: string, runId: string, name: string) =>
    act(() => call(SERVICE, "CancelTaskRun", { profileId, taskId, runId }), `Canceled the run of ${name}.`);
  const openRun = async (r: tasks.TaskRunView) => {
    setMode({ kind: "run", run: r });
    if (r.unread) await call(SERVICE, "MarkTaskRunRead", { profileId, taskId: r.taskId, runId: r.id }).catch(() => undefined);
  };
  const askHalvor = () =>
    act(async () => {
      const req = await call(SERVICE, "PrepareTaskCreation", { profileId, brief });
      await call("conversation.ChatService", "SendMessage", {
        profileId,
        agentId: "assistant",
        stream: "in-app-default",
        body: req.body,
        clientNonce: newClientNonce(),
      });
      setBrief("");
      navigate({ page: "chat", agentId: "assistant" });
    }, "");
  const createGroup = () =>
    act(async () => {
      await call(SERVICE, "CreateTaskGroup", { profileId, name: newGroup });
      setNewGroup("");
    }, `Created the Group ${newGroup.trim()}.`);

  // Drag and drop: an entry lands only on a parent the directory allows.
  const onDragStart = (item: DragItem) => (e: DragEvent) => {
    drag.current = item;
    e.dataTransfer?.setData("text/plain", item.id);
  };
  const canDrop = (parent: string) => !!drag.current && drag.current.allowed.includes(parent);
  const dropOn = (parent: string, beforeId: string) => (e: DragEvent) => {
    e.preventDefault();
    e.stopPropagation();
    setDropTarget(null);
    const item = drag.current;
    drag.current = null;
    if (!item || !item.allowed.includes(parent) || item.id === beforeId) return;
    void act(() => call(SERVICE, "MoveTaskDirectoryItem", { profileId, kind: item.kind, id: item.id, parentGroupId: parent, beforeId }), "Moved.");
  };
  const over = (parent: string) => (e: DragEvent) => {
    if (!canDrop(parent)) return;
    e.preventDefault();
    setDropTarget(parent);
  };

  if (!page) {
    return (
      <section className="tasks" id="tasks">
        <h1>Tasks</h1>
        <p className="form-error" role="alert">
          {error}
        </p>
      </section>
    );
  }
  const byId = new Map(page.tasks.map((t) => [t.id, t]));
  const agentOf = (id: string) => page.agents.find((a) => a.id === id);
  const toggle = (id: string) => setSelected((now) => (now.includes(id) ? now.filter((x) => x !== id) : [...now, id]));
  const row = (n: tasks.TaskDirectoryNode, parent: string) => {
    const t = byId.get(n.id);
    if (!t) return null;
    return (
      <div onDragOver={over(parent)} onDrop={dropOn(parent, n.id)}>
        <TaskRow
          task={t}
          agent={agentOf(t.agentId)}
          selected={selected.includes(t.id)}
          onSelect={() => toggle(t.id)}
          onOpen={() => setMode({ kind: "form", editing: t })}
          onStart={() => void start(t)}
          onCancel={() => t.activeRun && void cancel(t.id, t.activeRun.id, t.name)}
          movable={n.movable}
          onDragStart={onDragStart({ kind: "task", id: t.id, allowed: n.allowedParentGroupIds })}
        />
      </div>
    );
  };
  const groupOf = (id: string) => page.groups.find((g) => g.id === id);

  return (
    <section className="tasks" id="tasks">
      <div className="page-head">
        <h1>Tasks</h1>
        {mode.kind === "list" && (
          <div className="tasks-head-actions">
            <button type="button" id="tasks-new" disabled={page.agents.length === 0} onClick={() => setMode({ kind: "form", editing: null })}>
              New Task
            </button>
          </div>
        )}
      </div>
      <p className="form-error" id="tasks-error" role="alert">
        {error}
      </p>
      <FailureDetails id="tasks-error-detail" detail={errorDetail} />
      <p className="status" id="tasks-status" role="status">
        {status}
      </p>
      {mode.kind === "form" && (
        <TaskForm
          key={mode.editing?.id ?? "new"}
          profileId={profileId}
          page={page}
          editing={mode.editing}
          permissions={permissions}
          enabledClis={enabledClis}
          onDone={(m) => {
            setMode({ kind: "list" });
            if (m) setStatus(m);
            kick.current?.();
          }}
        />
      )}
      {mode.kind === "run" && (
        <RunView
          profileId={profileId}
          run={mode.run}
          onBack={() => setMode({ kind: "list" })}
          onCancel={() => void cancel(mode.run.taskId, mode.run.id, mode.run.taskName)}
        />
      )}
      {mode.kind === "list" && (
        <>
          {selected.length > 0 && (
            <BulkPanel
              key={selected.join(",")}
              profileId={profileId}
              page={page}
              ids={selected}
              onDone={(m) => {
                setSelected([]);
                setStatus(m);
                kick.current?.();
              }}
            />
          )}
          {page.tasks.length === 0 && <p className="tasks-empty">No Tasks yet. Make one, or ask Halvor to propose one.</p>}
          <div className={dropTarget === "" ? "tasks-directory drop" : "tasks-directory"} id="tasks-directory" onDragOver={over("")} onDrop={dropOn("", "")}>
            {page.directory.map((n) => {
              if (n.kind !== "group") return row(n, "");
              const g = groupOf(n.id);
              return (
                <div
                  className={dropTarget === n.id ? "tasks-group drop" : "tasks-group"}
                  data-group={n.id}
                  data-name={g?.name}
                  draggable={n.movable}
                  onDragStart={onDragStart({ kind: "group", id: n.id, allowed: n.allowedParentGroupIds })}
                  onDragOver={over(n.id)}
                  onDrop={dropOn(n.id, "")}
                >
                  {renaming === n.id ? (
                    <GroupRename
                      profileId={profileId}
                      id={n.id}
                      name={g?.name ?? n.id}
                      broken={g?.integrity.status === "broken"}
                      onDone={(m) => {
                        setRenaming("");
                        if (m) setStatus(m);
                        kick.current?.();
                      }}
                    />
                  ) : (
                    <h3>
                      {g?.name ?? n.id} <small>{plural(g?.count ?? n.children.length, "Task", "Tasks")}</small>
                      {g?.integrity.status === "broken" && <span className="tasks-reason">{g.integrity.reasons?.join(" ")}</span>}
                      <button type="button" className="link tasks-group-rename" onClick={() => setRenaming(n.id)}>
                        {g?.integrity.status === "broken" ? "Rename to repair" : "Rename"}
                      </button>
                      <button
                        type="button"
                        className="link tasks-group-delete"
                        onClick={() => void act(() => call(SERVICE, "DeleteTaskGroup", { profileId, id: n.id }), `Deleted the Group ${g?.name ?? ""}; its Tasks are Ungrouped.`)}
                      >
                        Delete Group
                      </button>
                    </h3>
                  )}
                  {n.children.length === 0 && <p className="tasks-empty">Drop Tasks here.</p>}
                  {n.children.map((c) => row(c, n.id))}
                </div>
              );
            })}
          </div>
          <div className="tasks-row tasks-new-group">
            <input id="tasks-group-name" placeholder="New Group name" value={newGroup} onInput={(e) => setNewGroup(e.currentTarget.value)} />
            <button type="button" id="tasks-group-create" onClick={() => void createGroup()}>
              Add Group
            </button>
          </div>
          <div className="tasks-row tasks-ask">
            <input id="tasks-ask-brief" placeholder="Describe a Task for Halvor to propose" value={brief} onInput={(e) => setBrief(e.currentTarget.value)} />
            <button type="button" id="tasks-ask" onClick={() => void askHalvor()}>
              Ask Halvor
            </button>
          </div>
          <RunHistory profileId={profileId} page={page} version={version} onOpen={(r) => void openRun(r)} />
        </>
      )}
    </section>
  );
}

export const tasksPage: Page = { id: "tasks", title: "Tasks", component: TasksPage };
