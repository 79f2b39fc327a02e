// The directory's parts: a Task's row with its health, next start and Start now or Cancel, the
// panel of the selected Tasks (another Agent, or delete with what it removes), and a Group's
// heading while it is renamed.

import { useRef, useState } from "preact/hooks";
import type { tasks } from "../../generated/api";
import { bytes, plural } from "../../components/forms";
import { call } from "../../runtime";
import { Avatar, readable, scheduleWords, SERVICE, startsAt, StatusBadge, when } from "./shared";

export interface DragItem {
  kind: string;
  id: string;
  allowed: string[];
}

export function TaskRow(props: {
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

// ---- bulk actions ----

export function BulkPanel(props: { profileId: string; page: tasks.ListTasksResponse; ids: string[]; onDone: (message: string) => void }) {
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
export function GroupRename(props: { profileId: string; id: string; name: string; broken: boolean; onDone: (message: string) => void }) {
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
        maxLength={80}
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
