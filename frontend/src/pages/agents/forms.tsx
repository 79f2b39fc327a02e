// The create and edit forms of Agents and Groups. The Agent ID follows the name until the user
// edits it and is checked while typing; a picture is uploaded in chunks with its progress
// shown, and the create or edit names the finished upload; errors stand under their fields.

import { useLayoutEffect, useRef } from "preact/hooks";
import { FormActions, fieldsOf, useForm } from "../../components/forms";
import { ImagePicker, NameAndIDFields, useImageUpload, useSuggestedID } from "../../components/identity-fields";
import type { agents } from "../../generated/api";
import { call } from "../../runtime";
import { AgentMark, PICTURE_ALIASES, cancelAgentImageUpload, isOwnAvatarURL, uploadAgentImage } from "./shared";

const AGENT_FIELDS = ["name", "agentId", "context", "role", "group", "emoji", "color", "creature", "vibe", "picture"];
// The display fields' errors come named as the record names them.
const AGENT_ALIASES: Record<string, string> = {
  ...PICTURE_ALIASES,
  "display.emoji": "emoji",
  "display.color": "color",
  "display.creature": "creature",
  "display.vibe": "vibe",
};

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
  const nameRef = useRef<HTMLInputElement>(null);
  const contextRef = useRef<HTMLSelectElement>(null);
  const roleRef = useRef<HTMLInputElement>(null);
  const groupRef = useRef<HTMLSelectElement>(null);
  const emojiRef = useRef<HTMLInputElement>(null);
  const colorRef = useRef<HTMLInputElement>(null);
  const creatureRef = useRef<HTMLInputElement>(null);
  const vibeRef = useRef<HTMLInputElement>(null);
  const onboardRef = useRef<HTMLInputElement>(null);
  const form = useForm(AGENT_FIELDS, AGENT_ALIASES);
  const { errors, setFieldError } = form;
  const ids = useSuggestedID({
    suggest: async (name) => (await call("agents.AgentsService", "SuggestAgentID", { profileId: props.profileId, name })).agentId,
    check: (agentId) => call("agents.AgentsService", "ValidateAgentID", { profileId: props.profileId, agentId }),
    onError: (message) => setFieldError("agentId", message),
    // The suggestion says why no ID can be made (a broken main, say); the ID stays the user's.
    suggestionErrors: true,
  });
  const current = isOwnAvatarURL(editing?.display.avatar) ? (editing?.display.avatar ?? "") : "";
  const picture = useImageUpload({
    upload: uploadAgentImage,
    cancel: cancelAgentImageUpload,
    current,
    onStart: () => setFieldError("picture", ""),
    onError: (err) => {
      const next = form.split(err);
      form.setErrors((prev) => ({ fields: { ...prev.fields, picture: next.fields.picture ?? next.form }, form: prev.form }));
    },
  });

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

  const save = async () => {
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
      avatarUploadId: picture.uploadId || undefined,
    };
    let detail: agents.AgentDetail;
    if (editing) {
      // Without a new picture and without "No picture" the stored one stays.
      detail = await call("agents.AgentsService", "UpdateAgent", {
        ...common,
        agentId: editing.id,
        avatarSet: !!picture.uploadId || !picture.kept,
      });
    } else {
      detail = await call("agents.AgentsService", "CreateAgent", {
        ...common,
        agentId: (ids.idRef.current?.value ?? "").trim(),
        autoOnboard: !!onboardRef.current?.checked,
      });
    }
    props.onDone(detail);
  };

  const P = fieldsOf("agents-form", errors.fields);
  return (
    <form className="agents-form" id="agents-form" noValidate onSubmit={form.submit(save, picture.consumed)}>
      <h2>{editing ? `Edit ${editing.name}` : "New Agent"}</h2>
      <NameAndIDFields prefix="agents-form" idField="agentId" nameRef={nameRef} nameMaxLength={80} ids={ids} editingID={editing?.id} errors={errors.fields} />
      {P(
        "context",
        "Context",
        <select id="agents-form-context" ref={contextRef}>
          <option value="personal">Personal</option>
          <option value="business">Business</option>
        </select>,
      )}
      {P("role", "Role", <input id="agents-form-role" ref={roleRef} type="text" autoComplete="off" maxLength={500} />)}
      {P("group", "Group", <GroupSelect id="agents-form-group" groups={props.groups} refEl={groupRef} />)}
      <div className="agents-form-row">
        {P("emoji", "Emoji", <input id="agents-form-emoji" ref={emojiRef} type="text" autoComplete="off" maxLength={16} />)}
        {P("color", "Colour", <input id="agents-form-color" ref={colorRef} type="text" autoComplete="off" placeholder="#64748b" maxLength={9} />)}
      </div>
      <div className="agents-form-row">
        {P("creature", "Creature", <input id="agents-form-creature" ref={creatureRef} type="text" autoComplete="off" maxLength={80} />)}
        {P("vibe", "Vibe", <input id="agents-form-vibe" ref={vibeRef} type="text" autoComplete="off" maxLength={80} />)}
      </div>
      {P(
        "picture",
        "Picture",
        <ImagePicker
          id="agents-form-picture"
          upload={picture}
          preview={
            picture.preview ? (
              <img className="agent-mark" id="agents-form-picture-preview" src={picture.preview} alt="" style={{ width: "40px", height: "40px" }} />
            ) : (
              editing && <AgentMark display={{ ...editing.display, avatar: "" }} name={editing.name} size={40} />
            )
          }
          clearable={!!(picture.preview || picture.uploadId)}
          clearLabel="No picture"
        />,
      )}
      {!editing && (
        <label className="agents-check">
          <input id="agents-form-onboard" ref={onboardRef} type="checkbox" /> Start with a getting-to-know-you chat
        </label>
      )}
      <FormActions
        errorId="agents-form-error"
        error={errors.form}
        submitId="agents-form-save"
        submitLabel={editing ? "Save" : "Create Agent"}
        disabled={form.busy || !!picture.progress}
        cancelId="agents-form-cancel"
        onCancel={() => props.onDone()}
      />
    </form>
  );
}

const GROUP_FIELDS = ["name", "emoji", "parentId"];

export function GroupForm(props: { profileId: string; editing?: agents.GroupSummary; groups: GroupChoice[]; onDone: () => void }) {
  const editing = props.editing;
  const nameRef = useRef<HTMLInputElement>(null);
  const emojiRef = useRef<HTMLInputElement>(null);
  const parentRef = useRef<HTMLSelectElement>(null);
  const form = useForm(GROUP_FIELDS);
  const { errors } = form;
  useLayoutEffect(() => {
    if (!editing) return;
    if (nameRef.current) nameRef.current.value = editing.name;
    if (emojiRef.current) emojiRef.current.value = editing.emoji;
    if (parentRef.current) parentRef.current.value = editing.parentId;
  }, []);
  const save = async () => {
    const fields = {
      profileId: props.profileId,
      name: nameRef.current?.value ?? "",
      emoji: emojiRef.current?.value ?? "",
      parentId: parentRef.current?.value ?? "",
    };
    if (editing) await call("agents.AgentsService", "UpdateGroup", { ...fields, groupId: editing.id });
    else await call("agents.AgentsService", "CreateGroup", fields);
    props.onDone();
  };
  // Groups nest one level deep: only top-level Groups can hold a Group.
  const parents = props.groups.filter((g) => g.depth === 0);
  const G = fieldsOf("agents-group-form", errors.fields);
  return (
    <form className="agents-form" id="agents-group-form" noValidate onSubmit={form.submit(save)}>
      <h2>{editing ? `Edit ${editing.name}` : "New Group"}</h2>
      {G("name", "Name", <input id="agents-group-form-name" ref={nameRef} type="text" autoComplete="off" maxLength={80} />)}
      {G("emoji", "Emoji", <input id="agents-group-form-emoji" ref={emojiRef} type="text" autoComplete="off" maxLength={16} />)}
      {G("parentId", "Inside", <GroupSelect id="agents-group-form-parentId" groups={parents} exclude={editing?.id} refEl={parentRef} />)}
      <FormActions
        errorId="agents-group-form-error"
        error={errors.form}
        submitId="agents-group-form-save"
        submitLabel={editing ? "Save" : "Create Group"}
        disabled={form.busy}
        cancelId="agents-group-form-cancel"
        onCancel={props.onDone}
      />
    </form>
  );
}
