// The Published Profiles the account service offers, a page at a time, and the pull of one as
// a new local Profile: its version, its name with an ID suggested from it, its emoji and colour,
// and its image (the published one, an upload, or none).

import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { FormActions, fieldsOf, useForm } from "../../components/forms";
import { ImagePicker, NameAndIDFields } from "../../components/identity-fields";
import type { accountapi, profiles } from "../../generated/api";
import { useCall } from "../../page";
import { useProfileID, useProfileImage } from "../../profiles";
import { call, errorText } from "../../runtime";
import { MARK_COLOR } from "../../switcher";
import "./publish.css";

type Published = accountapi.PublishedProfile;

function PublishedMark(props: { profile: Published; size: number }) {
  const { presentation } = props.profile;
  const [broken, setBroken] = useState(false);
  const style = { width: `${props.size}px`, height: `${props.size}px`, background: presentation.color || MARK_COLOR };
  if (presentation.image && !broken) {
    return <img className="profile-mark" src={presentation.image} alt="" style={style} onError={() => setBroken(true)} />;
  }
  return (
    <span className="profile-mark" style={style} aria-hidden="true">
      {presentation.emoji || presentation.name.slice(0, 1).toUpperCase()}
    </span>
  );
}

const PULL_FIELDS = ["id", "name", "emoji", "color", "imageChoice", "image", "version"];
const PULL_ALIASES = { imageUploadId: "image" };

function PullForm(props: { published: Published; onDone: (pulled: boolean) => void }) {
  const { published } = props;
  const p = published.presentation;
  const nameRef = useRef<HTMLInputElement>(null);
  const emojiRef = useRef<HTMLInputElement>(null);
  const colorRef = useRef<HTMLInputElement>(null);
  const versionRef = useRef<HTMLSelectElement>(null);
  const form = useForm(PULL_FIELDS, PULL_ALIASES);
  const { errors } = form;
  const [choice, setChoice] = useState(p.image ? "published" : "none");
  const [swatch, setSwatch] = useState(p.color);
  const ids = useProfileID(form);
  const image = useProfileImage(form, "");

  // The published presentation fills the form once; the ID is suggested from its name.
  useLayoutEffect(() => {
    if (nameRef.current) nameRef.current.value = p.name;
    if (emojiRef.current) emojiRef.current.value = p.emoji ?? "";
    if (colorRef.current) colorRef.current.value = p.color;
    void ids.onName(p.name);
  }, []);

  const pull = async () => {
    const uploadId = choice === "uploaded" ? image.uploadId : "";
    await call("profiles.ProfilesService", "PullPublishedProfile", {
      publishedProfileId: published.id,
      version: Number(versionRef.current?.value ?? published.current_version),
      id: ids.idRef.current?.value ?? "",
      name: nameRef.current?.value ?? "",
      imageChoice: choice,
      imageUploadId: uploadId,
      emoji: emojiRef.current?.value ?? "",
      color: colorRef.current?.value ?? "",
    });
    props.onDone(true);
  };
  const versions = Array.from({ length: published.current_version }, (_, i) => published.current_version - i);
  const F = fieldsOf("profiles-pull", errors.fields);
  return (
    <form className="profile-form pull-form" id="profiles-pull" noValidate onSubmit={form.submit(pull, image.consumed)}>
      <h2>
        <PublishedMark profile={published} size={32} /> Pull {p.name}
      </h2>
      {F(
        "version",
        "Version",
        <select id="profiles-pull-version" ref={versionRef}>
          {versions.map((v) => (
            <option value={v}>{v === published.current_version ? `${published.current_version_label} (current)` : `Profile version ${v}`}</option>
          ))}
        </select>,
      )}
      <NameAndIDFields prefix="profiles-pull" idField="id" nameRef={nameRef} ids={ids} errors={errors.fields} />
      {F("emoji", "Emoji", <input id="profiles-pull-emoji" ref={emojiRef} type="text" autoComplete="off" />)}
      {F(
        "color",
        "Colour",
        <div className="color-row">
          <span className="swatch" style={{ background: swatch || "transparent" }} />
          <input id="profiles-pull-color" ref={colorRef} type="text" autoComplete="off" placeholder="#64748b" onInput={(e) => setSwatch((e.currentTarget as HTMLInputElement).value)} />
        </div>,
      )}
      <fieldset className={errors.fields.imageChoice ? "field invalid pull-image" : "field pull-image"} id="profiles-pull-image-choice">
        <legend>Image</legend>
        {p.image && (
          <label className="publish-check">
            <input type="radio" name="profiles-pull-image" id="profiles-pull-image-published" checked={choice === "published"} onChange={() => setChoice("published")} />
            <PublishedMark profile={published} size={24} /> The published image
          </label>
        )}
        <label className="publish-check">
          <input type="radio" name="profiles-pull-image" id="profiles-pull-image-uploaded" checked={choice === "uploaded"} onChange={() => setChoice("uploaded")} />
          An image of my own
        </label>
        {choice === "uploaded" && (
          <ImagePicker
            id="profiles-pull-image"
            upload={image}
            preview={image.preview && <img className="profile-mark" id="profiles-pull-image-preview" src={image.preview} alt="" />}
            clearable={!!image.uploadId}
            clearLabel="Remove"
          />
        )}
        <label className="publish-check">
          <input type="radio" name="profiles-pull-image" id="profiles-pull-image-none" checked={choice === "none"} onChange={() => setChoice("none")} />
          No image
        </label>
        <p className="form-error" id="profiles-pull-imageChoice-error" role="alert">
          {[errors.fields.imageChoice, errors.fields.image].filter(Boolean).join(" ")}
        </p>
      </fieldset>
      <FormActions
        errorId="profiles-pull-error"
        error={errors.form}
        submitId="profiles-pull-submit"
        submitLabel="Pull as a new Profile"
        disabled={form.busy || !!image.progress}
        cancelId="profiles-pull-cancel"
        onCancel={() => props.onDone(false)}
      />
    </form>
  );
}

export function PublishedCatalog(props: { onDone: () => void }) {
  const [items, setItems] = useState<Published[]>([]);
  const [next, setNext] = useState("");
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [chosen, setChosen] = useState<Published | null>(null);
  const mounted = useRef(true);
  useLayoutEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  const add = (page: profiles.ListPublishedProfilesResponse) => {
    setItems((prev) => [...prev, ...page.profiles]);
    setNext(page.nextCursor ?? "");
    setLoading(false);
  };
  const failed = (err: unknown) => {
    setError(errorText(err));
    setLoading(false);
  };
  useCall(() => call("profiles.ProfilesService", "ListPublishedProfiles", {}), add, failed);
  const more = () => {
    setLoading(true);
    setError("");
    call("profiles.ProfilesService", "ListPublishedProfiles", { cursor: next }).then(
      (page) => mounted.current && add(page),
      (err) => mounted.current && failed(err),
    );
  };

  if (chosen) return <PullForm key={chosen.id} published={chosen} onDone={(pulled) => (pulled ? props.onDone() : setChosen(null))} />;
  return (
    <section className="catalog" id="profiles-catalog">
      <div className="page-head">
        <h2>Published Profiles</h2>
        <button type="button" id="profiles-catalog-close" onClick={props.onDone}>
          Back
        </button>
      </div>
      {error && (
        <p className="form-error" id="profiles-catalog-error" role="alert">
          {error}
        </p>
      )}
      {!loading && !error && items.length === 0 && <p className="hint">No Published Profiles yet.</p>}
      <ul className="catalog-list" id="profiles-catalog-list">
        {items.map((item) => (
          <li className="catalog-card" id={`profiles-catalog-${item.id}`}>
            <PublishedMark profile={item} size={40} />
            <div className="catalog-text">
              <span className="profile-name">
                {item.presentation.image && item.presentation.emoji ? `${item.presentation.emoji} ` : ""}
                {item.presentation.name}
              </span>
              <span className="profile-id">{item.current_version_label}</span>
              {item.current_changelog && <span className="catalog-changelog">{item.current_changelog}</span>}
            </div>
            <button type="button" id={`profiles-catalog-pull-${item.id}`} onClick={() => setChosen(item)}>
              Pull…
            </button>
          </li>
        ))}
      </ul>
      {loading && (
        <p className="status" role="status">
          Loading Published Profiles…
        </p>
      )}
      {next && !loading && (
        <div className="actions">
          <button type="button" id="profiles-catalog-more" onClick={more}>
            Show more
          </button>
        </div>
      )}
    </section>
  );
}
