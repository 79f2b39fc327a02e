// The create and edit forms of Agents and Groups. The Agent ID follows the name until the user
// edits it and is checked while typing; a picture is uploaded in chunks with its progress
// shown, and the create or edit names the finished upload; errors stand under their fields.

import { useLayoutEffect, useRef, useState } from "preact/hooks";
import type { agents } from "../../generated/api";
import { call, errorText } from "../../runtime";
import { AgentMark, Errors, Field, NO_ERRORS, cancelAgentImageUpload, isOwnAvatarURL, splitErrors, uploadAgentImage } from "./shared";

const AGENT_FIELDS = ["name", "agentId", "context", "role", "group", "emoji", "color", "creature", "vibe", "picture"];

export interface GroupChoice {
  group: agents.GroupSummary;
  depth: number;
}

function GroupSelect(props: { id: string; groups: GroupChoice[]; exclude?: string; refEl: { current: HTMLSelectElement | null } }) {
  return (
    <select id={props.id} ref={props.refEl}>
      <option value="">Top level</option>
      {props.groups
        .filter((g) => g.group.id !== props.exclude && g.group.integrity?.status !== "broken")
        .map((g) => (
          <option value={g.group.id}>{`${"\u2003".repeat(g.depth)}${g.group.emoji ? `${g.group.emoji} ` : ""}${g.group.name}`}</option>
        ))}
    </select>
  );
}

export function AgentForm(props: {
  profileId: string;
  editing?: agents.AgentDetail;
  groups: GroupChoice[];
  onDone: (detail?: agents.AgentDetail) => void;
}) {
  const editing = props.editing;
  const prefix = "agents-form";
  const nameRef = useRef<HTMLInputElement>(null);
  const idRef = useRef<HTMLInputElement>(null);
  const contextRef = useRef<HTMLSelectElement>(null);
  const roleRef = useRef<HTMLInputElement>(null);
  const groupRef = useRef<HTMLSelectElement>(null);
  const emojiRef = useRef<HTMLInputElement>(null);
  const colorRef = useRef<HTMLInputElement>(null);
  const creatureRef = useRef<HTMLInputElement>(null);
  const vibeRef = useRef<HTMLInputElement>(null);
  const onboardRef = useRef<HTMLInputElement>(null);
  const idTouched = useRef(false);
  const checks = useRef(0);
  const [errors, setErrors] = useState<Errors>(NO_ERRORS);
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState("");
  const [uploadId, setUploadId] = useState("");
  const current = isOwnAvatarURL(editing?.display.avatar) ? (editing?.display.avatar ?? "") : "";
  const [preview, setPreview] = useState(current);
  const [cleared, setCleared] = useState(false);

  useLayoutEffect(() => {
    if (!editing) {
      if (contextRef.current) contextRef.current.value = "personal";
      return;
    }
    const d = editing.display ?? {};
    if (nameRef.current) nameRef.current.value = editing.name;
    if (contextRef.current) contextRef.current.value = editing.context || "personal";
    if (roleRef.current) roleRef.current.value = editing.role;
    if (groupRef.current) groupRef.current.value = editing.group;
    if (emojiRef.current) emojiRef.current.value = d.emoji ?? "";
    if (colorRef.current) colorRef.current.value = d.color ?? "";
    if (creatureRef.current) creatureRef.current.value = d.creature ?? "";
    if (vibeRef.current) vibeRef.current.value = d.vibe ?? "";
  }, []);

  const setFieldError = (field: string, message: string) =>
    setErrors((e) => {
      const fields = { ...e.fields };
      if (message) fields[field] = message;
      else delete fields[field];
      return { ...e, fields };
    });

  // Only the latest check's answer counts.
  const checkID = async (id: string) => {
    const n = ++checks.current;
    if (!id.trim()) return setFieldError("agentId", "");
    try {
      const v = await call("agents.AgentsService", "ValidateAgentID", { profileId: props.profileId, agentId: id });
      if (n === checks.current) setFieldError("agentId", v.valid && v.available ? "" : v.reason);
    } catch (err) {
      if (n === checks.current) setFieldError("agentId", errorText(err));
    }
  };
  const onName = async () => {
    if (editing || idTouched.current) return;
    const n = ++checks.current;
    try {
      const s = await call("agents.AgentsService", "SuggestAgentID", { profileId: props.profileId, name: nameRef.current?.value ?? "" });
      if (n === checks.current && idRef.current && !idTouched.current) {
        idRef.current.value = s.agentId;
        void checkID(s.agentId);
      }
    } catch (err) {
      // The suggestion says why no ID can be made (a broken main, say); the ID stays the user's.
      if (n === checks.current) setFieldError("agentId", errorText(err));
    }
  };
  const onID = () => {
    idTouched.current = true;
    void checkID(idRef.current?.value ?? "");
  };

  const onFile = async (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    if (!file) return;
    cancelAgentImageUpload(uploadId);
    setUploadId("");
    setFieldError("picture", "");
    setProgress("Uploading… 0%");
    try {
      const id = await uploadAgentImage(file, (sent, total) => setProgress(`Uploading… ${total ? Math.round((sent * 100) / total) : 100}%`));
      setUploadId(id);
      setPreview(URL.createObjectURL(file));
      setCleared(false);
      setProgress("");
    } catch (err) {
      setProgress("");
      const next = splitErrors(err, AGENT_FIELDS);
      setErrors((prev) => ({ fields: { ...prev.fields, picture: next.fields.picture ?? next.form }, form: prev.form }));
    }
  };
  const clearPicture = () => {
    cancelAgentImageUpload(uploadId);
    setUploadId("");
    setPreview("");
    setCleared(true);
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    setErrors(NO_ERRORS);
    setBusy(true);
    const display: agents.Display = {
      emoji: emojiRef.current?.value ?? "",
      color: colorRef.current?.value ?? "",
      creature: creatureRef.current?.value ?? "",
      vibe: vibeRef.current?.value ?? "",
      avatar: "",
    };
    const common = {
      profileId: props.profileId,
      name: nameRef.current?.value ?? "",
      context: contextRef.current?.value ?? "personal",
      role: roleRef.current?.value ?? "",
      group: groupRef.current?.value ?? "",
      display,
      avatarUploadId: uploadId || undefined,
    };
    try {
      let detail: agents.AgentDetail;
      if (editing) {
        // Without a new picture and without "No picture" the stored one stays.
        detail = await call("agents.AgentsService", "UpdateAgent", {
          ...common,
          agentId: editing.id,
          avatarSet: !!uploadId || cleared,
        });
      } else {
        detail = await call("agents.AgentsService", "CreateAgent", {
          ...common,
          agentId: (idRef.current?.value ?? "").trim(),
          autoOnboard: !!onboardRef.current?.checked,
        });
      }
      props.onDone(detail);
    } catch (err) {
      // The call took the upload even when it failed: the picture must be chosen again.
      if (uploadId) {
        setUploadId("");
        setPreview(cleared ? "" : current);
      }
      setErrors(splitErrors(err, AGENT_FIELDS));
    } finally {
      setBusy(false);
    }
  };

  const P = (name: string, label: string, children: preact.ComponentChildren) => (
    <Field prefix={prefix} name={name} label={label} error={errors.fields[name]}>
      {children}
    </Field>
  );
  return (
    <form className="agents-form" id="agents-form" noValidate onSubmit={submit}>
      <h2>{editing ? `Edit ${editing.name}` : "New Agent"}</h2>
      {P("name", "Name", <input id="agents-form-name" ref={nameRef} type="text" autoComplete="off" onInput={onName} />)}
      {P(
        "agentId",
        "ID",
        editing ? (
          <input id="agents-form-agentId" type="text" value={editing.id} readOnly disabled />
        ) : (
          <input id="agents-form-agentId" ref={idRef} type="text" autoComplete="off" spellcheck={false} onInput={onID} />
        ),
      )}
      {P(
        "context",
        "Context",
        <select id="agents-form-context" ref={contextRef}>
          <option value="personal">Personal</option>
          <option value="business">Business</option>
        </select>,
      )}
      {P("role", "Role", <input id="agents-form-role" ref={roleRef} type="text" autoComplete="off" />)}
      {P("group", "Group", <GroupSelect id="agents-form-group" groups={props.groups} refEl={groupRef} />)}
      <div className="agents-form-row">
        {P("emoji", "Emoji", <input id="agents-form-emoji" ref={emojiRef} type="text" autoComplete="off" />)}
        {P("color", "Colour", <input id="agents-form-color" ref={colorRef} type="text" autoComplete="off" placeholder="#64748b" />)}
      </div>
      <div className="agents-form-row">
        {P("creature", "Creature", <input id="agents-form-creature" ref={creatureRef} type="text" autoComplete="off" />)}
        {P("vibe", "Vibe", <input id="agents-form-vibe" ref={vibeRef} type="text" autoComplete="off" />)}
      </div>
      {P(
        "picture",
        "Picture",
        <>
          <div className="image-row">
            {preview ? (
              <img className="agent-mark" id="agents-form-picture-preview" src={preview} alt="" style={{ width: "40px", height: "40px" }} />
            ) : (
              editing && <AgentMark display={{ ...editing.display, avatar: "" }} name={editing.name} size={40} />
            )}
            <input id="agents-form-picture" type="file" accept="image/png,image/jpeg,image/gif,image/webp" onChange={onFile} />
            {(preview || uploadId) && (
              <button type="button" id="agents-form-picture-clear" onClick={clearPicture}>
                No picture
              </button>
            )}
          </div>
          <p className="hint" id="agents-form-picture-status" data-upload-id={uploadId}>
            {progress}
            {progress && <progress id="agents-form-picture-progress" max={100} value={Number(progress.replace(/\D/g, "")) || 0} />}
          </p>
        </>,
      )}
      {!editing && (
        <label className="agents-check">
          <input id="agents-form-onboard" ref={onboardRef} type="checkbox" /> Start with a getting-to-know-you chat
        </label>
      )}
      <p className="form-error" id="agents-form-error" role="alert">
        {errors.form}
      </p>
      <div className="actions">
        <button type="submit" id="agents-form-save" disabled={busy || !!progress}>
          {editing ? "Save" : "Create Agent"}
        </button>
        <button type="button" id="agents-form-cancel" onClick={() => props.onDone()}>
          Cancel
        </button>
      </div>
    </form>
  );
}

const GROUP_FIELDS = ["name", "emoji", "parentId"];

export function GroupForm(props: { profileId: string; editing?: agents.GroupSummary; groups: GroupChoice[]; onDone: () => void }) {
  const editing = props.editing;
  const nameRef = useRef<HTMLInputElement>(null);
  const emojiRef = useRef<HTMLInputElement>(null);
  const parentRef = useRef<HTMLSelectElement>(null);
  const [errors, setErrors] = useState<Errors>(NO_ERRORS);
  const [busy, setBusy] = useState(false);
  useLayoutEffect(() => {
    if (!editing) return;
    if (nameRef.current) nameRef.current.value = editing.name;
    if (emojiRef.current) emojiRef.current.value = editing.emoji;
    if (parentRef.current) parentRef.current.value = editing.parentId;
  }, []);
  const submit = async (e: Event) => {
    e.preventDefault();
    setErrors(NO_ERRORS);
    setBusy(true);
    const fields = {
      profileId: props.profileId,
      name: nameRef.current?.value ?? "",
      emoji: emojiRef.current?.value ?? "",
      parentId: parentRef.current?.value ?? "",
    };
    try {
      if (editing) await call("agents.AgentsService", "UpdateGroup", { ...fields, groupId: editing.id });
      else await call("agents.AgentsService", "CreateGroup", fields);
      props.onDone();
    } catch (err) {
      setErrors(splitErrors(err, GROUP_FIELDS));
    } finally {
      setBusy(false);
    }
  };
  // Groups nest one level deep: only top-level Groups can hold a Group.
  const parents = props.groups.filter((g) => g.depth === 0);
  return (
    <form className="agents-form" id="agents-group-form" noValidate onSubmit={submit}>
      <h2>{editing ? `Edit ${editing.name}` : "New Group"}</h2>
      <Field prefix="agents-group-form" name="name" label="Name" error={errors.fields.name}>
        <input id="agents-group-form-name" ref={nameRef} type="text" autoComplete="off" />
      </Field>
      <Field prefix="agents-group-form" name="emoji" label="Emoji" error={errors.fields.emoji}>
        <input id="agents-group-form-emoji" ref={emojiRef} type="text" autoComplete="off" />
      </Field>
      <Field prefix="agents-group-form" name="parentId" label="Inside" error={errors.fields.parentId}>
        <GroupSelect id="agents-group-form-parentId" groups={parents} exclude={editing?.id} refEl={parentRef} />
      </Field>
      <p className="form-error" id="agents-group-form-error" role="alert">
        {errors.form}
      </p>
      <div className="actions">
        <button type="submit" id="agents-group-form-save" disabled={busy}>
          {editing ? "Save" : "Create Group"}
        </button>
        <button type="button" id="agents-group-form-cancel" onClick={props.onDone}>
          Cancel
        </button>
      </div>
    </form>
  );
}
