// The Tasks page of this window's Profile: the directory of Task Groups and Tasks (dragged onto
// the parents the directory allows), each Task's health and why it cannot run, the Task form
// (Agent, prompt, preload, input sources, output folder, permission modes, schedule with its
// live preview), Start now and Cancel, bulk Agent change and bulk delete with their impact,
// a request to Halvor to propose a Task, and the run history in pages of 50 with its filters
// and each run's view. "Open folder" is the window's. On "tasks:changed" the page asks again,
// with at most one query in flight and one waiting.
//
// This file holds the page and its directory; its parts are in tasks/: the Task form (form.tsx)
// with its schedule (schedule.tsx), the rows, the bulk panel and a Group's rename (list.tsx), the
// run history (history.tsx), one run (run.tsx) and what they share (shared.tsx).

import { useEffect, useRef, useState } from "preact/hooks";
import type { agents, tasks } from "../generated/api";
import { FailureDetails, plural, storageFailure } from "../components/forms";
import { navigate } from "../nav";
import { useCall, useEvent, type Page } from "../page";
import { listProfiles } from "../profiles";
import { call, errorText } from "../runtime";
import { useSelection } from "../selection";
import { newClientNonce } from "./chat";
import { latestOnly } from "./skills";
import { TaskForm } from "./tasks/form";
import { RunHistory } from "./tasks/history";
import { BulkPanel, GroupRename, TaskRow, type DragItem } from "./tasks/list";
import { RunView } from "./tasks/run";
import { readable, SERVICE, STATUS_WORDS } from "./tasks/shared";
import "./tasks.css";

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
            <input id="tasks-group-name" placeholder="New Group name" maxLength={80} value={newGroup} onInput={(e) => setNewGroup(e.currentTarget.value)} />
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
