// The Skills page of this window's Profile: every Skill in directory order with its health and
// reasons, filtered by Group, Agent and text, with the counts, the entries in Agent folders
// that are not the program's and the repair warning; the create form (or a request to an Agent
// to write the Skill), the edit form, the assignment picker with its live preview, bulk move,
// access and delete, and the removal of a broken Skill by its typed id. On "skills:changed"
// the page asks again, with at most one query in flight and one waiting.

import { useEffect, useRef, useState } from "preact/hooks";
import type { agents, skills } from "../generated/api";
import { fieldsOf, FormActions, plural, TypedConfirmation, useForm } from "../components/forms";
import { navigate } from "../nav";
import { useEvent, type Page } from "../page";
import { listProfiles } from "../profiles";
import { call, errorText } from "../runtime";
import { useSelection } from "../selection";
import { newClientNonce } from "./chat";
import "./skills.css";

const SERVICE = "skills.SkillsService";
const STREAM = "in-app-default";
const ALL: skills.Assignment = { global: true };

// One query in flight and at most one waiting: a burst of change notices asks once more after
// the running query, not once per notice.
export function latestOnly<T>(run: () => Promise<T>, apply: (v: T) => void, fail: (e: unknown) => void) {
  let running = false;
  let pending = false;
  const kick = (): void => {
    if (running) {
      pending = true;
      return;
    }
    running = true;
    run().then(apply, fail).finally(() => {
      running = false;
      if (pending) {
        pending = false;
        kick();
      }
    });
  };
  return kick;
}

function agentsOf(nodes: agents.AgentDirectoryNode[]): agents.AgentSummary[] {
  const out: agents.AgentSummary[] = [];
  for (const n of nodes) {
    if (n.kind === "agent") out.push(n.agent);
    out.push(...agentsOf(n.children));
  }
  return out;
}

// Everyone, each Agent Group and each Agent as a checkbox; a click asks the service what the
// assignment becomes, so the picker shows exactly what will be saved.
function AssignmentPicker(props: {
  profileId: string;
  directory: agents.AgentDirectory | null;
  value: skills.Assignment;
  onChange: (a: skills.Assignment) => void;
  prefix: string;
}) {
  const [draft, setDraft] = useState<skills.AssignmentDraft | null>(null);
  const [error, setError] = useState("");
  // A click waits for the answer to the one before: each toggle applies to what is shown.
  const [busy, setBusy] = useState(false);
  const preview = (toggle?: skills.AssignmentToggle) => {
    if (toggle) setBusy(true);
    return call(SERVICE, "PreviewSkillAssignment", {
      profileId: props.profileId,
      draft: { assignment: props.value, toggle: toggle ?? null },
    }).then(
      (d) => {
        setDraft(d);
        setError("");
        if (toggle) props.onChange(d.assignment);
      },
      (e) => setError(errorText(e)),
    ).finally(() => toggle && setBusy(false));
  };
  useEffect(() => void preview(), [props.profileId, JSON.stringify(props.value)]);
  const agentSet = new Set(draft?.selectedAgentIds ?? []);
  const groupSet = new Set(draft?.selectedGroupIds ?? []);
  const row = (node: agents.AgentDirectoryNode, depth: number): preact.JSX.Element => (
    <div className="skills-picker-row" style={{ paddingLeft: `${depth * 1.2}em` }}>
      <label>
        <input
          type="checkbox"
          id={`${props.prefix}-pick-${node.kind}-${node.id}`}
          checked={node.kind === "agent" ? agentSet.has(node.id) : groupSet.has(node.id)}
          disabled={busy}
          onChange={() => void preview({ kind: node.kind, id: node.id })}
        />
        {node.kind === "agent" ? node.agent.name : `${node.group.emoji ? node.group.emoji + " " : ""}${node.group.name}`}
      </label>
      {node.children.map((c) => row(c, depth + 1))}
    </div>
  );
  return (
    <div className="skills-picker" id={`${props.prefix}-picker`} data-busy={busy ? "true" : undefined}>
      <label>
        <input
          type="checkbox"
          id={`${props.prefix}-pick-all`}
          checked={!!draft?.assignment.global}
          disabled={busy}
          onChange={() => void preview({ kind: "all", id: "" })}
        />
        All Agents
      </label>
      {(props.directory?.roots ?? []).map((n) => row(n, 1))}
      <p className="form-error" role="alert">
        {error}
      </p>
    </div>
  );
}

function GroupSelect(props: { id: string; groups: skills.SkillGroupChoice[]; value: string; onInput: (v: string) => void }) {
  return (
    <select id={props.id} value={props.value} onChange={(e) => props.onInput((e.currentTarget as HTMLSelectElement).value)}>
      {props.groups.map((g) => (
        <option value={g.folder}>{g.name}</option>
      ))}
    </select>
  );
}

type Mode =
  | { kind: "list" }
  | { kind: "create" }
  | { kind: "edit"; skill: skills.ManagedSkill }
  | { kind: "remove-broken"; skill: skills.ManagedSkill };

function SkillForm(props: {
  profileId: string;
  page: skills.ManagementPage;
  editing?: skills.ManagedSkill;
  onDone: (status: string) => void;
}) {
  const editing = props.editing;
  const form = useForm(["name", "folder", "description", "instructions", "brief", "assignment"]);
  const F = fieldsOf("skill-form", form.errors.fields);
  const [name, setName] = useState(editing ? editing.skill.displayName || editing.skill.name : "");
  const [folder, setFolder] = useState(editing?.skill.folder ?? "");
  const [description, setDescription] = useState(editing?.skill.description ?? "");
  const [instructions, setInstructions] = useState<string | null>(editing ? null : "");
  const [assignment, setAssignment] = useState<skills.Assignment>(editing?.assignment ?? ALL);
  const [brief, setBrief] = useState("");
  const [importing, setImporting] = useState(false);
  const [askAgent, setAskAgent] = useState(props.page.agents[0]?.id ?? "");
  useEffect(() => {
    if (!editing) return;
    call(SERVICE, "SkillContents", { profileId: props.profileId, id: editing.skill.id }).then(
      (c) => setInstructions(c.instructions),
      () => setInstructions(""),
    );
  }, [editing?.skill.id]);

  const save = async () => {
    if (!editing) {
      const s = await call(SERVICE, "CreateSkill", {
        profileId: props.profileId,
        name,
        folder,
        description,
        instructions: instructions ?? "",
        assignment,
      });
      props.onDone(`Created ${s.displayName || s.name}.`);
      return;
    }
    const edit: skills.EditInput = { id: editing.skill.id, name, description, folder, assignment };
    if (instructions !== null) edit.instructions = instructions;
    const out = await call(SERVICE, "EditSkill", { profileId: props.profileId, edit });
    props.onDone(out.message || `Saved ${out.skill.displayName || out.skill.name}.`);
  };
  const ask = form.submit(async () => {
    const req = await call(SERVICE, "PrepareSkillCreation", {
      profileId: props.profileId,
      request: { brief, import: importing, assignment },
    });
    await call("conversation.ChatService", "SendMessage", {
      profileId: props.profileId,
      agentId: askAgent,
      stream: STREAM,
      body: req.body,
      clientNonce: newClientNonce(),
    });
    navigate({ page: "chat", agentId: askAgent });
  });

  return (
    <div className="skills-form">
      <form id="skill-form" noValidate onSubmit={form.submit(save)}>
        <h2>{editing ? `Edit ${editing.skill.displayName || editing.skill.name}` : "New Skill"}</h2>
        {F("name", "Name", <input id="skill-form-name" value={name} onInput={(e) => setName(e.currentTarget.value)} />)}
        {F("folder", "Group", <GroupSelect id="skill-form-folder" groups={props.page.groups} value={folder} onInput={setFolder} />)}
        {F(
          "description",
          "Description",
          <textarea id="skill-form-description" value={description} onInput={(e) => setDescription(e.currentTarget.value)} />,
        )}
        {F(
          "instructions",
          "Instructions",
          <textarea
            id="skill-form-instructions"
            rows={8}
            value={instructions ?? ""}
            disabled={instructions === null}
            onInput={(e) => setInstructions(e.currentTarget.value)}
          />,
        )}
        {F(
          "assignment",
          "Agents",
          <AssignmentPicker
            prefix="skill-form"
            profileId={props.profileId}
            directory={props.page.assignmentDirectory}
            value={assignment}
            onChange={setAssignment}
          />,
        )}
        <FormActions
          errorId="skill-form-error"
          error={form.errors.form}
          submitId="skill-form-save"
          submitLabel={editing ? "Save" : "Create"}
          disabled={form.busy}
          cancelId="skill-form-cancel"
          onCancel={() => props.onDone("")}
        />
      </form>
      {!editing && (
        <form id="skill-ask" noValidate onSubmit={ask}>
          <h3>Or ask an Agent to write it</h3>
          {F("brief", "What should the Skill do?", <textarea id="skill-form-brief" value={brief} onInput={(e) => setBrief(e.currentTarget.value)} />)}
          <label>
            <input type="checkbox" id="skill-ask-import" checked={importing} onChange={(e) => setImporting(e.currentTarget.checked)} />
            Import an existing Skill from attached files
          </label>
          <select id="skill-ask-agent" value={askAgent} onChange={(e) => setAskAgent(e.currentTarget.value)}>
            {props.page.agents.map((a) => (
              <option value={a.id}>{a.name}</option>
            ))}
          </select>
          <button type="submit" id="skill-ask-send" disabled={form.busy || !askAgent}>
            Ask the Agent
          </button>
        </form>
      )}
    </div>
  );
}

function RemoveBroken(props: { profileId: string; skill: skills.ManagedSkill; onDone: (status: string) => void }) {
  const form = useForm(["confirmationId"]);
  const [typed, setTyped] = useState("");
  const remove = async () => {
    await call(SERVICE, "RemoveBrokenSkill", { profileId: props.profileId, id: props.skill.skill.id, confirmationId: typed });
    props.onDone(`Removed ${props.skill.skill.id}.`);
  };
  return (
    <form id="skill-remove-broken" noValidate onSubmit={form.submit(remove)}>
      <h2>Remove the broken Skill {props.skill.skill.id}</h2>
      <p>Its folder and everything in it are deleted.</p>
      <TypedConfirmation
        id="skill-remove-confirmation"
        expected={props.skill.skill.id}
        value={typed}
        onInput={setTyped}
        error={form.errors.fields.confirmationId}
        spellcheck={false}
      />
      <FormActions
        errorId="skill-remove-error"
        error={form.errors.form}
        submitId="skill-remove-submit"
        submitLabel="Remove"
        danger
        disabled={form.busy}
        cancelId="skill-remove-cancel"
        onCancel={() => props.onDone("")}
      />
    </form>
  );
}

function BulkBar(props: { profileId: string; page: skills.ManagementPage; ids: string[]; onDone: (status: string) => void }) {
  const [folder, setFolder] = useState("");
  const [assignment, setAssignment] = useState<skills.Assignment>(ALL);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const outcome = (what: string, o: skills.BulkSkillOutcome) =>
    props.onDone(o.completed ? `${what} ${plural(o.appliedCount, "Skill", "Skills")}.` : o.message);
  const run = (fn: () => Promise<void>) => {
    setBusy(true);
    setError("");
    fn()
      .catch((e) => setError(errorText(e)))
      .finally(() => setBusy(false));
  };
  const edit = (change: Partial<skills.BulkEditInput>, what: string) =>
    run(async () => outcome(what, await call(SERVICE, "BulkEditSkills", { profileId: props.profileId, edit: { ids: props.ids, ...change } })));
  return (
    <div className="skills-bulk" id="skills-bulk">
      <span id="skills-bulk-count">{plural(props.ids.length, "Skill", "Skills")} selected</span>
      <GroupSelect id="skills-bulk-folder" groups={props.page.groups} value={folder} onInput={setFolder} />
      <button type="button" id="skills-bulk-move" disabled={busy} onClick={() => edit({ folder }, "Moved")}>
        Move
      </button>
      <details>
        <summary>Agent access</summary>
        <AssignmentPicker prefix="skills-bulk" profileId={props.profileId} directory={props.page.assignmentDirectory} value={assignment} onChange={setAssignment} />
        <button type="button" id="skills-bulk-assign" disabled={busy} onClick={() => edit({ assignment }, "Updated")}>
          Set access
        </button>
      </details>
      <button
        type="button"
        className="danger"
        id="skills-bulk-delete"
        disabled={busy}
        onClick={() =>
          run(async () => outcome("Deleted", await call(SERVICE, "BulkDeleteSkills", { profileId: props.profileId, ids: props.ids })))
        }
      >
        Delete
      </button>
      <p className="form-error" id="skills-bulk-error" role="alert">
        {error}
      </p>
    </div>
  );
}

function SkillsPage() {
  const selection = useSelection();
  const [profileId, setProfileId] = useState(selection.profileId);
  const [page, setPage] = useState<skills.ManagementPage | null>(null);
  const [error, setError] = useState("");
  const [status, setStatus] = useState("");
  const [mode, setMode] = useState<Mode>({ kind: "list" });
  const [search, setSearch] = useState("");
  const [folder, setFolder] = useState<string | null>(null);
  const [agent, setAgent] = useState<skills.AgentFilter | null>(null);
  const [selected, setSelected] = useState<string[]>([]);

  const query = useRef({ profileId, search, folder, agent });
  query.current = { profileId, search, folder, agent };
  const live = useRef(true);
  const refetch = useRef(
    latestOnly(
      async () => {
        const q = query.current;
        const id = q.profileId || (await listProfiles()).selectedProfileId;
        return call(SERVICE, "QuerySkills", { profileId: id, query: { search: q.search, folder: q.folder, agent: q.agent } });
      },
      (p) => {
        if (!live.current) return;
        setPage(p);
        setError("");
        setSelected((s) => s.filter((id) => p.skills.some((m) => m.skill.id === id)));
      },
      (e) => live.current && setError(errorText(e)),
    ),
  );
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  useEffect(() => {
    if (selection.profileId) setProfileId(selection.profileId);
    else void listProfiles().then((l) => setProfileId(l.selectedProfileId));
  }, [selection.profileId]);
  useEffect(() => refetch.current(), [profileId, search, folder, JSON.stringify(agent)]);
  useEvent("skills:changed", (e) => {
    if (!profileId || e.profileId === profileId) refetch.current();
  });
  useEvent("host:events-connected", () => refetch.current());

  const done = (message: string) => {
    setMode({ kind: "list" });
    setStatus(message);
    setSelected([]);
    refetch.current();
  };
  const directoryAgents = page ? agentsOf(page.agentDirectory.roots) : [];

  if (page && profileId && mode.kind === "create") return <SkillForm profileId={profileId} page={page} onDone={done} />;
  if (page && profileId && mode.kind === "edit") return <SkillForm profileId={profileId} page={page} editing={mode.skill} onDone={done} />;
  if (profileId && mode.kind === "remove-broken") return <RemoveBroken profileId={profileId} skill={mode.skill} onDone={done} />;

  return (
    <section className="skills-page" id="skills-page">
      <header className="skills-header">
        <h1>Skills</h1>
        <button type="button" id="skills-create" disabled={!page} onClick={() => setMode({ kind: "create" })}>
          New Skill
        </button>
      </header>
      <div className="skills-filters">
        <input
          id="skills-search"
          type="search"
          placeholder="Search Skills"
          value={search}
          onInput={(e) => setSearch(e.currentTarget.value)}
        />
        <select
          id="skills-filter-folder"
          value={folder === null ? "*" : folder}
          onChange={(e) => {
            const v = e.currentTarget.value;
            setFolder(v === "*" ? null : v);
          }}
        >
          <option value="*">All Groups</option>
          {(page?.groups ?? []).map((g) => (
            <option value={g.folder}>
              {g.name} ({g.count})
            </option>
          ))}
        </select>
        <select
          id="skills-filter-agent"
          value={agent ? `${agent.kind}:${agent.id}` : ""}
          onChange={(e) => {
            const v = e.currentTarget.value;
            const i = v.indexOf(":");
            setAgent(v ? { kind: v.slice(0, i), id: v.slice(i + 1) } : null);
          }}
        >
          <option value="">All Agents</option>
          {directoryAgents.map((a) => (
            <option value={`agent:${a.id}`}>{a.name}</option>
          ))}
        </select>
      </div>
      {page && (
        <p className="skills-counts" id="skills-counts">
          {page.visibleCount === page.totalCount
            ? plural(page.totalCount, "Skill", "Skills")
            : `${page.visibleCount.toLocaleString()} of ${plural(page.totalCount, "Skill", "Skills")}`}
        </p>
      )}
      {page?.warning && (
        <p className="warning" id="skills-warning">
          {page.warning}
        </p>
      )}
      {page && page.foreign.length > 0 && (
        <div className="warning" id="skills-foreign">
          <p>These entries in Agent folders are not Tarnwick's and were left alone:</p>
          <ul>
            {page.foreign.map((f) => (
              <li>
                {f.path} ({f.kind}
                {f.target ? ` → ${f.target}` : ""})
              </li>
            ))}
          </ul>
        </div>
      )}
      <p className="form-error" id="skills-error" role="alert">
        {error}
      </p>
      <p className="status" id="skills-status" role="status">
        {status}
      </p>
      {page && profileId && selected.length > 0 && <BulkBar profileId={profileId} page={page} ids={selected} onDone={done} />}
      <ul className="skills-list" id="skills-list">
        {(page?.skills ?? []).map((s) => {
          const broken = s.integrity.status === "broken";
          return (
            <li className={`skills-row ${s.integrity.status || "healthy"}`} data-id={s.skill.id}>
              <input
                type="checkbox"
                aria-label={`Select ${s.skill.id}`}
                checked={selected.includes(s.skill.id)}
                onChange={(e) => {
                  const on = e.currentTarget.checked;
                  setSelected((cur) => (on ? [...cur, s.skill.id] : cur.filter((x) => x !== s.skill.id)));
                }}
              />
              <div className="skills-row-main">
                <strong>{s.skill.displayName || s.skill.name}</strong> <span className="skills-group">{s.groupName}</span>
                <div className="skills-id">{s.skill.id}</div>
                {s.skill.description && <div className="skills-description">{s.skill.description}</div>}
                <div className="skills-access">{s.accessSummary?.label ?? ""}</div>
                {s.integrity.reasons.length > 0 && (
                  <ul className="skills-reasons">
                    {s.integrity.reasons.map((r) => (
                      <li>{r}</li>
                    ))}
                  </ul>
                )}
              </div>
              {broken ? (
                <button type="button" className="danger" onClick={() => setMode({ kind: "remove-broken", skill: s })}>
                  Remove
                </button>
              ) : (
                <button type="button" onClick={() => setMode({ kind: "edit", skill: s })}>
                  Edit
                </button>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export const skillsPage: Page = { id: "skills", title: "Skills", component: SkillsPage };
