// Updating a linked Profile: whether a newer published version is available and what the
// publisher changed (changelog, counts, rows), the plan for a chosen version with every change
// sorted into "From update", "Needs review" and "Already up to date", the choices each conflict
// offers, and any change opened in three versions (Base, Local, Published) with the user's and
// the publisher's diff. A plan the Profile no longer matches says so and offers a new check.

import { useEffect, useRef, useState } from "preact/hooks";
import { plural } from "../../components/forms";
import { copyText, Markdown } from "../../components/markdown";
import type { profiles } from "../../generated/api";
import { useCall, useEvent } from "../../page";
import { call, errorText, formErrors, type CallError, type FormError } from "../../runtime";
import { ChangeBar, DefinitionRows, StatusPill } from "./publish";
import { UnifiedDiff } from "./diff";
import "./publish.css";
import "./update.css";

type Availability = profiles.UpdateAvailability;
type Plan = profiles.UpdatePlan;
type Change = profiles.UpdateChange;
type Progress = profiles.UpdateProgress;

const SERVICE = "profiles.ProfilesService";

// A refusal that carries a form-error list is the plan going stale: its sentence tells the user
// what to do, the rest of the page stays as it was.
function staleText(err: unknown): string | null {
  const data = (err as CallError | undefined)?.data as { errors?: unknown } | undefined;
  if (!data || !Array.isArray(data.errors)) return null;
  return formErrors(err)
    .map((e) => e.message)
    .join(" ");
}

const STALE_SENTENCE = "This Profile changed after the update was prepared. Close this window and check for the update again.";

// A refusal as a sentence for the user: the service's "profiles: " prefix goes, and of a joined
// error only its first part is shown.
function sentence(message: string): string {
  const first = message.split("\n")[0].replace(/^profiles: /, "");
  const text = first.charAt(0).toUpperCase() + first.slice(1);
  return /[.!?]$/.test(text) ? text : `${text}.`;
}

const KNOWN_REFUSALS: Record<string, string> = {
  "profiles: Profile has active or queued work": "This Profile is busy with another update. Wait for it to finish, then try again.",
  "profiles: Profile update installation cannot be canceled": "The update is already installing and can no longer be canceled.",
  "profiles: Profile update is not running": "This update is no longer running.",
};

// The form errors of a refusal, each a sentence; a known refusal in its own words.
function refusals(err: unknown): FormError[] {
  return formErrors(err)
    .filter((e) => !!e.message)
    .map((e) => {
      const first = e.message.split("\n")[0];
      return { field: e.field, message: KNOWN_REFUSALS[first] ?? sentence(e.message) };
    });
}

// The steps of an update in the order the progress reports them; the bar fills as they pass.
const PHASE_STEPS: Record<string, number> = { preparing: 1, waitingForProfile: 2, installing: 3 };
const STEPS = 4;

const KIND_LABELS: Record<string, string> = {
  file: "File",
  link: "Link",
  agent: "Agent",
  skill: "Skill",
  "skill-group": "Skill Group",
  structure: "Order",
};

const CHOICE_LABELS: Record<string, string> = {
  local: "Keep mine",
  published: "Use the published version",
};

function Diff(props: { id: string; title: string; diff?: string; same: string }) {
  return (
    <div className="profile-update-diff">
      <div className="publish-preview-side-head">
        <strong>{props.title}</strong>
      </div>
      {props.diff ? (
        <UnifiedDiff diff={props.diff} id={props.id} />
      ) : (
        <p className="hint">{props.same}</p>
      )}
    </div>
  );
}

// Texts are compared line by line, so every side shows its text as it is, never rendered.
function Side(props: { side: profiles.ProfileFileVersion; role: string }) {
  const { side } = props;
  return (
    <div className="profile-update-side" data-side={props.role}>
      <div className="publish-preview-side-head">
        <strong>{side.label}</strong>
      </div>
      {!side.present && <p className="hint">Not in this version.</p>}
      {side.present && side.unavailableReason && <p className="hint">{side.unavailableReason}</p>}
      {side.present && !side.unavailableReason && !side.content && <p className="hint">Empty file.</p>}
      {side.content && <pre className="publish-preview-text profile-update-side-text">{side.content}</pre>}
    </div>
  );
}

// One change in three versions: the metadata rows, and each file side by side with both diffs.
function ChangePreview(props: { profileId: string; planId: string; change: Change; onStale: (text: string) => void; onClose: () => void }) {
  const { change } = props;
  const [preview, setPreview] = useState<profiles.ProfileChangePreview | null>(null);
  const [error, setError] = useState("");
  useCall(
    () => call(SERVICE, "PreviewProfileUpdateChange", { profileId: props.profileId, planId: props.planId, kind: change.kind, id: change.id }),
    setPreview,
    (err) => {
      const stale = staleText(err);
      if (stale) props.onStale(stale);
      setError(stale ?? errorText(err));
    },
  );
  return (
    <div className="publish-preview profile-update-preview" id="profiles-update-preview" data-kind={change.kind} data-id={change.id}>
      <div className="publish-preview-head">
        <strong>{change.name}</strong>
        <button type="button" id="profiles-update-preview-close" onClick={props.onClose}>
          Close
        </button>
      </div>
      {error && (
        <p className="form-error" id="profiles-update-preview-error" role="alert">
          {error}
        </p>
      )}
      {!preview && !error && <p className="status">Loading the three versions…</p>}
      {preview && preview.detail && preview.detail !== change.detail && <p className="profile-update-preview-detail">{preview.detail}</p>}
      {preview && preview.metadata.length > 0 && (
        <table className="publish-metadata profile-update-metadata" id="profiles-update-preview-metadata">
          <thead>
            <tr>
              <th />
              <th>Base</th>
              <th>Local</th>
              <th>Published</th>
            </tr>
          </thead>
          <tbody>
            {preview.metadata.map((m) => (
              <tr>
                <th>{m.label}</th>
                <td>{m.base}</td>
                <td>{m.local}</td>
                <td>{m.published}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {preview?.files.map((f) => (
        <div className="profile-update-file" data-path={f.path}>
          {preview.files.length > 1 && <h5 className="profile-update-file-path">{f.path}</h5>}
          {f.previewAvailable ? (
            <>
              <div className="profile-update-sides">
                <Side side={f.base} role="base" />
                <Side side={f.local} role="local" />
                <Side side={f.published} role="published" />
              </div>
              <div className="profile-update-diffs">
                <Diff id="profiles-update-preview-local-diff" title="Your changes (Base → Local)" diff={f.localDiff} same="You haven't changed this." />
                <Diff
                  id="profiles-update-preview-published-diff"
                  title="Publisher's changes (Base → Published)"
                  diff={f.publishedDiff}
                  same="The publisher hasn't changed this."
                />
              </div>
            </>
          ) : (
            <div className="publish-preview-unavailable">
              {[f.base, f.local, f.published]
                .filter((s) => s.present && s.unavailableReason)
                .map((s) => (
                  <p>
                    {s.label}: {s.unavailableReason}
                  </p>
                ))}
            </div>
          )}
        </div>
      ))}
      {preview && preview.files.length === 0 && preview.metadata.length === 0 && <p className="hint">Nothing to compare.</p>}
    </div>
  );
}

function keyOf(c: Change): string {
  return `${c.kind}:${c.id}`;
}

const GROUPS: { classification: string; title: string; id: string }[] = [
  { classification: "upstream-only", title: "From update", id: "from-update" },
  { classification: "conflict", title: "Needs review", id: "needs-review" },
  { classification: "identical", title: "Already up to date", id: "up-to-date" },
];

// The running update as the user watches it: the phase's message over a bar that fills as the
// phases pass, and Cancel while the update still allows it.
function ApplyProgress(props: { progress: Progress | null; canceling: boolean; onCancel: () => void }) {
  const p = props.progress;
  const step = p ? (PHASE_STEPS[p.phase] ?? null) : 0;
  return (
    <div className="profile-update-progress" id="profiles-update-progress" data-phase={p?.phase ?? ""}>
      <p className="status" id="profiles-update-progress-message" role="status">
        {p ? p.message : "Starting the update…"}
      </p>
      {step === null ? <progress id="profiles-update-progress-bar" /> : <progress id="profiles-update-progress-bar" max={STEPS} value={step} />}
      {p?.canCancel && (
        <button type="button" id="profiles-update-stop" disabled={props.canceling} onClick={props.onCancel}>
          Cancel update
        </button>
      )}
    </div>
  );
}

// Halvor's approval: the plan's approval text, " · " and a one-time code, for the user to paste
// into Halvor's chat. It holds only for the choices it was made with.
function AssistantApprovalBox(props: { approval: string }) {
  const [copied, setCopied] = useState("");
  const copy = async () => {
    try {
      await copyText(props.approval);
      setCopied("Copied.");
    } catch {
      setCopied("Copying isn't available here. Select the text and copy it.");
    }
  };
  return (
    <div className="profile-update-assistant" id="profiles-update-assistant">
      <p className="hint">Paste this into Halvor's chat. It lets Halvor apply this update once, with exactly these choices.</p>
      <div className="profile-update-assistant-text">
        <code id="profiles-update-assistant-approval">{props.approval}</code>
        <button type="button" id="profiles-update-assistant-copy" onClick={() => void copy()}>
          Copy
        </button>
      </div>
      {copied && (
        <p className="hint" id="profiles-update-assistant-copied" role="status">
          {copied}
        </p>
      )}
    </div>
  );
}

function PlanView(props: {
  plan: Plan;
  stale: string;
  onStale: (text: string) => void;
  onCheckAgain: () => void;
  onClose: () => void;
  onRunning: (running: boolean) => void;
  onApplied: (view: profiles.ProfileView) => void;
}) {
  const { plan } = props;
  const [open, setOpen] = useState("");
  const [choices, setChoices] = useState<Record<string, string>>({});
  const [approved, setApproved] = useState(false);
  const [running, setRunning] = useState(false);
  // Read by the progress listener, which may hear the first report before the next render.
  const runningRef = useRef(false);
  const canceledRef = useRef(false);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [canceling, setCanceling] = useState(false);
  const [errors, setErrors] = useState<FormError[]>([]);
  const [notice, setNotice] = useState("");
  const [asking, setAsking] = useState(false);
  const [approval, setApproval] = useState("");
  const conflicts = plan.changes.filter((c) => c.classification === "conflict");
  const chosen = conflicts.every((c) => !!choices[keyOf(c)]);
  const resolutions = (): profiles.UpdateResolution[] => conflicts.filter((c) => !!choices[keyOf(c)]).map((c) => ({ kind: c.kind, id: c.id, choice: choices[keyOf(c)] }));
  const fieldErrors = (key: string) => errors.filter((e) => e.field === `resolutions.${key}`);
  const otherErrors = errors.filter((e) => !e.field || !e.field.startsWith("resolutions."));
  const locked = !!props.stale || running;

  useEvent("profiles:update-progress", (p) => {
    if (runningRef.current && p.profileId === plan.profileId) setProgress(p);
  });

  // A stale plan says so above; any other refusal stands under its conflict or above the buttons.
  const refused = (err: unknown) => {
    const stale = staleText(err);
    if (stale && formErrors(err).some((e) => e.message === STALE_SENTENCE)) {
      props.onStale(stale);
      setErrors([]);
      return;
    }
    setErrors(refusals(err));
  };
  const setRunningBoth = (value: boolean) => {
    runningRef.current = value;
    setRunning(value);
    props.onRunning(value);
  };
  const apply = async () => {
    setErrors([]);
    setNotice("");
    setProgress(null);
    setCanceling(false);
    setRunningBoth(true);
    try {
      const view = await call(SERVICE, "ApplyProfileUpdate", { profileId: plan.profileId, planId: plan.id, resolutions: resolutions() });
      setRunningBoth(false);
      props.onApplied(view);
      return;
    } catch (err) {
      if (canceledRef.current) setNotice("The update was canceled. Nothing in this Profile changed.");
      else refused(err);
    }
    canceledRef.current = false;
    setCanceling(false);
    setProgress(null);
    setRunningBoth(false);
  };
  const cancel = async () => {
    setCanceling(true);
    canceledRef.current = true;
    try {
      await call(SERVICE, "CancelProfileUpdate", { profileId: plan.profileId, planId: plan.id });
    } catch (err) {
      canceledRef.current = false;
      setCanceling(false);
      setErrors(refusals(err));
    }
  };
  const askHalvor = async () => {
    setErrors([]);
    setApproval("");
    setAsking(true);
    try {
      const got = await call(SERVICE, "ApproveProfileUpdateForAssistant", { profileId: plan.profileId, planId: plan.id, resolutions: resolutions() });
      setApproval(got.approval);
    } catch (err) {
      refused(err);
    } finally {
      setAsking(false);
    }
  };
  const choose = (key: string, choice: string) => {
    setChoices({ ...choices, [key]: choice });
    // A code holds for the choices it was made with only.
    setApproval("");
    setErrors(errors.filter((e) => e.field !== `resolutions.${key}`));
  };

  return (
    <div className="profile-update-plan" id="profiles-update-plan" data-plan-id={plan.id}>
      <div className="publish-versions">
        <span id="profiles-update-plan-base">{plan.baseVersionLabel}</span>
        <span aria-hidden="true"> → </span>
        <strong id="profiles-update-plan-target">{plan.targetVersionLabel}</strong>
      </div>
      {props.stale && (
        <div className="publish-guidance profile-update-stale" id="profiles-update-stale" role="alert">
          <p id="profiles-update-stale-text">{props.stale}</p>
          <button type="button" id="profiles-update-check-again" onClick={props.onCheckAgain}>
            Check again
          </button>
        </div>
      )}
      {plan.changes.length === 0 && <p className="hint" id="profiles-update-plan-empty">This version changes nothing in this Profile.</p>}
      {GROUPS.map((g) => {
        const rows = plan.changes.filter((c) => c.classification === g.classification);
        if (rows.length === 0) return null;
        return (
          <div className={`profile-update-group ${g.id}`} id={`profiles-update-${g.id}`}>
            <h3>
              {g.title} <span className="profile-update-count">{rows.length}</span>
            </h3>
            <ul className="publish-rows">
              {rows.map((c) => {
                const key = keyOf(c);
                return (
                  <li className={`publish-row profile-update-row ${g.id}`} data-key={key} data-kind={c.kind} data-id={c.id}>
                    <div className="publish-row-title">
                      <StatusPill status={g.id} label={c.classificationLabel} />
                      <span className="profile-update-kind">{KIND_LABELS[c.kind] ?? c.kind}</span>
                      <span className="publish-row-name">{c.name}</span>
                      <button type="button" className="link" data-compare={key} disabled={!!props.stale} onClick={() => setOpen(open === key ? "" : key)}>
                        {open === key && !props.stale ? "Hide" : "Compare"}
                      </button>
                    </div>
                    <span className="publish-row-detail">{c.detail}</span>
                    {c.classification === "conflict" && (
                      <fieldset className="profile-update-choices" data-choices={key}>
                        <legend className="profile-update-choices-label">Keep which version?</legend>
                        {(c.choices ?? []).map((choice) => (
                          <label className="publish-check">
                            <input
                              type="radio"
                              name={`choice-${key}`}
                              value={choice}
                              data-choice={choice}
                              checked={choices[key] === choice}
                              disabled={locked}
                              onChange={() => choose(key, choice)}
                            />
                            {CHOICE_LABELS[choice] ?? choice}
                          </label>
                        ))}
                        {(c.choices ?? []).length === 1 && <span className="hint">The published version can't be placed here.</span>}
                      </fieldset>
                    )}
                    {fieldErrors(key).map((e) => (
                      <p className="form-error profile-update-refusal" data-refusal={key} role="alert">
                        {e.message}
                      </p>
                    ))}
                    {open === key && !props.stale && (
                      <ChangePreview key={key} profileId={plan.profileId} planId={plan.id} change={c} onStale={props.onStale} onClose={() => setOpen("")} />
                    )}
                  </li>
                );
              })}
            </ul>
          </div>
        );
      })}
      {plan.approvalText && (
        <label className="publish-check" id="profiles-update-approval">
          <input type="checkbox" id="profiles-update-approve" checked={approved} disabled={!chosen || locked} onChange={(e) => setApproved((e.currentTarget as HTMLInputElement).checked)} />
          {plan.approvalText}
        </label>
      )}
      {conflicts.length > 0 && !chosen && (
        <p className="hint" id="profiles-update-choose">
          Choose a version for {plural(conflicts.length - conflicts.filter((c) => !!choices[keyOf(c)]).length, "conflict", "conflicts")} to continue.
        </p>
      )}
      {running && <ApplyProgress progress={progress} canceling={canceling} onCancel={() => void cancel()} />}
      {notice && (
        <p className="status" id="profiles-update-notice" role="status">
          {notice}
        </p>
      )}
      {otherErrors.map((e) => (
        <p className="form-error" id="profiles-update-apply-error" role="alert">
          {e.message}
        </p>
      ))}
      <div className="actions">
        <button
          type="button"
          className="primary"
          id="profiles-update-apply"
          disabled={locked || !chosen || (!!plan.approvalText && !approved)}
          onClick={() => void apply()}
        >
          {plan.applyButtonLabel}
        </button>
        {plan.hasConflicts && (
          <button type="button" id="profiles-update-ask-halvor" disabled={locked || !chosen || asking} onClick={() => void askHalvor()}>
            Let Halvor apply these choices
          </button>
        )}
        <button type="button" id="profiles-update-cancel" disabled={running} onClick={props.onClose}>
          Close
        </button>
      </div>
      {approval && !locked && <AssistantApprovalBox approval={approval} />}
    </div>
  );
}

// The update is in: the Profile as it is now, at its new version.
function Applied(props: { view: profiles.ProfileView; onClose: () => void }) {
  const { view } = props;
  return (
    <div className="profile-update-done" id="profiles-update-done">
      <p className="status" id="profiles-update-done-text" role="status">
        {view.emoji ? `${view.emoji} ` : ""}
        {view.name} is now at Profile version {view.baseVersion ?? 0}.
      </p>
      <div className="actions">
        <button type="button" className="primary" id="profiles-update-done-close" onClick={props.onClose}>
          Back to Profiles
        </button>
      </div>
    </div>
  );
}

function Availability(props: { availability: Availability; busy: boolean; error: string; onPrepare: (version: number) => void; onClose: () => void }) {
  const a = props.availability;
  const [target, setTarget] = useState(a.targetVersion);
  if (!a.available) {
    return (
      <div className="profile-update-check" id="profiles-update-check">
        <p className="status" id="profiles-update-none" role="status">
          {a.profileName} is up to date with {a.baseVersionLabel}.
        </p>
        <div className="actions">
          <button type="button" id="profiles-update-close" onClick={props.onClose}>
            Back to Profiles
          </button>
        </div>
      </div>
    );
  }
  const versions: number[] = [];
  for (let v = a.targetVersion; v > a.baseVersion; v--) versions.push(v);
  const inventory = a.inventoryChanges ?? [];
  return (
    <div className="profile-update-check" id="profiles-update-check">
      <div className="publish-versions">
        <span id="profiles-update-base">{a.baseVersionLabel}</span>
        <span aria-hidden="true"> → </span>
        <strong id="profiles-update-available">{a.targetVersionLabel} is available</strong>
      </div>
      {a.changelog && (
        <div className="profile-update-changelog" id="profiles-update-changelog">
          <h3>What's new in {a.targetVersionLabel}</h3>
          <Markdown text={a.changelog} files={null} />
        </div>
      )}
      <div className="publish-bars" id="profiles-update-changes">
        <ChangeBar id="profiles-update-bar-agents" label="Agents and Groups" counts={a.changeReview.agents} />
        <ChangeBar id="profiles-update-bar-skills" label="Skills" counts={a.changeReview.skills} />
        <ChangeBar id="profiles-update-bar-files" label="Files" counts={a.changeReview.files} />
      </div>
      <DefinitionRows id="profiles-update-agents" rows={a.agentChanges} showUnchanged={false} />
      <DefinitionRows id="profiles-update-groups" rows={a.groupChanges} showUnchanged={false} />
      <DefinitionRows id="profiles-update-skills" rows={a.skillChanges} showUnchanged={false} />
      {inventory.some((r) => r.status !== "unchanged") && (
        <ul className="publish-rows" id="profiles-update-files">
          {inventory
            .filter((r) => r.status !== "unchanged")
            .map((r) => (
              <li className={`publish-row file ${r.status}`} data-path={r.path} data-status={r.status}>
                <div className="publish-row-title">
                  <StatusPill status={r.status} label={r.statusLabel} />
                  <span className="publish-row-name">
                    {r.entryKind === "link" ? "🔗 " : ""}
                    {r.path}
                  </span>
                  <span className="publish-row-sub">{r.sizeLabel}</span>
                </div>
              </li>
            ))}
        </ul>
      )}
      <div className="profile-update-prepare">
        <label for="profiles-update-version">Update to</label>
        <select id="profiles-update-version" value={String(target)} onChange={(e) => setTarget(Number((e.currentTarget as HTMLSelectElement).value))}>
          {versions.map((v) => (
            <option value={String(v)}>Profile version {v}</option>
          ))}
        </select>
        <button type="button" className="primary" id="profiles-update-prepare" disabled={props.busy} onClick={() => props.onPrepare(target)}>
          Prepare update
        </button>
        <button type="button" id="profiles-update-close" onClick={props.onClose}>
          Cancel
        </button>
      </div>
      {props.error && (
        <p className="form-error" id="profiles-update-prepare-error" role="alert">
          {props.error}
        </p>
      )}
    </div>
  );
}

// Loads the check while mounted; "Check again" mounts a new one.
function CheckLoad(props: { profileId: string; onLoaded: (a: Availability) => void; onError: (e: unknown) => void }) {
  useCall(() => call(SERVICE, "CheckProfileUpdate", { profileId: props.profileId }), props.onLoaded, props.onError);
  return (
    <p className="status" id="profiles-update-loading" role="status">
      Checking for a newer version…
    </p>
  );
}

export function UpdateReview(props: { profile: profiles.ProfileView; onDone: () => void }) {
  const { profile } = props;
  const [round, setRound] = useState(0);
  const [checking, setChecking] = useState(true);
  const [availability, setAvailability] = useState<Availability | null>(null);
  const [error, setError] = useState("");
  const [plan, setPlan] = useState<Plan | null>(null);
  const [busy, setBusy] = useState(false);
  const [prepareError, setPrepareError] = useState("");
  const [stale, setStale] = useState("");
  const [applied, setApplied] = useState<profiles.ProfileView | null>(null);
  const running = useRef(false);

  const checkAgain = () => {
    setPlan(null);
    setStale("");
    setAvailability(null);
    setError("");
    setChecking(true);
    setRound((r) => r + 1);
  };
  const prepare = async (version: number) => {
    setBusy(true);
    setPrepareError("");
    try {
      setPlan(await call(SERVICE, "PrepareProfileUpdate", { profileId: profile.id, targetVersion: version }));
      setStale("");
    } catch (err) {
      setPrepareError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  // Whenever the window comes back or the Profiles change, the plan is checked against the
  // Profile again, so an edit made elsewhere shows here before anything is compared.
  const revalidate = () => {
    if (!plan || stale || applied || running.current) return;
    call(SERVICE, "PreviewProfileUpdateConflicts", { profileId: plan.profileId, planId: plan.id }).then(
      () => undefined,
      (err) => {
        const text = staleText(err);
        if (text) setStale(text);
      },
    );
  };
  useEvent("profiles:changed", revalidate);
  useWindowFocus(revalidate);

  return (
    <section className="publish profile-update" id="profiles-update">
      <h2>Update {profile.name}</h2>
      {checking && (
        <CheckLoad
          key={round}
          profileId={profile.id}
          onLoaded={(a) => {
            setAvailability(a);
            setChecking(false);
          }}
          onError={(err) => {
            setError(errorText(err));
            setChecking(false);
          }}
        />
      )}
      {error && (
        <div>
          <p className="form-error" id="profiles-update-error" role="alert">
            {error}
          </p>
          <div className="actions">
            <button type="button" id="profiles-update-retry" onClick={checkAgain}>
              Try again
            </button>
            <button type="button" id="profiles-update-cancel-error" onClick={props.onDone}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {availability && !plan && <Availability availability={availability} busy={busy} error={prepareError} onPrepare={(v) => void prepare(v)} onClose={props.onDone} />}
      {plan && !applied && (
        <PlanView
          key={plan.id}
          plan={plan}
          stale={stale}
          onStale={setStale}
          onCheckAgain={checkAgain}
          onClose={props.onDone}
          onRunning={(r) => (running.current = r)}
          onApplied={setApplied}
        />
      )}
      {applied && <Applied view={applied} onClose={props.onDone} />}
    </section>
  );
}

function useWindowFocus(fn: () => void) {
  useEventListener("focus", fn);
}


// A window listener that always calls the latest `fn`, removed on unmount.
function useEventListener(name: string, fn: () => void) {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    const handler = () => latest.current();
    window.addEventListener(name, handler);
    return () => window.removeEventListener(name, handler);
  }, [name]);
}
