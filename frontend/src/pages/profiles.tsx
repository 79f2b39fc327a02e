// The Profiles page: every Profile (broken ones with their problem), the switch of this
// window's Profile, the create and edit forms (the ID suggested and checked while typing, the
// image uploaded in chunks, errors under their fields) and removal in two steps: first what it
// deletes and keeps, then the Profile's name typed as confirmation.

import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import type { profiles } from "../generated/api";
import { useCall, useEvent, type Page } from "../page";
import { cancelProfileImageUpload, listProfiles, switchProfile, uploadProfileImage } from "../profiles";
import { call, errorText, formErrors } from "../runtime";
import { useSelection } from "../selection";
import { ProfileMark } from "../switcher";

type Mode =
  | { kind: "list" }
  | { kind: "create" }
  | { kind: "edit"; profile: profiles.ProfileView }
  | { kind: "remove"; profile: profiles.ProfileView };

interface Errors {
  fields: Record<string, string>;
  form: string;
}
const NO_ERRORS: Errors = { fields: {}, form: "" };

// Form errors of a failed call: those of `known` fields stand at the field, the rest above the
// submit button. An image upload's errors stand at the image.
function splitErrors(err: unknown, known: string[]): Errors {
  const fields: Record<string, string> = {};
  const rest: string[] = [];
  for (const fe of formErrors(err)) {
    const field = fe.field === "imageUploadId" ? "image" : fe.field;
    if (field && known.includes(field)) {
      fields[field] = fields[field] ? `${fields[field]} ${fe.message}` : fe.message;
    } else {
      rest.push(fe.message);
    }
  }
  return { fields, form: rest.join(" ") };
}

function Field(props: { name: string; label: string; error?: string; children: ComponentChildren }) {
  return (
    <div className={props.error ? "field invalid" : "field"} data-field={props.name}>
      <label for={`profiles-${props.name}`}>{props.label}</label>
      {props.children}
      <p className="form-error" id={`profiles-${props.name}-error`} role="alert">
        {props.error ?? ""}
      </p>
    </div>
  );
}

const FORM_FIELDS = ["id", "name", "emoji", "color", "image"];

function ProfileForm(props: { editing?: profiles.ProfileView; onDone: () => void }) {
  const editing = props.editing;
  const idRef = useRef<HTMLInputElement>(null);
  const nameRef = useRef<HTMLInputElement>(null);
  const emojiRef = useRef<HTMLInputElement>(null);
  const colorRef = useRef<HTMLInputElement>(null);
  const idTouched = useRef(false);
  const checks = useRef(0);
  const [errors, setErrors] = useState<Errors>(NO_ERRORS);
  const [busy, setBusy] = useState(false);
  const [uploading, setUploading] = useState("");
  // The image the form will send: an upload, the Profile's current image (kept), or none.
  const [uploadId, setUploadId] = useState("");
  const [preview, setPreview] = useState(editing?.image?.startsWith("/identity-images/") ? editing.image : "");
  const [keptImage, setKeptImage] = useState(editing?.image ?? "");
  const [swatch, setSwatch] = useState(editing?.color ?? "");

  // Inputs are filled once rather than bound, so what a user (or a script) typed is what is
  // sent. Filled before the form is shown, so nothing typed can be overwritten.
  useLayoutEffect(() => {
    if (!editing) return;
    if (nameRef.current) nameRef.current.value = editing.name;
    if (emojiRef.current) emojiRef.current.value = editing.emoji ?? "";
    if (colorRef.current) colorRef.current.value = editing.color;
  }, []);

  const setFieldError = (field: string, message: string) =>
    setErrors((e) => {
      const fields = { ...e.fields };
      if (message) fields[field] = message;
      else delete fields[field];
      return { ...e, fields };
    });

  // The ID is checked while typing; only the latest answer counts.
  const checkID = async (id: string) => {
    const n = ++checks.current;
    if (!id.trim()) return setFieldError("id", "");
    try {
      const v = await call("profiles.ProfilesService", "ValidateProfileID", { profileId: id });
      if (n === checks.current) setFieldError("id", v.valid && v.available ? "" : v.reason ?? "");
    } catch (err) {
      if (n === checks.current) setFieldError("id", errorText(err));
    }
  };
  const onName = async () => {
    if (editing || idTouched.current) return;
    const n = ++checks.current;
    try {
      const s = await call("profiles.ProfilesService", "SuggestProfileID", { name: nameRef.current?.value ?? "" });
      if (n === checks.current && idRef.current && !idTouched.current) {
        idRef.current.value = s.profileId;
        void checkID(s.profileId);
      }
    } catch {
      // A failed suggestion leaves the ID to the user.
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
    cancelProfileImageUpload(uploadId);
    setUploadId("");
    setFieldError("image", "");
    setUploading("Uploading…");
    try {
      const id = await uploadProfileImage(file, (sent, total) => setUploading(`Uploading… ${Math.round((sent * 100) / total)}%`));
      setUploadId(id);
      setPreview(URL.createObjectURL(file));
      setUploading("");
    } catch (err) {
      setUploading("");
      setErrors((prev) => {
        const next = splitErrors(err, FORM_FIELDS);
        return { fields: { ...prev.fields, ...next.fields }, form: next.form || prev.form };
      });
    }
  };
  const clearImage = () => {
    cancelProfileImageUpload(uploadId);
    setUploadId("");
    setPreview("");
    setKeptImage("");
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    setErrors(NO_ERRORS);
    setBusy(true);
    const fields = {
      name: nameRef.current?.value ?? "",
      image: uploadId ? "" : keptImage,
      imageUploadId: uploadId,
      emoji: emojiRef.current?.value ?? "",
      color: colorRef.current?.value ?? "",
    };
    try {
      if (editing) {
        await call("profiles.ProfilesService", "UpdateProfile", { profileId: editing.id, ...fields });
      } else {
        await call("profiles.ProfilesService", "CreateProfile", { id: idRef.current?.value ?? "", ...fields });
      }
      props.onDone();
    } catch (err) {
      // A create or edit consumed the upload even when it failed.
      if (uploadId) {
        setUploadId("");
        setPreview(editing?.image?.startsWith("/identity-images/") ? editing.image : "");
      }
      setErrors(splitErrors(err, FORM_FIELDS));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="profile-form" id="profiles-form" noValidate onSubmit={submit}>
      <h2>{editing ? `Edit ${editing.name}` : "New Profile"}</h2>
      <Field name="name" label="Name" error={errors.fields.name}>
        <input id="profiles-name" ref={nameRef} type="text" autoComplete="off" onInput={onName} />
      </Field>
      <Field name="id" label="ID" error={errors.fields.id}>
        {editing ? (
          <input id="profiles-id" type="text" value={editing.id} readOnly disabled />
        ) : (
          <input id="profiles-id" ref={idRef} type="text" autoComplete="off" spellcheck={false} onInput={onID} />
        )}
      </Field>
      <Field name="emoji" label="Emoji" error={errors.fields.emoji}>
        <input id="profiles-emoji" ref={emojiRef} type="text" autoComplete="off" />
      </Field>
      <Field name="color" label="Colour" error={errors.fields.color}>
        <div className="color-row">
          <span className="swatch" style={{ background: swatch || "transparent" }} />
          <input
            id="profiles-color"
            ref={colorRef}
            type="text"
            autoComplete="off"
            placeholder="#64748b"
            onInput={(e) => setSwatch((e.currentTarget as HTMLInputElement).value)}
          />
        </div>
      </Field>
      <Field name="image" label="Image" error={errors.fields.image}>
        <div className="image-row">
          {preview && <img className="profile-mark" id="profiles-image-preview" src={preview} alt="" />}
          <input id="profiles-image" type="file" accept="image/png,image/jpeg,image/gif,image/webp" onChange={onFile} />
          {(preview || keptImage || uploadId) && (
            <button type="button" id="profiles-image-clear" onClick={clearImage}>
              No image
            </button>
          )}
        </div>
        <p className="hint" id="profiles-image-status" data-upload-id={uploadId}>
          {uploading}
        </p>
      </Field>
      <p className="form-error" id="profiles-form-error" role="alert">
        {errors.form}
      </p>
      <div className="actions">
        <button type="submit" id="profiles-save" disabled={busy || !!uploading}>
          {editing ? "Save" : "Create Profile"}
        </button>
        <button type="button" id="profiles-cancel" onClick={props.onDone}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function plural(n: number, one: string, many: string) {
  return `${n} ${n === 1 ? one : many}`;
}

function bytes(n: number) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

function RemovalPanel(props: { profile: profiles.ProfileView; onDone: () => void }) {
  const { profile } = props;
  const [impact, setImpact] = useState<profiles.RemovalImpact | null>(null);
  const [typed, setTyped] = useState("");
  const [errors, setErrors] = useState<Errors>(NO_ERRORS);
  const [busy, setBusy] = useState(false);
  useCall(
    () => call("profiles.ProfilesService", "ProfileRemovalImpact", { profileId: profile.id }),
    setImpact,
    (err) => setErrors(splitErrors(err, [])),
  );
  const allowed = !!impact?.deletionAllowed && typed === profile.name;
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!allowed) return;
    setErrors(NO_ERRORS);
    setBusy(true);
    try {
      await call("profiles.ProfilesService", "RemoveProfile", { profileId: profile.id, confirmationName: typed });
      props.onDone();
    } catch (err) {
      setErrors(splitErrors(err, ["confirmationName"]));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="profile-removal" id="profiles-removal" noValidate onSubmit={submit}>
      <h2>Remove {profile.name}</h2>
      {impact && (
        <div id="profiles-removal-impact">
          <p>Removing this Profile deletes:</p>
          <ul>
            <li id="profiles-removal-agents">{plural(impact.agentCount, "Agent", "Agents")}</li>
            <li id="profiles-removal-groups">{plural(impact.groupCount, "Agent Group", "Agent Groups")}</li>
            <li id="profiles-removal-skills">{plural(impact.skillCount, "Skill", "Skills")}</li>
            <li id="profiles-removal-tasks">{plural(impact.taskCount, "Task", "Tasks")}</li>
            <li id="profiles-removal-state">{plural(impact.profileStateFiles, "state file", "state files")}</li>
            <li id="profiles-removal-context">Shared user context ({bytes(impact.sharedContextBytes)})</li>
          </ul>
          <p>It keeps on disk:</p>
          <ul>
            <li id="profiles-removal-output">
              Output: {plural(impact.outputFiles, "file", "files")} ({bytes(impact.outputBytes)})
            </li>
            <li id="profiles-removal-other">{plural(impact.otherRootItems, "other item", "other items")} in its folder</li>
          </ul>
          {impact.blockerReason && (
            <p className="form-error" id="profiles-removal-blocker" role="alert">
              {impact.blockerReason}
            </p>
          )}
        </div>
      )}
      <div className={errors.fields.confirmationName ? "field invalid" : "field"}>
        <label for="profiles-removal-confirm">Type “{profile.name}” to confirm</label>
        <input
          id="profiles-removal-confirm"
          type="text"
          autoComplete="off"
          value={typed}
          onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
        />
        <p className="form-error" id="profiles-removal-confirm-error" role="alert">
          {errors.fields.confirmationName ?? ""}
        </p>
      </div>
      <p className="form-error" id="profiles-removal-error" role="alert">
        {errors.form}
      </p>
      <div className="actions">
        <button type="submit" className="danger" id="profiles-removal-submit" disabled={!allowed || busy}>
          Remove Profile
        </button>
        <button type="button" id="profiles-removal-cancel" onClick={props.onDone}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function ProfilesPage() {
  const selection = useSelection();
  const [list, setList] = useState<profiles.ListProfilesResponse | null>(null);
  const [mode, setMode] = useState<Mode>({ kind: "list" });
  const [error, setError] = useState("");
  const reload = () =>
    listProfiles().then(
      (l) => {
        setList(l);
        setError("");
      },
      (err) => setError(errorText(err)),
    );
  useCall(listProfiles, setList, (err) => setError(errorText(err)));
  useEvent("profiles:changed", () => void reload());

  const done = () => {
    setMode({ kind: "list" });
    void reload();
  };
  const select = async (id: string) => {
    setError("");
    try {
      setList(await switchProfile(id));
    } catch (err) {
      setError(errorText(err));
    }
  };

  return (
    <section className="profiles" id="profiles">
      <div className="page-head">
        <h1>Profiles</h1>
        {mode.kind === "list" && (
          <button type="button" id="profiles-new" onClick={() => setMode({ kind: "create" })}>
            New Profile
          </button>
        )}
      </div>
      <p className="form-error" id="profiles-error" role="alert">
        {error}
      </p>
      {mode.kind === "create" && <ProfileForm key="create" onDone={done} />}
      {mode.kind === "edit" && <ProfileForm key={`edit-${mode.profile.id}`} editing={mode.profile} onDone={done} />}
      {mode.kind === "remove" && <RemovalPanel key={`remove-${mode.profile.id}`} profile={mode.profile} onDone={done} />}
      {mode.kind === "list" && (
        <ul className="profile-list" id="profiles-list">
          {list?.profiles.map((p) => {
            const selected = p.id === selection.profileId;
            return (
              <li
                className={`profile-row${p.broken ? " broken" : ""}${selected ? " selected" : ""}`}
                id={`profiles-row-${p.id}`}
                data-selected={selected ? "true" : "false"}
              >
                <ProfileMark profile={p} size={36} />
                <div className="profile-text">
                  <span className="profile-name">
                    {p.image && p.emoji ? `${p.emoji} ` : ""}
                    {p.name}
                  </span>
                  <span className="profile-id">
                    {p.id}
                    {p.rootBacked ? " · default" : ""}
                    {selected ? " · shown here" : ""}
                  </span>
                  {p.broken && (
                    <span className="profile-problem" id={`profiles-problem-${p.id}`}>
                      {p.problem}
                    </span>
                  )}
                </div>
                {!p.broken && (
                  <div className="profile-actions">
                    {!selected && (
                      <button type="button" id={`profiles-select-${p.id}`} onClick={() => void select(p.id)}>
                        Switch
                      </button>
                    )}
                    <button type="button" id={`profiles-edit-${p.id}`} onClick={() => setMode({ kind: "edit", profile: p })}>
                      Edit
                    </button>
                    {p.canRemove && (
                      <button
                        type="button"
                        className="danger"
                        id={`profiles-remove-${p.id}`}
                        onClick={() => setMode({ kind: "remove", profile: p })}
                      >
                        Remove…
                      </button>
                    )}
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

export const profilesPage: Page = { id: "profiles", title: "Profiles", component: ProfilesPage };
