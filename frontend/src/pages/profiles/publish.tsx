// Publishing a Profile: the review of exactly what the next immutable version will hold and how
// it differs from the current published one (versions and warning, what changed per Agent,
// Group, Skill and file with counts per folder, sensitive files to include or leave out, what
// blocks publishing and what was left out), one file beside its unified diff, then the
// changelog, the confirmation and the publish. A review the service no longer accepts asks to
// be made again; a Published Profile that is gone offers the reset of the link instead.

import { useRef, useState } from "preact/hooks";
import { FormActions, bytes, plural, useForm } from "../../components/forms";
import { Markdown } from "../../components/markdown";
import type { profiles } from "../../generated/api";
import { useCall } from "../../page";
import { call, errorText } from "../../runtime";
import { UnifiedDiff } from "./diff";
import "./publish.css";
import { FileIcon } from "../../components/file-icon";

type Preparation = profiles.PushPreparation;
type Page = profiles.PushPreview;
type Row = profiles.DefinitionChange;
type FileRow = profiles.InventoryChange;

// Loads one review while mounted; a new selection or "Review again" mounts a new one.
function ReviewLoad(props: { profileId: string; selection: string[]; onLoaded: (p: Preparation) => void; onError: (e: unknown) => void }) {
  useCall(
    () => call("profiles.ProfilesService", "PrepareProfilePushReview", { profileId: props.profileId, sensitiveSelectionIds: props.selection }),
    props.onLoaded,
    props.onError,
  );
  return (
    <p className="status" id="profiles-publish-loading" role="status">
      Reviewing the Profile…
    </p>
  );
}

export function StatusPill(props: { status: string; label: string }) {
  return <span className={`publish-pill ${props.status}`}>{props.label}</span>;
}

// Added, changed, removed and unchanged rows as one bar, with their numbers beside it.
export function ChangeBar(props: { id: string; label: string; counts: profiles.ChangeCounts }) {
  const { counts } = props;
  const unchanged = counts.all - counts.changeCount;
  const parts: [string, number][] = [
    ["added", counts.added],
    ["changed", counts.changed],
    ["removed", counts.removed],
    ["unchanged", unchanged],
  ];
  const words = parts.filter(([, n]) => n > 0).map(([k, n]) => `${n} ${k}`);
  return (
    <div className="publish-bar-row" id={props.id}>
      <span className="publish-bar-label">{props.label}</span>
      <span className="publish-bar" role="img" aria-label={words.join(", ") || "nothing"}>
        {counts.all > 0 && parts.map(([k, n]) => n > 0 && <span className={`publish-bar-part ${k}`} style={{ flexGrow: n }} />)}
      </span>
      <span className="publish-bar-text">{words.join(" · ") || "Nothing"}</span>
    </div>
  );
}

function visible(rows: Row[], showUnchanged: boolean): Row[] {
  return rows.filter((r) => showUnchanged || r.status !== "unchanged");
}

export function DefinitionRows(props: { id: string; rows: Row[]; showUnchanged: boolean }) {
  const rows = visible(props.rows, props.showUnchanged);
  if (rows.length === 0) return null;
  return (
    <ul className="publish-rows" id={props.id}>
      {rows.map((r) => (
        <li className={`publish-row ${r.status}`} id={`${props.id}-${r.id}`} data-status={r.status}>
          <div className="publish-row-title">
            <StatusPill status={r.status} label={r.statusLabel} />
            <span className="publish-row-name">
              {r.emoji ? `${r.emoji} ` : ""}
              {r.name}
            </span>
            {r.agentGroupName && (
              <span className="publish-row-group">
                {r.agentGroupEmoji ? `${r.agentGroupEmoji} ` : ""}
                {r.agentGroupName}
              </span>
            )}
          </div>
          {r.description && <span className="publish-row-sub">{r.description}</span>}
          <span className="publish-row-detail">{r.detail}</span>
          {r.assignmentSummary && <span className="publish-row-sub">{r.assignmentSummary}</span>}
        </li>
      ))}
    </ul>
  );
}

// Skills under their Skill Group, in the order the rows come.
function SkillRows(props: { rows: Row[]; showUnchanged: boolean }) {
  const groups: { name: string; rows: Row[] }[] = [];
  const rows = visible(props.rows, props.showUnchanged);
  if (rows.length === 0) return <p className="hint">No changes.</p>;
  for (const r of rows) {
    const name = r.skillGroupName || "Ungrouped";
    const last = groups[groups.length - 1];
    if (last && last.name === name) last.rows.push(r);
    else groups.push({ name, rows: [r] });
  }
  return (
    <>
      {groups.map((g) => (
        <div className="publish-subgroup">
          <h4>{g.name}</h4>
          <DefinitionRows id="profiles-publish-skills" rows={g.rows} showUnchanged={props.showUnchanged} />
        </div>
      ))}
    </>
  );
}

function countsText(c: profiles.ChangeCounts | undefined): string {
  if (!c) return "";
  const parts = [
    c.added && `${c.added} added`,
    c.changed && `${c.changed} changed`,
    c.removed && `${c.removed} removed`,
  ].filter(Boolean);
  return parts.length ? parts.join(" · ") : "no changes";
}

// One side and the diff of a file: the new text (or the old one when it is removed) beside the
// unified diff, Markdown shown rendered unless the text is asked for.
function FileSides(props: { file: profiles.ProfileFilePreview }) {
  const { file } = props;
  const [asText, setAsText] = useState(false);
  const shown = file.local.present ? file.local : file.base;
  if (!file.previewAvailable) {
    const reasons = [file.base, file.local].filter((s) => s.present && s.unavailableReason);
    return (
      <div className="publish-preview-unavailable" id="profiles-publish-preview-unavailable">
        {reasons.map((s) => (
          <p>
            {s.label}: {s.unavailableReason}
          </p>
        ))}
      </div>
    );
  }
  const markdown = /\.(md|markdown)$/i.test(file.path) && !!shown.content;
  return (
    <div className="publish-preview-sides">
      <div className="publish-preview-side">
        <div className="publish-preview-side-head">
          <strong>{shown.label}</strong>
          {markdown && (
            <button type="button" className="link" id="profiles-publish-preview-astext" onClick={() => setAsText(!asText)}>
              {asText ? "Rendered" : "Text"}
            </button>
          )}
        </div>
        {!shown.present && <p className="hint">Not in this version.</p>}
        {shown.present && !shown.content && <p className="hint">Empty file.</p>}
        {markdown && !asText ? (
          <Markdown text={shown.content ?? ""} files={null} className="publish-preview-text" />
        ) : (
          shown.content && (
            <pre className="publish-preview-text" id="profiles-publish-preview-text">
              {shown.content}
            </pre>
          )
        )}
      </div>
      <div className="publish-preview-side">
        <div className="publish-preview-side-head">
          <strong>Changes</strong>
        </div>
        {file.localDiff ? (
          <UnifiedDiff diff={file.localDiff} id="profiles-publish-preview-diff" />
        ) : (
          <p className="hint" id="profiles-publish-preview-nodiff">
            The text is the same in both versions.
          </p>
        )}
      </div>
    </div>
  );
}

function FilePreview(props: { page: Page; selection: string[]; path: string; onClose: () => void }) {
  const { page, path } = props;
  const [preview, setPreview] = useState<profiles.ProfileChangePreview | null>(null);
  const [error, setError] = useState("");
  useCall(
    () =>
      call("profiles.ProfilesService", "PreviewProfilePushChange", {
        profileId: page.profileId,
        expectedCurrentVersion: page.currentVersion,
        expectedReviewToken: page.reviewToken,
        sensitiveSelectionIds: props.selection,
        path,
      }),
    setPreview,
    (err) => setError(errorText(err)),
  );
  return (
    <div className="publish-preview" id="profiles-publish-preview" data-path={path}>
      <div className="publish-preview-head">
        <strong>{path}</strong>
        <button type="button" id="profiles-publish-preview-close" onClick={props.onClose}>
          Close
        </button>
      </div>
      {error && (
        <p className="form-error" id="profiles-publish-preview-error" role="alert">
          {error}
        </p>
      )}
      {!preview && !error && <p className="status">Loading the file…</p>}
      {preview && preview.metadata.length > 0 && (
        <table className="publish-metadata" id="profiles-publish-preview-metadata">
          <thead>
            <tr>
              <th />
              <th>Current version</th>
              <th>New version</th>
            </tr>
          </thead>
          <tbody>
            {preview.metadata.map((m) => (
              <tr>
                <th>{m.label.slice(path.length + 3) || m.label}</th>
                <td>{m.base}</td>
                <td>{m.local}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {preview?.files.map((f) => (
        <FileSides file={f} />
      ))}
    </div>
  );
}

// The package's files and links by folder, each folder with its counts; a file opens beside its diff.
function FileRows(props: { page: Page; selection: string[]; showUnchanged: boolean }) {
  const { page } = props;
  const [open, setOpen] = useState("");
  const folders = new Map<string, FileRow[]>();
  for (const r of page.inventoryChanges) {
    if (!props.showUnchanged && r.status === "unchanged") continue;
    const folder = (r.folderPath ?? []).join("/");
    folders.set(folder, [...(folders.get(folder) ?? []), r]);
  }
  const counts = new Map((page.changeReview.fileFolders ?? []).map((f) => [f.path, f.counts]));
  if (folders.size === 0) return <p className="hint">No file changes.</p>;
  return (
    <div id="profiles-publish-files">
      {[...folders.entries()].map(([folder, rows]) => (
        <div className="publish-folder" data-folder={folder}>
          <h4>
            <span className="publish-folder-name">
              <FileIcon kind="folder" /> {folder || "Profile folder"}
            </span>
            <span className="publish-folder-counts">{folder ? countsText(counts.get(folder)) : ""}</span>
          </h4>
          <ul className="publish-rows">
            {rows.map((r) => (
              <li className={`publish-row file ${r.status}`} data-path={r.path} data-status={r.status}>
                <div className="publish-row-title">
                  <StatusPill status={r.status} label={r.statusLabel} />
                  <span className="publish-row-name">
                    {r.entryKind === "link" ? "🔗 " : ""}
                    {r.name}
                  </span>
                  <span className="publish-row-sub">{r.sizeLabel}</span>
                  {r.previewable && (
                    <button type="button" className="link" data-preview={r.path} onClick={() => setOpen(open === r.path ? "" : r.path)}>
                      {open === r.path ? "Hide" : "Preview"}
                    </button>
                  )}
                </div>
                {open === r.path && <FilePreview key={r.path} page={page} selection={props.selection} path={r.path} onClose={() => setOpen("")} />}
              </li>
            ))}
          </ul>
        </div>
      ))}
    </div>
  );
}

function EntryList(props: { id: string; title: string; entries: profiles.package_.SkippedPackageEntry[]; className: string }) {
  if (props.entries.length === 0) return null;
  return (
    <div className={props.className} id={props.id}>
      <h3>{props.title}</h3>
      <ul>
        {props.entries.map((e) => (
          <li>
            <code>{e.path}</code>: {e.reason}
          </li>
        ))}
      </ul>
    </div>
  );
}

function ResetReview(props: { reset: profiles.PushResetReview; profile: profiles.ProfileView; onReset: (v: profiles.ProfileView) => void; onCancel: () => void }) {
  const { reset, profile } = props;
  const [confirmed, setConfirmed] = useState(false);
  const form = useForm([]);
  const submit = async () => {
    const view = await call("profiles.ProfilesService", "ResetPublishedProfileLink", {
      profileId: profile.id,
      expectedPublishedProfileId: profile.publishedProfileId ?? "",
      expectedBaseVersion: profile.baseVersion ?? 0,
    });
    props.onReset(view);
  };
  return (
    <form className="publish-reset" id="profiles-reset" noValidate onSubmit={form.submit(submit)}>
      <h2>Publish {profile.name}</h2>
      <p className="publish-warning" id="profiles-reset-problem">
        {reset.problem}
      </p>
      <p id="profiles-reset-implication">{reset.implication}</p>
      <label className="publish-check">
        <input type="checkbox" id="profiles-reset-confirm" checked={confirmed} onChange={(e) => setConfirmed((e.currentTarget as HTMLInputElement).checked)} />
        {reset.confirmationLabel}
      </label>
      <FormActions
        errorId="profiles-reset-error"
        error={form.errors.form}
        submitId="profiles-reset-submit"
        submitLabel={reset.buttonLabel}
        disabled={!confirmed || form.busy}
        danger
        cancelId="profiles-reset-cancel"
        onCancel={props.onCancel}
      />
    </form>
  );
}

export function PublishReview(props: { profile: profiles.ProfileView; onDone: () => void }) {
  const [profile, setProfile] = useState(props.profile);
  const [selection, setSelection] = useState<string[]>([]);
  const [round, setRound] = useState(0);
  const [prep, setPrep] = useState<Preparation | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState("");
  const [showUnchanged, setShowUnchanged] = useState(false);
  const [confirmed, setConfirmed] = useState(false);
  const [guidance, setGuidance] = useState("");
  const [published, setPublished] = useState<profiles.PushProfileResult | null>(null);
  const changelogRef = useRef<HTMLTextAreaElement>(null);
  const form = useForm(["changelog"]);

  const reload = (next?: string[]) => {
    if (next) setSelection(next);
    setRound((r) => r + 1);
    setLoading(true);
    setGuidance("");
    setConfirmed(false);
  };
  const page = prep?.preview;

  const publish = async () => {
    if (!page) return;
    const changelog = changelogRef.current?.value ?? "";
    if (!changelog.trim()) {
      form.setFieldError("changelog", "Say what changed in this version.");
      return;
    }
    const result = await call("profiles.ProfilesService", "PushProfile", {
      profileId: page.profileId,
      expectedCurrentVersion: page.currentVersion,
      expectedContentDigest: page.manifest.content_digest,
      expectedReviewToken: page.reviewToken,
      sensitiveSelectionIds: selection,
      changelog,
    });
    if (result.reviewRequired) {
      setGuidance(result.guidance ?? "");
      setConfirmed(false);
      return;
    }
    setPublished(result);
  };

  const loader = loading && (
    <ReviewLoad
      key={round}
      profileId={profile.id}
      selection={selection}
      onLoaded={(p) => {
        setPrep(p);
        setLoadError("");
        setLoading(false);
      }}
      onError={(err) => {
        setLoadError(errorText(err));
        setLoading(false);
      }}
    />
  );

  if (published?.receipt) {
    return (
      <section className="publish" id="profiles-publish">
        <h2>Publish {profile.name}</h2>
        <p className="publish-done" id="profiles-publish-done" role="status">
          Published Profile version {published.receipt.version}.
        </p>
        <div className="actions">
          <button type="button" id="profiles-publish-close" onClick={props.onDone}>
            Back to Profiles
          </button>
        </div>
      </section>
    );
  }
  if (prep?.reset && !loading) {
    return (
      <ResetReview
        reset={prep.reset}
        profile={profile}
        onReset={(view) => {
          setProfile(view);
          setPrep(null);
          reload();
        }}
        onCancel={props.onDone}
      />
    );
  }
  const sensitive = page?.sensitiveEntries ?? [];
  const toggle = (id: string, on: boolean) => reload(on ? [...selection, id] : selection.filter((s) => s !== id));
  const canPublish = !!page && !page.publishBlocked && confirmed && !loading && !form.busy;

  return (
    <section className="publish" id="profiles-publish">
      <h2>Publish {page?.presentation.name ?? profile.name}</h2>
      {loader}
      {loadError && (
        <div>
          <p className="form-error" id="profiles-publish-error" role="alert">
            {loadError}
          </p>
          <div className="actions">
            <button type="button" id="profiles-publish-retry" onClick={() => reload()}>
              Try again
            </button>
            <button type="button" id="profiles-publish-cancel-error" onClick={props.onDone}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {page && (
        <form className={loading ? "publish-form stale" : "publish-form"} id="profiles-publish-form" noValidate onSubmit={canPublish ? form.submit(publish) : (e) => e.preventDefault()}>
          <div className="publish-versions">
            <span id="profiles-publish-current">{page.currentVersionLabel}</span>
            <span aria-hidden="true"> → </span>
            <strong id="profiles-publish-next">{page.nextVersionLabel}</strong>
          </div>
          <p className="publish-warning" id="profiles-publish-warning">
            {page.versionWarning}
          </p>

          <div className="publish-tiles" id="profiles-publish-summary">
            <div className="publish-tile">
              <span className="publish-tile-value">{page.summary.agentCount}</span>
              <span className="publish-tile-label">{page.summary.agentCount === 1 ? "Agent" : "Agents"}</span>
            </div>
            <div className="publish-tile">
              <span className="publish-tile-value">{page.summary.groupCount}</span>
              <span className="publish-tile-label">{page.summary.groupCount === 1 ? "Agent Group" : "Agent Groups"}</span>
            </div>
            <div className="publish-tile">
              <span className="publish-tile-value">{page.summary.skillCount}</span>
              <span className="publish-tile-label">{page.summary.skillCount === 1 ? "Skill" : "Skills"}</span>
            </div>
            <div className="publish-tile">
              <span className="publish-tile-value">{page.summary.fileCount}</span>
              <span className="publish-tile-label">files · {bytes(page.summary.totalBytes)}</span>
            </div>
          </div>

          <div className="publish-bars" id="profiles-publish-changes">
            <ChangeBar id="profiles-publish-bar-agents" label="Agents and Groups" counts={page.changeReview.agents} />
            <ChangeBar id="profiles-publish-bar-skills" label="Skills" counts={page.changeReview.skills} />
            <ChangeBar id="profiles-publish-bar-files" label="Files" counts={page.changeReview.files} />
          </div>
          <label className="publish-check">
            <input type="checkbox" id="profiles-publish-unchanged" checked={showUnchanged} onChange={(e) => setShowUnchanged((e.currentTarget as HTMLInputElement).checked)} />
            Show unchanged items too
          </label>

          <EntryList id="profiles-publish-blocking" title="Blocking publishing" entries={page.blockingEntries} className="publish-blocking" />

          {sensitive.length > 0 && (
            <fieldset className="publish-sensitive" id="profiles-publish-sensitive">
              <legend>Possibly sensitive files</legend>
              <p className="hint">These are left out unless you include them.</p>
              {sensitive.map((s) => (
                <label className="publish-check" data-path={s.path}>
                  <input
                    type="checkbox"
                    data-selection-id={s.selectionId}
                    checked={selection.includes(s.selectionId)}
                    disabled={loading}
                    onChange={(e) => toggle(s.selectionId, (e.currentTarget as HTMLInputElement).checked)}
                  />
                  <span>
                    <code>{s.path}</code> — {s.reason}
                    {s.required && !s.included && <strong className="publish-required"> Required: publishing waits until you include it.</strong>}
                  </span>
                </label>
              ))}
            </fieldset>
          )}

          <h3>Agents and Groups</h3>
          {visible([...page.agentChanges, ...page.groupChanges], showUnchanged).length === 0 && <p className="hint">No changes.</p>}
          <DefinitionRows id="profiles-publish-agents" rows={page.agentChanges} showUnchanged={showUnchanged} />
          <DefinitionRows id="profiles-publish-groups" rows={page.groupChanges} showUnchanged={showUnchanged} />
          <h3>Skills</h3>
          <SkillRows rows={page.skillChanges} showUnchanged={showUnchanged} />
          <h3>Files</h3>
          <FileRows key={`${round}`} page={page} selection={selection} showUnchanged={showUnchanged} />

          {page.skippedEntries.length > 0 && (
            <details className="publish-skipped" id="profiles-publish-skipped">
              <summary>{plural(page.skippedEntries.length, "item left out", "items left out")}</summary>
              <ul>
                {page.skippedEntries.map((e) => (
                  <li>
                    <code>{e.path}</code>: {e.reason}
                  </li>
                ))}
              </ul>
            </details>
          )}

          <div className={form.errors.fields.changelog ? "field invalid" : "field"}>
            <label for="profiles-publish-changelog">{page.changelogLabel}</label>
            <textarea id="profiles-publish-changelog" ref={changelogRef} rows={3} maxLength={4000} />
            <p className="form-error" id="profiles-publish-changelog-error" role="alert">
              {form.errors.fields.changelog ?? ""}
            </p>
          </div>
          <label className="publish-check">
            <input type="checkbox" id="profiles-publish-confirm" checked={confirmed} onChange={(e) => setConfirmed((e.currentTarget as HTMLInputElement).checked)} />
            {page.confirmationLabel}
          </label>
          {guidance && (
            <div className="publish-guidance" id="profiles-publish-guidance" role="alert">
              <p>{guidance}</p>
              <button type="button" id="profiles-publish-review-again" onClick={() => reload()}>
                Review again
              </button>
            </div>
          )}
          <FormActions
            errorId="profiles-publish-form-error"
            error={page.publishBlocked ? "Resolve the blocking items above before publishing." : form.errors.form}
            submitId="profiles-publish-submit"
            submitLabel={page.publishButtonLabel}
            disabled={!canPublish}
            cancelId="profiles-publish-cancel"
            onCancel={props.onDone}
          />
        </form>
      )}
    </section>
  );
}
