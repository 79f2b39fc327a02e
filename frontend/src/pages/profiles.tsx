// The Profiles page: every Profile (broken ones with their problem), the switch of this
// window's Profile, the create and edit forms (the ID suggested and checked while typing, the
// image uploaded in chunks, errors under their fields) and removal in two steps: first what it
// deletes and keeps, then the Profile's name typed as confirmation. With an account service,
// publishing a Profile, pulling a Published Profile and updating a pulled one
// (profiles/publish.tsx, catalog.tsx, update.tsx).

import { useLayoutEffect, useRef, useState } from "preact/hooks";
import type { profiles } from "../generated/api";
import { useCall, useEvent, type Page } from "../page";
import { FormActions, TypedConfirmation, bytes, fieldsOf, plural, splitErrors, useForm } from "../components/forms";
import { ImagePicker, NameAndIDFields } from "../components/identity-fields";
import { listProfiles, switchProfile, useProfileID, useProfileImage } from "../profiles";
import { call, errorText } from "../runtime";
import { useSelection } from "../selection";
import { MARK_COLOR, ProfileMark } from "../switcher";
import { PublishedCatalog } from "./profiles/catalog";
import { PublishReview } from "./profiles/publish";
import { UpdateReview } from "./profiles/update";

type Mode =
  | { kind: "list" }
  | { kind: "create" }
  | { kind: "edit"; profile: profiles.ProfileView }
  | { kind: "remove"; profile: profiles.ProfileView }
  | { kind: "publish"; profile: profiles.ProfileView }
  | { kind: "update"; profile: profiles.ProfileView }
  | { kind: "catalog" };

// An upload's errors stand at the image.
const IMAGE_ALIASES = { imageUploadId: "image" };
const FORM_FIELDS = ["id", "name", "emoji", "color", "image"];

function ProfileForm(props: { editing?: profiles.ProfileView; onDone: () => void }) {
  const editing = props.editing;
  const nameRef = useRef<HTMLInputElement>(null);
  const emojiRef = useRef<HTMLInputElement>(null);
  const colorRef = useRef<HTMLInputElement>(null);
  const form = useForm(FORM_FIELDS, IMAGE_ALIASES);
  const { errors } = form;
  const [swatch, setSwatch] = useState(editing?.color ?? "");
  const ids = useProfileID(form);
  // The image the form will send: an upload, the Profile's current image (kept), or none.
  const image = useProfileImage(form, editing?.image?.startsWith("/identity-images/") ? editing.image : "");
  const keptImage = image.kept ? (editing?.image ?? "") : "";

  // Inputs are filled once rather than bound, so what a user (or a script) typed is what is
  // sent. Filled before the form is shown, so nothing typed can be overwritten.
  useLayoutEffect(() => {
    if (!editing) return;
    if (nameRef.current) nameRef.current.value = editing.name;
    if (emojiRef.current) emojiRef.current.value = editing.emoji ?? "";
    if (colorRef.current) colorRef.current.value = editing.color;
  }, []);

  const save = async () => {
    const fields = {
      name: nameRef.current?.value ?? "",
      image: image.uploadId ? "" : keptImage,
      imageUploadId: image.uploadId,
      emoji: emojiRef.current?.value ?? "",
      color: colorRef.current?.value ?? "",
    };
    if (editing) {
      await call("profiles.ProfilesService", "UpdateProfile", { profileId: editing.id, ...fields });
    } else {
      await call("profiles.ProfilesService", "CreateProfile", { id: ids.idRef.current?.value ?? "", ...fields });
    }
    props.onDone();
  };

  const F = fieldsOf("profiles", errors.fields);
  return (
    <form className="profile-form" id="profiles-form" noValidate onSubmit={form.submit(save, image.consumed)}>
      <h2>{editing ? `Edit ${editing.name}` : "New Profile"}</h2>
      <NameAndIDFields prefix="profiles" idField="id" nameRef={nameRef} ids={ids} editingID={editing?.id} errors={errors.fields} />
      {F("emoji", "Emoji", <input id="profiles-emoji" ref={emojiRef} type="text" autoComplete="off" />)}
      {F(
        "color",
        "Colour",
        <div className="color-row">
          <span className="swatch" style={{ background: swatch || "transparent" }} />
          <input
            id="profiles-color"
            ref={colorRef}
            type="text"
            autoComplete="off"
            placeholder={MARK_COLOR}
            onInput={(e) => setSwatch((e.currentTarget as HTMLInputElement).value)}
          />
        </div>,
      )}
      {F(
        "image",
        "Image",
        <ImagePicker
          id="profiles-image"
          upload={image}
          preview={image.preview && <img className="profile-mark" id="profiles-image-preview" src={image.preview} alt="" />}
          clearable={!!(image.preview || keptImage || image.uploadId)}
          clearLabel="No image"
        />,
      )}
      <FormActions
        errorId="profiles-form-error"
        error={errors.form}
        submitId="profiles-save"
        submitLabel={editing ? "Save" : "Create Profile"}
        disabled={form.busy || !!image.progress}
        cancelId="profiles-cancel"
        onCancel={props.onDone}
      />
    </form>
  );
}

function RemovalPanel(props: { profile: profiles.ProfileView; onDone: () => void }) {
  const { profile } = props;
  const [impact, setImpact] = useState<profiles.RemovalImpact | null>(null);
  const [typed, setTyped] = useState("");
  const form = useForm(["confirmationName"]);
  useCall(
    () => call("profiles.ProfilesService", "ProfileRemovalImpact", { profileId: profile.id }),
    setImpact,
    (err) => form.setErrors(splitErrors(err, [])),
  );
  const allowed = !!impact?.deletionAllowed && typed === profile.name;
  const remove = async () => {
    await call("profiles.ProfilesService", "RemoveProfile", { profileId: profile.id, confirmationName: typed });
    props.onDone();
  };
  return (
    <form className="profile-removal" id="profiles-removal" noValidate onSubmit={allowed ? form.submit(remove) : (e) => e.preventDefault()}>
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
      <TypedConfirmation
        id="profiles-removal-confirm"
        expected={profile.name}
        value={typed}
        onInput={setTyped}
        error={form.errors.fields.confirmationName}
      />
      <FormActions
        errorId="profiles-removal-error"
        error={form.errors.form}
        submitId="profiles-removal-submit"
        submitLabel="Remove Profile"
        disabled={!allowed || form.busy}
        danger
        cancelId="profiles-removal-cancel"
        onCancel={props.onDone}
      />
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
          <div className="profile-actions">
            {list?.canPullProfiles && (
              <button type="button" id="profiles-catalog-open" onClick={() => setMode({ kind: "catalog" })}>
                Published Profiles
              </button>
            )}
            <button type="button" id="profiles-new" onClick={() => setMode({ kind: "create" })}>
              New Profile
            </button>
          </div>
        )}
      </div>
      <p className="form-error" id="profiles-error" role="alert">
        {error}
      </p>
      {mode.kind === "create" && <ProfileForm key="create" onDone={done} />}
      {mode.kind === "edit" && <ProfileForm key={`edit-${mode.profile.id}`} editing={mode.profile} onDone={done} />}
      {mode.kind === "remove" && <RemovalPanel key={`remove-${mode.profile.id}`} profile={mode.profile} onDone={done} />}
      {mode.kind === "publish" && <PublishReview key={`publish-${mode.profile.id}`} profile={mode.profile} onDone={done} />}
      {mode.kind === "update" && <UpdateReview key={`update-${mode.profile.id}`} profile={mode.profile} onDone={done} />}
      {mode.kind === "catalog" && <PublishedCatalog onDone={done} />}
      {mode.kind === "list" && (
        <ul className="profile-list" id="profiles-list">
          {list?.profiles.map((p) => {
            const selected = p.id === selection.profileId;
            const notes = [p.rootBacked ? "The default Profile" : "", selected ? "Shown here" : ""].filter(Boolean);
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
                  {/* The row names the Profile; its ID is for files and the edit form. */}
                  {notes.length > 0 && <span className="profile-id">{notes.join(" · ")}</span>}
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
                    {p.canUpdate && (
                      <button type="button" id={`profiles-update-open-${p.id}`} onClick={() => setMode({ kind: "update", profile: p })}>
                        Update…
                      </button>
                    )}
                    {p.canPush && (
                      <button type="button" id={`profiles-push-${p.id}`} onClick={() => setMode({ kind: "publish", profile: p })}>
                        Publish…
                      </button>
                    )}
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
