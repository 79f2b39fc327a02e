// The Task form, new or editing: name, Agent, prompt, the Memory it starts with, input files
// and folders, where runs put their files, permission modes for the CLIs turned on, the schedule,
// posting the reply to chat and, for a new Task, its Group.

import { useState } from "preact/hooks";
import type { agents, tasks } from "../../generated/api";
import { AddInputSources, FileBrowser } from "../../components/input-sources";
import { fieldsOf, FormActions, useForm } from "../../components/forms";
import { cliName, PRELOAD_LEVELS } from "../../components/stage-controls";
import { call, isNativeWindow } from "../../runtime";
import { NEW_SCHEDULE, ScheduleEditor } from "./schedule";
import { Avatar, readable, SERVICE } from "./shared";

interface FormProps {
  profileId: string;
  page: tasks.ListTasksResponse;
  editing: tasks.TaskView | null;
  permissions: agents.PermissionControl[];
  // The CLIs turned on in Settings; null while unknown (every picker is offered then).
  enabledClis: string[] | null;
  onDone: (message: string) => void;
}

export function TaskForm(props: FormProps) {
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
      {F("name", "Name", <input id="task-form-name" maxLength={120} value={name} onInput={(e) => setName(e.currentTarget.value)} />)}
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
      {F("prompt", "What the Agent does", <textarea id="task-form-prompt" rows={5} maxLength={100000} value={prompt} onInput={(e) => setPrompt(e.currentTarget.value)} />)}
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
