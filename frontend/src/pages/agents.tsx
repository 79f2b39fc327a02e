// The Agents page: the directory of this window's Profile (the built-in assistant, Groups and
// Agents in order; broken and degraded entries with their reasons), dragging entries to the
// parents the directory allows, the create and edit forms of Agents and Groups, the removal
// of broken Agents, and each Agent's own page.

import { useEffect, useRef, useState } from "preact/hooks";
import type { agents } from "../generated/api";
import { useCall, useEvent, type Page } from "../page";
import { call, errorText, formErrors } from "../runtime";
import { listProfiles } from "../profiles";
import { useSelection } from "../selection";
import { AgentView } from "./agents/agent";
import { RemoveBrokenPanel } from "./agents/deletion";
import { AgentForm, GroupForm } from "./agents/forms";
import { DirectoryTree, flatGroups, type MoveTarget } from "./agents/tree";
import "./agents/agents.css";

type Mode =
  | { kind: "list" }
  | { kind: "create" }
  | { kind: "group"; editing?: agents.GroupSummary }
  | { kind: "agent"; summary: agents.AgentSummary }
  | { kind: "remove-broken"; summary: agents.AgentSummary };

function AgentsPage() {
  const selection = useSelection();
  const profileId = selection.profileId;
  const [directory, setDirectory] = useState<agents.AgentDirectory | null>(null);
  const [mode, setMode] = useState<Mode>({ kind: "list" });
  const [error, setError] = useState("");
  const [status, setStatus] = useState("");

  // Calls name the Profile; before this window knows its Profile, the list tells it.
  const load = async () => {
    const id = profileId || (await listProfiles()).selectedProfileId;
    return call("agents.AgentsService", "GetAgentDirectory", { profileId: id });
  };
  const reload = () =>
    load().then(
      (d) => {
        setDirectory(d);
        setError("");
      },
      (err) => setError(errorText(err)),
    );
  useCall(load, setDirectory, (err) => setError(errorText(err)));
  useEvent("agents:list-changed", () => void reload());
  // Another Profile shown in this window: its directory, from the list.
  const shown = useRef(profileId);
  useEffect(() => {
    if (shown.current === profileId) return;
    if (shown.current) setMode({ kind: "list" });
    shown.current = profileId;
    void reload();
  }, [profileId]);

  const groups = directory ? flatGroups(directory.roots) : [];
  const back = () => {
    setMode({ kind: "list" });
    void reload();
  };
  const fail = (err: unknown) => setError(formErrors(err).map((e) => e.message).join(" "));
  const move = async (t: MoveTarget) => {
    setError("");
    setStatus("");
    try {
      await call("agents.AgentsService", "MoveAgentDirectoryItem", { profileId, ...t });
      setStatus("Moved.");
    } catch (err) {
      fail(err);
    }
    void reload();
  };
  const deleteGroup = async (g: agents.GroupSummary) => {
    setError("");
    setStatus("");
    try {
      await call("agents.AgentsService", "DeleteGroup", { profileId, groupId: g.id });
      setStatus(`Deleted the Group ${g.name}.`);
    } catch (err) {
      fail(err);
    }
    void reload();
  };

  if (mode.kind === "agent" && profileId) {
    return <AgentView key={`agent-${mode.summary.id}`} profileId={profileId} summary={mode.summary} groups={groups} onBack={back} />;
  }
  return (
    <section className="agents" id="agents">
      <div className="page-head">
        <h1>Agents</h1>
        {mode.kind === "list" && (
          <div className="agents-entry-actions">
            <button type="button" id="agents-new" disabled={!directory} onClick={() => setMode({ kind: "create" })}>
              New Agent
            </button>
            <button type="button" id="agents-new-group" disabled={!directory} onClick={() => setMode({ kind: "group" })}>
              New Group
            </button>
          </div>
        )}
      </div>
      <p className="form-error" id="agents-error" role="alert">
        {error}
      </p>
      <p className="status" id="agents-status" role="status">
        {status}
      </p>
      {mode.kind === "create" && <AgentForm key="create" profileId={profileId} groups={groups} onDone={back} />}
      {mode.kind === "group" && (
        <GroupForm key={`group-${mode.editing?.id ?? ""}`} profileId={profileId} editing={mode.editing} groups={groups} onDone={back} />
      )}
      {mode.kind === "remove-broken" && <RemoveBrokenPanel key={`broken-${mode.summary.id}`} profileId={profileId} agent={mode.summary} onDone={back} />}
      {mode.kind === "list" && directory && (
        <DirectoryTree
          directory={directory}
          actions={{
            openAgent: (summary) => setMode({ kind: "agent", summary }),
            editGroup: (g) => setMode({ kind: "group", editing: g }),
            deleteGroup: (g) => void deleteGroup(g),
            removeBroken: (summary) => setMode({ kind: "remove-broken", summary }),
            move: (t) => void move(t),
          }}
        />
      )}
    </section>
  );
}

export const agentsPage: Page = { id: "agents", title: "Agents", component: AgentsPage };
