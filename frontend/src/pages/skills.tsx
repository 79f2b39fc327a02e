// The Skills page of this window's Profile: every Skill in directory order with its health and
// reasons, filtered by Group, Agent and text, with the counts, the entries in Agent folders
// that are not the program's and the repair warning; the create form (or a request to an Agent
// to write the Skill), the edit form, the assignment picker with its live preview, bulk move,
// access, copy and delete, and the removal of a broken Skill by its typed id. Skills and
// Groups are shown as the Group tree and arranged by dragging them to the places the directory
// allows (a Group never inside a Group); Groups are created, renamed and deleted after the
// Skills that name their Skills are shown; Skills are copied into another Profile with the
// access chosen there; "Open folder" shows a Skill's folder from the window only. On
// "skills:changed" the page asks again, with at most one query in flight and one waiting.

import { useEffect, useRef, useState } from "preact/hooks";
import type { agents, skills } from "../generated/api";
import { fieldsOf, FormActions, plural, TypedConfirmation, useForm } from "../components/forms";
import { navigate } from "../nav";
import { useEvent, type Page } from "../page";
import { listProfiles } from "../profiles";
import { call, errorText, formErrors, isNativeWindow } from "../runtime";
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

// What a failed call says to a reader: its form messages, or its text.
function readable(err: unknown): string {
  return formErrors(err)
    .map((e) => e.message)
    .join(" ");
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
  | { kind: "remove-broken"; skill: skills.ManagedSkill }
  | { kind: "group"; group?: skills.SkillGroupChoice; deleting?: boolean }
  | { kind: "copy"; skills: skills.ManagedSkill[] };

// The lines of other Skills that name the Skills of a Group, by the names people know them by.
function GroupReferences(props: { refs: skills.Reference[] | null; names: Map<string, string> }) {
  if (props.refs === null) return <p id="skill-group-references">Looking for Skills that name this Group's Skills…</p>;
  if (props.refs.length === 0)
    return <p id="skill-group-references">No other Skill names the Skills of this Group.</p>;
  return (
    <div id="skill-group-references" className="skills-references">
      <p>These Skills name Skills of this Group; their instructions are not changed:</p>
      <ul>
        {props.refs.map((r) => (
          <li>
            <strong>{props.names.get(r.skillId) ?? r.skillId}</strong>, line {r.lineNumber}: <q>{r.lineText.trim()}</q>
          </li>
        ))}
      </ul>
    </div>
  );
}

// Create a Group; rename or delete one after seeing the Skills that name its Skills.
function GroupForm(props: {
  profileId: string;
  page: skills.ManagementPage;
  group?: skills.SkillGroupChoice;
  deleting?: boolean;
  onDone: (status: string) => void;
}) {
  const { group, deleting } = props;
  const form = useForm(["name"]);
  const F = fieldsOf("skill-group", form.errors.fields);
  const initial = group && !deleting ? group.name : "";
  const [refs, setRefs] = useState<skills.Reference[] | null>(group ? null : []);
  useEffect(() => {
    if (!group) return;
    call(SERVICE, "FindSkillGroupReferences", { profileId: props.profileId, folder: group.folder }).then(
      (r) => setRefs(r ?? []),
      (e) => {
        setRefs([]);
        form.setErrors({ fields: {}, form: readable(e) });
      },
    );
  }, [group?.folder]);
  const names = new Map(props.page.skills.map((m) => [m.skill.id, m.skill.displayName || m.skill.name]));
  const save = async () => {
    const name = (document.getElementById("skill-group-name") as HTMLInputElement | null)?.value ?? "";
    if (!group) {
      const g = await call(SERVICE, "CreateSkillGroup", { profileId: props.profileId, name });
      props.onDone(`Created the Group ${g.name}.`);
    } else if (deleting) {
      await call(SERVICE, "DeleteSkillGroup", { profileId: props.profileId, folder: group.folder });
      props.onDone(`Deleted the Group ${group.name}; its Skills are Ungrouped.`);
    } else {
      const g = await call(SERVICE, "RenameSkillGroup", { profileId: props.profileId, folder: group.folder, name });
      props.onDone(`Renamed the Group ${group.name} to ${g.name}.`);
    }
  };
  const title = !group ? "New Group" : deleting ? `Delete the Group ${group.name}` : `Rename the Group ${group.name}`;
  return (
    <form id="skill-group-form" className="skills-form" noValidate onSubmit={form.submit(save)}>
      <h2>{title}</h2>
      {group && <GroupReferences refs={refs} names={names} />}
      {deleting && <p>Its {plural(group?.count ?? 0, "Skill becomes", "Skills become")} Ungrouped; nothing is deleted.</p>}
      {!deleting && F("name", "Name", <input id="skill-group-name" defaultValue={initial} maxLength={80} />)}
      <FormActions
        errorId="skill-group-error"
        error={form.errors.form}
        submitId="skill-group-save"
        submitLabel={!group ? "Create" : deleting ? "Delete" : "Rename"}
        danger={deleting}
        disabled={form.busy || refs === null}
        cancelId="skill-group-cancel"
        onCancel={() => props.onDone("")}
      />
    </form>
  );
}

// Copy one Skill, or a selection, into another Profile: its name and Group there (one Skill),
// and the access its Agents get.
function CopyForm(props: { profileId: string; selection: skills.ManagedSkill[]; onDone: (status: string) => void }) {
  const one = props.selection.length === 1 ? props.selection[0] : null;
  const form = useForm(["name"]);
  const F = fieldsOf("skill-copy", form.errors.fields);
  const [targets, setTargets] = useState<{ id: string; name: string }[] | null>(null);
  const [destination, setDestination] = useState("");
  const [there, setThere] = useState<skills.ManagementPage | null>(null);
  const initialName = one ? one.skill.displayName || one.skill.name : "";
  const [folder, setFolder] = useState(one?.skill.folder ?? "");
  const [assignment, setAssignment] = useState<skills.Assignment>(ALL);
  useEffect(() => {
    void listProfiles().then(
      (l) => {
        const others = l.profiles.filter((p) => p.id !== props.profileId && !p.broken).map((p) => ({ id: p.id, name: p.name || p.id }));
        setTargets(others);
        setDestination(others[0]?.id ?? "");
      },
      (e) => form.setErrors({ fields: {}, form: readable(e) }),
    );
  }, [props.profileId]);
  useEffect(() => {
    setThere(null);
    if (!destination) return;
    call(SERVICE, "QuerySkills", { profileId: destination, query: { search: "" } }).then(setThere, (e) =>
      form.setErrors({ fields: {}, form: readable(e) }),
    );
  }, [destination]);
  const destinationName = targets?.find((t) => t.id === destination)?.name ?? destination;
  // The Group of the Skill stays offered: a copy into a Group the destination lacks makes it.
  const groups = [...(there?.groups ?? [])];
  if (one && one.skill.folder && !groups.some((g) => g.folder === one.skill.folder))
    groups.push({ folder: one.skill.folder, name: `${one.groupName || one.skill.folder} (new there)`, count: 0 });
  const save = async () => {
    if (one) {
      const name = (document.getElementById("skill-copy-name") as HTMLInputElement | null)?.value ?? "";
      const folder = (document.getElementById("skill-copy-folder") as HTMLSelectElement | null)?.value ?? "";
      const out = await call(SERVICE, "CopySkill", {
        sourceProfileId: props.profileId,
        sourceSkillId: one.skill.id,
        destinationProfileId: destination,
        destinationName: name,
        destinationFolder: folder,
        destinationAssignment: assignment,
      });
      const made = out.result?.skill;
      props.onDone(`Copied ${one.skill.displayName || one.skill.name} to ${destinationName} as ${made?.displayName || made?.name || name}.`);
      return;
    }
    const o = await call(SERVICE, "BulkCopySkills", {
      sourceProfileId: props.profileId,
      ids: props.selection.map((m) => m.skill.id),
      destinationProfileId: destination,
      assignment,
    });
    props.onDone(o.completed ? `Copied ${plural(o.appliedCount, "Skill", "Skills")} to ${destinationName}.` : o.message);
  };
  const title = one ? `Copy ${one.skill.displayName || one.skill.name} to another Profile` : `Copy ${plural(props.selection.length, "Skill", "Skills")} to another Profile`;
  return (
    <form id="skill-copy-form" className="skills-form" noValidate onSubmit={form.submit(save)}>
      <h2>{title}</h2>
      {targets !== null && targets.length === 0 && <p id="skill-copy-none">There is no other Profile to copy into.</p>}
      <div className="field">
        <label for="skill-copy-profile">Profile</label>
        <select id="skill-copy-profile" value={destination} onChange={(e) => setDestination(e.currentTarget.value)}>
          {(targets ?? []).map((t) => (
            <option value={t.id}>{t.name}</option>
          ))}
        </select>
      </div>
      {one && F("name", "Name there", <input id="skill-copy-name" defaultValue={initialName} maxLength={80} />)}
      {one && (
        <div className="field">
          <label for="skill-copy-folder">Group there</label>
          <GroupSelect id="skill-copy-folder" groups={groups} value={folder} onInput={setFolder} />
        </div>
      )}
      {!one && <p>Each copy keeps its name and Group; a Group new there keeps its name too.</p>}
      <div className="field">
        <label>Agents there</label>
        {there ? (
          <AssignmentPicker prefix="skill-copy" profileId={destination} directory={there.assignmentDirectory} value={assignment} onChange={setAssignment} />
        ) : (
          <p>Loading the Profile's Agents…</p>
        )}
      </div>
      <FormActions
        errorId="skill-copy-error"
        error={form.errors.form}
        submitId="skill-copy-save"
        submitLabel="Copy"
        disabled={form.busy || !there}
        cancelId="skill-copy-cancel"
        onCancel={() => props.onDone("")}
      />
    </form>
  );
}

// What is dragged, and where it may go: a Skill before another Skill (of any Group), into a
// Group, or to the end of the top level; a Group before another Group or to the end, never
// into a Group.
interface Dragged {
  kind: "skill" | "group";
  id: string;
}
type DropTarget = { kind: "skill"; skill: skills.Skill } | { kind: "group"; folder: string } | { kind: "end" };
function moveFor(d: Dragged, t: DropTarget): { parentFolder: string; beforeId: string } | null {
  if (d.kind === "skill") {
    if (t.kind === "skill") return t.skill.id === d.id ? null : { parentFolder: t.skill.folder, beforeId: t.skill.id };
    if (t.kind === "group") return { parentFolder: t.folder, beforeId: "" };
    return { parentFolder: "", beforeId: "" };
  }
  if (t.kind === "group") return t.folder === d.id ? null : { parentFolder: "", beforeId: t.folder };
  if (t.kind === "end") return { parentFolder: "", beforeId: "" };
  return null;
}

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
        {F("name", "Name", <input id="skill-form-name" value={name} maxLength={80} onInput={(e) => setName(e.currentTarget.value)} />)}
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
          detail={form.errors.detail}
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

function BulkBar(props: {
  profileId: string;
  page: skills.ManagementPage;
  ids: string[];
  onDone: (status: string) => void;
  onCopy: () => void;
}) {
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
      <button type="button" id="skills-bulk-copy" disabled={busy} onClick={props.onCopy}>
        Copy to another Profile
      </button>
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

// The directory as a tree: top-level Skills and Groups in directory order, each Group with its
// Skills; everything may be dragged to the places `moveFor` allows.
function SkillTree(props: {
  page: skills.ManagementPage;
  selected: string[];
  setSelected: (f: (cur: string[]) => string[]) => void;
  onEdit: (s: skills.ManagedSkill) => void;
  onRemove: (s: skills.ManagedSkill) => void;
  onCopy: (s: skills.ManagedSkill) => void;
  onOpen: (s: skills.ManagedSkill) => void;
  onGroup: (g: skills.SkillGroupChoice, deleting: boolean) => void;
  onMove: (d: Dragged, m: { parentFolder: string; beforeId: string }) => void;
  filtered: boolean; // a search or filter narrows the list
}) {
  const { page } = props;
  const dragged = useRef<Dragged | null>(null);
  const [over, setOver] = useState("");
  const native = isNativeWindow();
  // A drop zone: allowed places take the drop, the others show the browser's "no".
  const zone = (key: string, target: DropTarget) => ({
    onDragOver: (e: DragEvent) => {
      if (!dragged.current || !moveFor(dragged.current, target)) return;
      e.preventDefault();
      e.stopPropagation();
      setOver(key);
    },
    onDragLeave: () => setOver((o) => (o === key ? "" : o)),
    onDrop: (e: DragEvent) => {
      const d = dragged.current;
      const m = d && moveFor(d, target);
      setOver("");
      if (!d || !m) return;
      e.preventDefault();
      e.stopPropagation();
      dragged.current = null;
      props.onMove(d, m);
    },
  });
  const source = (d: Dragged) => ({
    draggable: true,
    onDragStart: (e: DragEvent) => {
      dragged.current = d;
      e.stopPropagation();
      e.dataTransfer?.setData("text/plain", d.id);
      if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
    },
    onDragEnd: () => {
      dragged.current = null;
      setOver("");
    },
  });
  const row = (s: skills.ManagedSkill) => {
    const broken = s.integrity.status === "broken";
    const key = `skill:${s.skill.id}`;
    return (
      <li
        className={`skills-row ${s.integrity.status || "healthy"}${over === key ? " drop-before" : ""}`}
        data-id={s.skill.id}
        {...(broken ? {} : source({ kind: "skill", id: s.skill.id }))}
        {...zone(key, { kind: "skill", skill: s.skill })}
      >
        <input
          type="checkbox"
          aria-label={`Select ${s.skill.displayName || s.skill.name}`}
          checked={props.selected.includes(s.skill.id)}
          onChange={(e) => {
            const on = e.currentTarget.checked;
            props.setSelected((cur) => (on ? [...cur, s.skill.id] : cur.filter((x) => x !== s.skill.id)));
          }}
        />
        <div className="skills-row-main">
          <strong>{s.skill.displayName || s.skill.name}</strong>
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
        <div className="skills-row-actions">
          {broken ? (
            <button type="button" className="danger" onClick={() => props.onRemove(s)}>
              Remove
            </button>
          ) : (
            <>
              <button type="button" onClick={() => props.onEdit(s)}>
                Edit
              </button>
              <button type="button" className="skills-copy" onClick={() => props.onCopy(s)}>
                Copy
              </button>
            </>
          )}
          {native && (
            <button type="button" className="skills-open" onClick={() => props.onOpen(s)}>
              Open folder
            </button>
          )}
        </div>
      </li>
    );
  };
  // A Group's Skills are consecutive in directory order; Groups without a shown Skill stand
  // before the next Group of the order that has one.
  const byFolder = new Map<string, skills.ManagedSkill[]>();
  const top: ({ kind: "skill"; s: skills.ManagedSkill } | { kind: "group"; g: skills.SkillGroupChoice })[] = [];
  const groups = page.groups.filter((g) => g.folder);
  let nextGroup = 0;
  const placeGroup = (folder: string) => {
    const at = groups.findIndex((g) => g.folder === folder);
    if (page.folder == null) {
      for (; nextGroup < at; ++nextGroup)
        if (!byFolder.has(groups[nextGroup].folder)) top.push({ kind: "group", g: groups[nextGroup] });
    }
    if (at >= 0) nextGroup = Math.max(nextGroup, at + 1);
    top.push({ kind: "group", g: groups[at] ?? { folder, name: folder, count: 0 } });
  };
  for (const s of page.skills) {
    if (!s.skill.folder) {
      top.push({ kind: "skill", s });
      continue;
    }
    const list = byFolder.get(s.skill.folder);
    if (list) {
      list.push(s);
      continue;
    }
    byFolder.set(s.skill.folder, [s]);
    placeGroup(s.skill.folder);
  }
  if (page.folder == null) {
    for (const g of groups) if (!byFolder.has(g.folder) && !top.some((t) => t.kind === "group" && t.g.folder === g.folder)) top.push({ kind: "group", g });
  }
  if (top.length === 0 && page.folder == null && !props.filtered) {
    return (
      <p className="hint" id="skills-none">
        No Skills yet. Use “New Skill” to write your first one: what an Agent should know or do, in its own words.
      </p>
    );
  }
  return (
    <ul className="skills-list" id="skills-list">
      {top.map((t) => {
        if (t.kind === "skill") return row(t.s);
        const g = t.g;
        const key = `group:${g.folder}`;
        return (
          <li className="skills-group-item" data-group={g.folder}>
            <div
              className={`skills-group-header${over === key ? " drop-into" : ""}`}
              {...source({ kind: "group", id: g.folder })}
              {...zone(key, { kind: "group", folder: g.folder })}
            >
              <strong>{g.name}</strong> <span className="skills-group-count">{plural(g.count, "Skill", "Skills")}</span>
              <span className="skills-group-actions">
                <button type="button" id={`skills-group-rename-${g.folder}`} onClick={() => props.onGroup(g, false)}>
                  Rename
                </button>
                <button type="button" className="danger" id={`skills-group-delete-${g.folder}`} onClick={() => props.onGroup(g, true)}>
                  Delete
                </button>
              </span>
            </div>
            <ul className="skills-list skills-group-members">{(byFolder.get(g.folder) ?? []).map(row)}</ul>
          </li>
        );
      })}
      <li className={`skills-drop-end${over === "end" ? " drop-into" : ""}`} id="skills-drop-end" {...zone("end", { kind: "end" })}>
        Drop here to move to the end, Ungrouped
      </li>
    </ul>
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
  if (page && profileId && mode.kind === "group")
    return <GroupForm profileId={profileId} page={page} group={mode.group} deleting={mode.deleting} onDone={done} />;
  if (profileId && mode.kind === "copy") return <CopyForm profileId={profileId} selection={mode.skills} onDone={done} />;

  return (
    <section className="skills-page" id="skills-page">
      <header className="skills-header">
        <h1>Skills</h1>
        <button type="button" id="skills-create" disabled={!page} onClick={() => setMode({ kind: "create" })}>
          New Skill
        </button>
        <button type="button" id="skills-create-group" disabled={!page} onClick={() => setMode({ kind: "group" })}>
          New Group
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
      {page?.skillsRoot && (
        <p className="hint" id="skills-where">
          Skill folders live in <code>{page.skillsRoot}</code>. A Skill folder (one holding a SKILL.md) put there shows up here
          by itself within a few seconds; to bring one in from elsewhere, use “New Skill” and import it from attached files.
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
      {page && profileId && selected.length > 0 && (
        <BulkBar
          profileId={profileId}
          page={page}
          ids={selected}
          onDone={done}
          onCopy={() => setMode({ kind: "copy", skills: page.skills.filter((m) => selected.includes(m.skill.id)) })}
        />
      )}
      {page && profileId && (
        <SkillTree
          page={page}
          filtered={!!search || folder !== null || agent !== null}
          selected={selected}
          setSelected={setSelected}
          onEdit={(skill) => setMode({ kind: "edit", skill })}
          onRemove={(skill) => setMode({ kind: "remove-broken", skill })}
          onCopy={(skill) => setMode({ kind: "copy", skills: [skill] })}
          onGroup={(group, deleting) => setMode({ kind: "group", group, deleting })}
          onOpen={(skill) =>
            call(SERVICE, "OpenSkill", { profileId, id: skill.skill.id }).then(
              () => setError(""),
              (e) => setError(readable(e)),
            )
          }
          onMove={(d, m) => {
            setStatus("");
            call(SERVICE, "MoveSkillDirectoryItem", { profileId, kind: d.kind, id: d.id, ...m }).then(
              () => {
                setError("");
                refetch.current();
              },
              (e) => setError(readable(e)),
            );
          }}
        />
      )}
    </section>
  );
}

export const skillsPage: Page = { id: "skills", title: "Skills", component: SkillsPage };
