// The Services page: every Service of every Profile, by Profile and Service Group (the Groups in
// the order the user drags them into; made, renamed, repaired by a rename and deleted here, and
// filled by dragging a Service onto a Group or through its row's Group menu), with its state and
// health, the link that opens it (or why there is none), start, stop and removal, the
// local/tailnet switch, the output of one chosen Service and the registry problem as a banner. The list is asked for again every 2 s
// while the page is shown; nothing is pushed to it.

import { useEffect, useRef, useState } from "preact/hooks";
import type { services } from "../generated/api";
import { openExternal } from "../components/markdown";
import { plural } from "../components/forms";
import { useCall, type Page } from "../page";
import { call, errorText, formErrors, isNativeWindow } from "../runtime";
import "./services.css";

type Service = services.ServiceView;
type GroupView = services.ServiceGroupView;

const SERVICE = "services.ServicesService";
const POLL_MS = 2000;

export interface GroupSection {
  id: string; // "" for Ungrouped
  name: string;
  broken: string; // why the Group's file is damaged; empty when healthy
  items: Service[];
}

export interface ProfileSection {
  profileId: string;
  groups: GroupSection[];
}

// Services by Profile (in the order the Profiles are listed, then by id), then by Service Group
// in the Profile's Group order; Ungrouped (and Services of a Group that is gone) come last.
export function sections(list: Service[], groups: Record<string, GroupView[]>, profileOrder: string[] = []): ProfileSection[] {
  const byProfile = new Map<string, Service[]>();
  for (const s of list) byProfile.set(s.profileId, [...(byProfile.get(s.profileId) ?? []), s]);
  const rank = (id: string) => {
    const at = profileOrder.indexOf(id);
    return at < 0 ? profileOrder.length : at;
  };
  const ids = [...byProfile.keys()].sort((a, b) => rank(a) - rank(b) || (a < b ? -1 : a > b ? 1 : 0));
  return ids.map((profileId) => {
    const items = (byProfile.get(profileId) ?? []).slice().sort((a, b) => a.definition.name.localeCompare(b.definition.name));
    const order = groups[profileId] ?? [];
    const out: GroupSection[] = order.map((g) => ({
      id: g.id,
      name: g.name,
      broken: g.integrity.status === "broken" ? (g.integrity.reasons ?? []).join("; ") || "damaged" : "",
      items: items.filter((s) => s.group === g.id),
    }));
    const known = new Set(order.map((g) => g.id));
    const rest = items.filter((s) => !s.group || !known.has(s.group));
    if (rest.length > 0) out.push({ id: "", name: "Ungrouped", broken: "", items: rest });
    return { profileId, groups: out };
  });
}

// The run state as people say it.
export function stateText(s: Service): string {
  switch (s.state) {
    case "running":
      return "Running";
    case "stopping":
      return "Stopping";
    case "exited":
      if (s.endedBy) return s.endedBy;
      return s.exitCode === null || s.exitCode === undefined ? "Exited" : `Exited with code ${s.exitCode}`;
    default:
      return "Stopped";
  }
}

const HEALTH: Record<string, string> = { healthy: "Healthy", unhealthy: "Unhealthy", checking: "Checking" };

// What the Service runs: the site it serves, or its command line.
export function whatItRuns(s: Service): string {
  const d = s.definition;
  if (d.staticPath) return `Static site: ${d.staticPath}`;
  return [d.executable, ...(d.arguments ?? [])].join(" ");
}

// The name a Profile's Agent goes by; its id where the Agents service does not know it.
async function agentNames(profileId: string): Promise<Record<string, string>> {
  const list = await call("agents.AgentsService", "ListAgents", { profileId });
  const out: Record<string, string> = {};
  for (const a of list) out[a.id] = a.name || a.id;
  return out;
}

function ServicesPage() {
  const [overview, setOverview] = useState<services.Overview | null>(null);
  const [groups, setGroups] = useState<Record<string, GroupView[]>>({});
  const [loadError, setLoadError] = useState("");
  const [profiles, setProfiles] = useState<{ id: string; name: string }[]>([]);
  const [agents, setAgents] = useState<Record<string, Record<string, string>>>({});
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [bulkErrors, setBulkErrors] = useState<string[]>([]);
  const [status, setStatus] = useState<{ text: string; error: boolean }>({ text: "", error: false });
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const [shownId, setShownId] = useState("");
  const [shown, setShown] = useState<Service | null>(null);
  const [dropAt, setDropAt] = useState("");
  const dragged = useRef<{ kind: "group" | "service"; profileId: string; id: string } | null>(null);
  const [draggingService, setDraggingService] = useState(false);
  const [newGroup, setNewGroup] = useState<Record<string, string>>({});
  // What the name fields hold now: a click may come before the typing has been drawn.
  const typed = useRef<Record<string, string>>({});
  const [groupError, setGroupError] = useState<{ profileId: string; text: string }>({ profileId: "", text: "" });
  const [renaming, setRenaming] = useState("");
  const live = useRef(true);
  const asked = useRef(new Set<string>());
  const shownRef = useRef("");
  shownRef.current = shownId;

  const load = async (): Promise<services.Overview | null> => {
    try {
      const o = await call(SERVICE, "List");
      if (!live.current) return null;
      const ids = [...new Set(o.services.map((s) => s.profileId))];
      const found: Record<string, GroupView[]> = {};
      await Promise.all(
        ids.map((p) =>
          call(SERVICE, "Groups", p).then(
            (g) => (found[p] = g),
            () => (found[p] = []),
          ),
        ),
      );
      if (!live.current) return null;
      // The list and its Groups are shown together, so no Service is ever drawn outside its Group.
      setOverview(o);
      setLoadError("");
      setGroups(found);
      for (const p of ids) {
        if (asked.current.has(p)) continue;
        asked.current.add(p);
        agentNames(p).then(
          (names) => live.current && setAgents((now) => ({ ...now, [p]: names })),
          () => {},
        );
      }
      const want = shownRef.current;
      if (want) {
        // The list carries no output; the shown Service's comes with its own read.
        call(SERVICE, "Get", want).then(
          (s) => live.current && shownRef.current === want && setShown(s),
          () => live.current && shownRef.current === want && setShown(null),
        );
      }
      return o;
    } catch (err) {
      if (live.current) setLoadError(errorText(err));
      return null;
    }
  };

  useEffect(() => {
    live.current = true;
    void load();
    const timer = window.setInterval(() => void load(), POLL_MS);
    return () => {
      live.current = false;
      window.clearInterval(timer);
    };
  }, []);

  // The Profiles' names; where they cannot be had, their ids stand in.
  useCall(
    () => call("profiles.ProfilesService", "ListProfiles", { profileId: "", agentId: "" }),
    (list) => setProfiles(list.profiles.map((p) => ({ id: p.id, name: p.name || p.id }))),
  );
  const profileName = (id: string) => profiles.find((p) => p.id === id)?.name ?? id;
  const agentName = (s: Service) => agents[s.profileId]?.[s.agentId] ?? s.agentId;
  const nameOf = (id: string) => overview?.services.find((s) => s.id === id)?.definition.name ?? "the Service";

  // One Service's action: its button waits, and what came of it is said once.
  const act = async (id: string, done: string, fn: () => Promise<unknown>, failed: string) => {
    setBusy((b) => new Set(b).add(id));
    setStatus({ text: "", error: false });
    try {
      await fn();
      if (live.current) setStatus({ text: done, error: false });
    } catch (err) {
      if (live.current) setStatus({ text: `${failed}: ${errorText(err)}`, error: true });
    }
    if (!live.current) return;
    setBusy((b) => {
      const next = new Set(b);
      next.delete(id);
      return next;
    });
    await load();
  };
  const toggle = (id: string) => {
    const next = new Set(selected);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setSelected(next);
  };
  const removeSelected = async () => {
    setBulkErrors([]);
    setStatus({ text: "", error: false });
    const ids = [...selected];
    try {
      await call(SERVICE, "RemoveMany", ids);
      if (!live.current) return;
      setSelected(new Set());
      setStatus({ text: `Removed ${plural(ids.length, "Service", "Services")}.`, error: false });
      if (ids.includes(shownRef.current)) setShownId("");
      await load();
    } catch (err) {
      if (!live.current) return;
      setBulkErrors(formErrors(err).map((e) => e.message));
      // What was removed meanwhile leaves the selection; the rest stays for another try.
      const o = await load();
      if (o && live.current) {
        const present = new Set(o.services.map((s) => s.id));
        setSelected((now) => new Set([...now].filter((id) => present.has(id))));
      }
    }
  };
  const show = (s: Service) => {
    if (shownId === s.id) {
      setShownId("");
      setShown(null);
      return;
    }
    setShownId(s.id);
    setShown(null);
    call(SERVICE, "Get", s.id).then(
      (got) => live.current && shownRef.current === s.id && setShown(got),
      (err) => live.current && setStatus({ text: `Could not read the output of ${s.definition.name}: ${errorText(err)}`, error: true }),
    );
  };
  const open = (e: MouseEvent, url: string) => {
    // The window hands the address to the desktop's browser; a browser opens a tab itself.
    if (!isNativeWindow()) return;
    e.preventDefault();
    openExternal(url);
  };

  // Dragging a Group's heading onto another Group's puts it before that one; onto the strip
  // after the Groups, last. Only the Groups of one Profile trade places.
  const dragStart = (profileId: string, id: string) => (e: DragEvent) => {
    dragged.current = { kind: "group", profileId, id };
    if (e.dataTransfer) {
      e.dataTransfer.effectAllowed = "move";
      e.dataTransfer.setData("text/plain", `service-group:${id}`);
    }
  };
  const dragOver = (profileId: string, key: string) => (e: DragEvent) => {
    const d = dragged.current;
    if (!d || d.kind !== "group" || d.profileId !== profileId) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = "move";
    if (dropAt !== key) setDropAt(key);
  };
  const drop = (profileId: string, beforeId: string) => (e: DragEvent) => {
    const d = dragged.current;
    if (d?.kind === "service") return; // the Group around takes it
    dragged.current = null;
    setDropAt("");
    if (!d || d.profileId !== profileId) return;
    e.preventDefault();
    if (d.id === beforeId) return;
    const name = groups[profileId]?.find((g) => g.id === d.id)?.name ?? "the Group";
    void act(d.id, `Moved ${name}.`, () => call(SERVICE, "MoveGroup", { profileId, id: d.id, beforeId }), `Could not move ${name}`);
  };
  const dragEnd = () => {
    dragged.current = null;
    setDropAt("");
    setDraggingService(false);
  };

  // A Service dragged onto a Group of its Profile (or onto Ungrouped) is filed there; the Group
  // menu of its row does the same.
  const fileService = (s: Service, groupId: string) => {
    const target = groupId ? groups[s.profileId]?.find((g) => g.id === groupId)?.name ?? "the Group" : "";
    void act(
      s.id,
      target ? `Moved ${s.definition.name} into ${target}.` : `Took ${s.definition.name} out of its Group.`,
      () => call(SERVICE, "SetGroup", { serviceIds: [s.id], groupId }),
      `Could not move ${s.definition.name}`,
    );
  };
  const serviceDragStart = (s: Service) => (e: DragEvent) => {
    dragged.current = { kind: "service", profileId: s.profileId, id: s.id };
    setDraggingService(true);
    if (e.dataTransfer) {
      e.dataTransfer.effectAllowed = "move";
      e.dataTransfer.setData("text/plain", `service:${s.id}`);
    }
  };
  const serviceOver = (profileId: string, key: string) => (e: DragEvent) => {
    const d = dragged.current;
    if (!d || d.kind !== "service" || d.profileId !== profileId) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = "move";
    if (dropAt !== key) setDropAt(key);
  };
  const serviceDrop = (profileId: string, groupId: string) => (e: DragEvent) => {
    const d = dragged.current;
    if (!d || d.kind !== "service" || d.profileId !== profileId) return;
    e.preventDefault();
    dragEnd();
    const s = overview?.services.find((x) => x.id === d.id);
    if (s && (s.group || "") !== groupId) fileService(s, groupId);
  };

  // Groups made, renamed and deleted from the page; a name the Group cannot take is said at its
  // field.
  const groupChange = async (profileId: string, fn: () => Promise<unknown>, done: string): Promise<boolean> => {
    setGroupError({ profileId: "", text: "" });
    setStatus({ text: "", error: false });
    try {
      await fn();
      if (live.current) setStatus({ text: done, error: false });
      await load();
      return true;
    } catch (err) {
      if (live.current) setGroupError({ profileId, text: formErrors(err).map((x) => x.message).join(" ") });
      return false;
    }
  };
  const createGroup = async (profileId: string) => {
    const name = (typed.current[profileId] ?? "").trim();
    if (await groupChange(profileId, () => call(SERVICE, "CreateGroup", { profileId, id: "", name }), `Created the Group ${name}.`)) {
      typed.current[profileId] = "";
      setNewGroup((now) => ({ ...now, [profileId]: "" }));
    }
  };

  if (!overview) {
    return (
      <section className="services-page" id="services">
        <h1>Services</h1>
        {loadError ? (
          <div className="alert danger" role="alert" id="services-load-error">
            <p>The Services could not be listed: {loadError}</p>
          </div>
        ) : (
          <p className="hint">Loading Services…</p>
        )}
      </section>
    );
  }
  const list = overview.services;
  const running = list.filter((s) => s.state === "running").length;
  return (
    <section className="services-page" id="services">
      <header className="services-head">
        <h1>Services</h1>
        <span className="hint" id="services-counts">
          {plural(list.length, "Service", "Services")}
          {running > 0 ? ` · ${running} running` : ""}
        </span>
      </header>
      {overview.problem ? (
        <div className="alert danger" role="alert" id="services-problem">
          <p>{overview.problem}</p>
          <p>Until it is repaired, Services can be started and stopped but not changed or removed.</p>
        </div>
      ) : null}
      {loadError ? (
        <p className="form-error" role="alert" id="services-load-error">
          The list could not be refreshed: {loadError}
        </p>
      ) : null}
      {selected.size > 0 ? (
        <div className="services-bulk" id="services-bulk">
          <span id="services-bulk-count">{plural(selected.size, "Service", "Services")} selected</span>
          <button type="button" className="danger" id="services-remove-selected" onClick={() => void removeSelected()}>
            Remove selected
          </button>
          <button type="button" id="services-clear-selection" onClick={() => setSelected(new Set())}>
            Clear
          </button>
        </div>
      ) : null}
      {bulkErrors.length > 0 ? (
        <ul className="form-errors" role="alert" id="services-bulk-errors">
          {bulkErrors.map((e) => (
            <li>{e}</li>
          ))}
        </ul>
      ) : null}
      <p className={status.error ? "form-error" : "hint"} role={status.error ? "alert" : "status"} id="services-status">
        {status.text}
      </p>
      {list.length === 0 ? (
        <p className="hint" id="services-empty">
          No Services yet. Agents register them when they build something that runs, such as a web preview.
        </p>
      ) : null}
      {sections(list, groups, profiles.map((p) => p.id)).map((sec) => {
        const named = sec.groups.filter((g) => g.id !== "");
        return (
          <section className="services-profile" id={`services-profile-${sec.profileId}`} data-profile={sec.profileId}>
            <h2>{profileName(sec.profileId)}</h2>
            {sec.groups.map((g) => (
              <div
                className={`services-group${g.broken ? " broken" : ""}${dropAt === `into-${g.id || sec.profileId}` ? " drop-into" : ""}`}
                id={g.id ? `services-group-${g.id}` : `services-ungrouped-${sec.profileId}`}
                data-group={g.id}
                data-name={g.name}
                onDragOver={serviceOver(sec.profileId, `into-${g.id || sec.profileId}`)}
                onDrop={serviceDrop(sec.profileId, g.id)}
              >
                {renaming && renaming === g.id ? (
                  <GroupRename
                    name={g.broken ? "" : g.name}
                    broken={!!g.broken}
                    onCancel={() => setRenaming("")}
                    onSave={async (name) => {
                      const ok = await groupChange(
                        sec.profileId,
                        () => call(SERVICE, "RenameGroup", { profileId: sec.profileId, id: g.id, name }),
                        g.broken ? `Repaired the Group ${name.trim()}.` : `Renamed the Group ${g.name} to ${name.trim()}.`,
                      );
                      // Closed only if it is still this Group's: the user may have opened
                      // another's while the list reloaded.
                      if (ok) setRenaming((now) => (now === g.id ? "" : now));
                    }}
                    error={groupError.profileId === sec.profileId ? groupError.text : ""}
                  />
                ) : (
                <h3
                  className={`services-group-head${dropAt === g.id && g.id ? " drop-before" : ""}`}
                  id={g.id ? `services-group-head-${g.id}` : undefined}
                  draggable={g.id !== "" && named.length > 1}
                  onDragStart={g.id ? dragStart(sec.profileId, g.id) : undefined}
                  onDragOver={g.id ? dragOver(sec.profileId, g.id) : undefined}
                  onDrop={g.id ? drop(sec.profileId, g.id) : undefined}
                  onDragEnd={dragEnd}
                  title={g.id && named.length > 1 ? "Drag to change the order of the Groups" : undefined}
                >
                  {g.id && named.length > 1 ? (
                    <span className="services-grip" aria-hidden="true">
                      ⠿
                    </span>
                  ) : null}
                  {g.name}
                  <span className="hint"> · {g.items.length === 0 ? "empty" : plural(g.items.length, "Service", "Services")}</span>
                  {g.id ? (
                    <span className="services-group-actions">
                      <button type="button" className="link services-group-rename" onClick={() => setRenaming(g.id)}>
                        {g.broken ? "Rename to repair" : "Rename"}
                      </button>
                      <button
                        type="button"
                        className="link services-group-delete"
                        onClick={() =>
                          void groupChange(
                            sec.profileId,
                            () => call(SERVICE, "DeleteGroup", { profileId: sec.profileId, id: g.id, name: "" }),
                            g.items.length > 0 ? `Deleted the Group ${g.name}; its Services are Ungrouped.` : `Deleted the Group ${g.name}.`,
                          )
                        }
                      >
                        Delete Group
                      </button>
                    </span>
                  ) : null}
                </h3>
                )}
                {g.broken ? <p className="form-error">This Group's file is damaged: {g.broken}</p> : null}
                <ul className="services-list">
                  {g.items.map((s) => (
                    <ServiceRow
                      s={s}
                      groups={(groups[s.profileId] ?? []).filter((x) => x.integrity.status !== "broken")}
                      damaged={!!g.broken}
                      onGroup={(groupId) => fileService(s, groupId)}
                      onDragStart={serviceDragStart(s)}
                      onDragEnd={dragEnd}
                      agent={agentName(s)}
                      selected={selected.has(s.id)}
                      busy={busy.has(s.id)}
                      shown={shownId === s.id}
                      onSelect={() => toggle(s.id)}
                      onShow={() => show(s)}
                      onOpen={open}
                      onStart={() =>
                        act(s.id, `Started ${s.definition.name}.`, () => call(SERVICE, "Start", s.id), `Could not start ${s.definition.name}`)
                      }
                      onStop={() =>
                        act(s.id, `Stopped ${s.definition.name}.`, () => call(SERVICE, "Stop", s.id), `Could not stop ${s.definition.name}`)
                      }
                      onRemove={() =>
                        act(
                          s.id,
                          `Removed ${s.definition.name}.`,
                          async () => {
                            await call(SERVICE, "Remove", s.id);
                            if (shownRef.current === s.id) setShownId("");
                          },
                          `Could not remove ${s.definition.name}`,
                        )
                      }
                      onAccess={(access) =>
                        act(
                          s.id,
                          access === "tailscale"
                            ? `${s.definition.name} is set to be reached over the tailnet.`
                            : `${s.definition.name} is set to be reached from this computer only.`,
                          () => call(SERVICE, "SetAccess", { id: s.id, access }),
                          `Could not change who reaches ${nameOf(s.id)}`,
                        )
                      }
                    />
                  ))}
                </ul>
              </div>
            ))}
            {named.length > 1 ? (
              <div
                className={`services-drop-last${dropAt === `last-${sec.profileId}` ? " drop-into" : ""}`}
                id={`services-drop-last-${sec.profileId}`}
                onDragOver={dragOver(sec.profileId, `last-${sec.profileId}`)}
                onDrop={drop(sec.profileId, "")}
              >
                Drop a Group here to put it last
              </div>
            ) : null}
            {draggingService && named.length > 0 && !sec.groups.some((g) => g.id === "") ? (
              <div
                className={`services-drop-last${dropAt === `into-${sec.profileId}` ? " drop-into" : ""}`}
                id={`services-drop-ungrouped-${sec.profileId}`}
                onDragOver={serviceOver(sec.profileId, `into-${sec.profileId}`)}
                onDrop={serviceDrop(sec.profileId, "")}
              >
                Drop a Service here to take it out of its Group
              </div>
            ) : null}
            <form
              className="services-new-group"
              onSubmit={(e) => {
                e.preventDefault();
                void createGroup(sec.profileId);
              }}
            >
              <input
                id={`services-group-name-${sec.profileId}`}
                maxLength={100}
                aria-label="New Group name"
                placeholder="New Group name"
                value={newGroup[sec.profileId] ?? ""}
                onInput={(e) => {
                  const value = (e.target as HTMLInputElement).value;
                  typed.current[sec.profileId] = value;
                  setNewGroup((now) => ({ ...now, [sec.profileId]: value }));
                }}
              />
              <button type="submit" id={`services-group-create-${sec.profileId}`}>
                Add Group
              </button>
              {!renaming && groupError.profileId === sec.profileId && groupError.text ? (
                <p className="form-error" role="alert" id={`services-group-error-${sec.profileId}`}>
                  {groupError.text}
                </p>
              ) : null}
            </form>
          </section>
        );
      })}
      {shownId ? (
        <section className="services-output" id="services-output" aria-labelledby="services-output-heading">
          <h3 id="services-output-heading">Output of {shown?.definition.name ?? nameOf(shownId)}</h3>
          <pre id="services-output-text">{shown ? shown.output || "Nothing written yet." : "Reading…"}</pre>
        </section>
      ) : null}
    </section>
  );
}

// The heading of a Group being renamed; a damaged Group's file is written anew by the rename.
function GroupRename(props: { name: string; broken: boolean; error: string; onSave: (name: string) => void; onCancel: () => void }) {
  const [name, setName] = useState(props.name);
  // What the field holds now: a click may come before the typing has been drawn.
  const typed = useRef(props.name);
  return (
    <form
      className="services-group-rename-form"
      onSubmit={(e) => {
        e.preventDefault();
        props.onSave(typed.current);
      }}
    >
      <input
        id="services-group-rename-name"
        aria-label={props.broken ? "A name for the damaged Group" : "Group name"}
        placeholder={props.broken ? "A name for the damaged Group" : undefined}
        value={name}
        onInput={(e) => {
          typed.current = (e.target as HTMLInputElement).value;
          setName(typed.current);
        }}
      />
      <button type="submit" id="services-group-rename-save">
        Save name
      </button>
      <button type="button" id="services-group-rename-cancel" onClick={props.onCancel}>
        Cancel
      </button>
      {props.error ? (
        <p className="form-error" role="alert" id="services-group-rename-error">
          {props.error}
        </p>
      ) : null}
    </form>
  );
}

function ServiceRow(props: {
  s: Service;
  groups: GroupView[];
  damaged: boolean; // filed in a Group whose file is damaged
  onGroup: (groupId: string) => void;
  onDragStart: (e: DragEvent) => void;
  onDragEnd: () => void;
  agent: string;
  selected: boolean;
  busy: boolean;
  shown: boolean;
  onSelect: () => void;
  onShow: () => void;
  onOpen: (e: MouseEvent, url: string) => void;
  onStart: () => void;
  onStop: () => void;
  onRemove: () => void;
  onAccess: (access: string) => void;
}) {
  const { s } = props;
  const name = s.definition.name;
  const health = HEALTH[s.health.state];
  const live = s.state === "running" || s.state === "stopping";
  return (
    <li
      className={`services-row state-${s.state}`}
      id={`services-service-${s.id}`}
      data-id={s.id}
      data-state={s.state}
      draggable={!props.busy}
      onDragStart={props.onDragStart}
      onDragEnd={props.onDragEnd}
    >
      <input
        type="checkbox"
        id={`services-select-${s.id}`}
        aria-label={`Select ${name}`}
        checked={props.selected}
        onChange={props.onSelect}
      />
      <div className="services-row-main">
        <div className="services-row-title">
          <span className="services-name">{name}</span>
          <span className={`services-pill state-${s.state}`} id={`services-state-${s.id}`}>
            {stateText(s)}
          </span>
          {health && live ? (
            <span className={`services-pill health-${s.health.state}`} id={`services-health-${s.id}`} title={s.health.detail}>
              {health}
            </span>
          ) : null}
        </div>
        <span className="services-sub">
          by {props.agent} · <span className="services-command">{whatItRuns(s)}</span>
        </span>
        {s.health.state === "unhealthy" && s.health.detail && live ? (
          <span className="services-sub warn">{s.health.detail}</span>
        ) : null}
        {s.error ? (
          <span className="services-sub warn" id={`services-error-${s.id}`}>
            {s.error}
          </span>
        ) : null}
        {s.openReady && s.openURL ? (
          <a
            className="services-open"
            id={`services-open-${s.id}`}
            href={s.openURL}
            target="_blank"
            rel="noopener noreferrer"
            onClick={(e) => props.onOpen(e, s.openURL)}
          >
            Open {s.openURL.replace(/\/$/, "")}
          </a>
        ) : s.openProblem ? (
          <span className="services-sub" id={`services-open-problem-${s.id}`}>
            {s.openProblem}
          </span>
        ) : null}
      </div>
      <div className="services-actions">
        {s.access ? (
          <label className="services-access">
            <span className="hint">Reach</span>
            <select
              id={`services-access-${s.id}`}
              value={s.access}
              disabled={props.busy}
              onChange={(e) => props.onAccess((e.target as HTMLSelectElement).value)}
            >
              <option value="local">This computer</option>
              <option value="tailscale">Tailnet</option>
            </select>
          </label>
        ) : null}
        <label className="services-access">
          <span className="hint">Group</span>
          <select
            id={`services-group-of-${s.id}`}
            value={props.groups.some((g) => g.id === s.group) || props.damaged ? s.group : ""}
            disabled={props.busy}
            onChange={(e) => props.onGroup((e.target as HTMLSelectElement).value)}
          >
            {/* A Service still filed in a damaged Group shows that Group as its own, so that
                choosing Ungrouped (or another Group) is a change the menu can make. */}
            {props.damaged ? (
              <option value={s.group} disabled>
                Damaged Group
              </option>
            ) : null}
            <option value="">Ungrouped</option>
            {props.groups.map((g) => (
              <option value={g.id}>{g.name}</option>
            ))}
          </select>
        </label>
        {live ? (
          <button type="button" id={`services-stop-${s.id}`} disabled={props.busy || s.state === "stopping"} onClick={props.onStop}>
            Stop
          </button>
        ) : (
          <button type="button" id={`services-start-${s.id}`} disabled={props.busy} onClick={props.onStart}>
            Start
          </button>
        )}
        <button type="button" id={`services-output-${s.id}`} aria-pressed={props.shown} onClick={props.onShow}>
          Output
        </button>
        <button type="button" className="danger" id={`services-remove-${s.id}`} disabled={props.busy} onClick={props.onRemove}>
          Remove
        </button>
      </div>
    </li>
  );
}

export const servicesPage: Page = { id: "services", title: "Services", component: ServicesPage };
