// The AI tools section of Settings: one row per provider CLI from the Owner's version list (on/off,
// installation, version and latest release, sign-in state), its setup action as a job followed
// to its result sentence, Refresh, and the three ways of signing in (Codex's device code, Pi's
// per-provider flow with its key question, the terminal command of Claude Code and Pi). CLIs
// that are enabled but not signed in are re-checked whenever the window comes back to the
// foreground.

import { useEffect, useRef, useState } from "preact/hooks";
import type { providers } from "../generated/api";
import { useCall, useEvent } from "../page";
import { call, errorText, isNativeWindow } from "../runtime";
import { useEscape } from "../keys";

const LABELS: Record<string, string> = { claude: "Claude Code", codex: "Codex", pi: "Pi" };
const PROVIDER_LABELS: Record<string, string> = { openrouter: "OpenRouter", "openai-codex": "ChatGPT (Codex)" };

// A sign-in re-check runs every 5 s for at most a minute.
export const RECHECK_INTERVAL_MS = 5_000;
export const RECHECK_LIMIT_MS = 60_000;
// A running sign-in attempt is read this often.
export const SIGN_IN_POLL_MS = 500;
// The refusal while another CLI change or check holds the CLIs, and how long a sign-in start
// waits for it to pass.
const BUSY_TEXT = "CLI configuration is busy";
const START_RETRY_LIMIT_MS = 30_000;
// The longest answer a sign-in question takes (an API key).
export const MAX_REPLY_CHARS = 16_384;

const STATUS_TEXT: Record<string, string> = {
  installed: "Installed",
  outdated: "Update available",
  missing: "Not installed",
  unknown: "Not working",
  unauthenticated: "Not signed in",
  selection_required: "Choose an installation",
  fresh_unknown: "Installed",
};

// How each installation channel is named.
const METHODS: Record<string, string> = { npm: "npm", homebrew: "Homebrew", official: "official installer" };

const AUTH_TEXT: Record<string, string> = {
  authenticated: "Signed in",
  unauthenticated: "Not signed in",
  probe_error: "Sign-in could not be checked",
  probing: "Checking sign-in…",
  not_checked: "Sign-in not checked yet",
  unknown: "Sign-in not checked yet",
};

type JobView = {
  id: string;
  status: string;
  error?: string;
  feedback?: providers.SetupFeedback | null;
  terminal_cmd?: string;
  terminal_launcher_available: boolean;
  // The CLI's version when the job started ("" when it was not installed).
  before?: string;
};

// A failed or unverified job's note is out of date once the CLI is found at a version it did
// not have when the job started.
export function jobOutdated(job: JobView, v: providers.VersionInfo): boolean {
  if (jobBusy(job) || !v.installed || v.installed === (job.before ?? "")) return false;
  return job.status === "failed" || job.feedback?.kind === "verification_failed";
}

// A job is busy until it has a terminal status; a succeeded one stays busy until its feedback
// (the check of what the commands achieved) has arrived.
// The choice among a CLI's installations (shown when more than one was found).
// "Could not check for updates", with the check's own error one click away.
export function UpdateCheckNote({ error, id }: { error: string; id: string }) {
  const [open, setOpen] = useState(false);
  return (
    <span className="update-check" id={id}>
      <button type="button" className="link quiet" aria-expanded={open} onClick={() => setOpen(!open)}>
        Could not check for updates
      </button>
      {open && <span className="update-check-detail">{error}</span>}
    </span>
  );
}

export function InstallationSelect(props: {
  id: string;
  path: string;
  installations: { path: string; version?: string }[];
  disabled: boolean;
  onSelect: (path: string) => void;
}) {
  return (
    <select id={props.id} value={props.path} disabled={props.disabled} onChange={(e) => props.onSelect((e.currentTarget as HTMLSelectElement).value)}>
      <option value="">Choose an installation</option>
      {props.installations.map((i) => (
        <option value={i.path}>
          {i.path}
          {i.version ? ` (${i.version})` : ""}
        </option>
      ))}
    </select>
  );
}

export function jobBusy(job: Pick<JobView, "status" | "feedback">): boolean {
  if (job.status === "queued" || job.status === "running") return true;
  return job.status === "succeeded" && !job.feedback;
}

// The sentence a job's row shows for its state.
export function jobText(job: JobView, action: string): string {
  switch (job.status) {
    case "queued":
    case "running":
      return `${action === "Update" ? "Updating" : "Installing"}…`;
    case "succeeded":
      return job.feedback ? job.feedback.message : "Checking the result…";
    case "needs_terminal":
      return "This step needs administrator rights. Run this command in a terminal, then select Refresh:";
    case "canceled":
      return "Setup was cancelled.";
    case "failed":
      return job.error || "Setup failed. Try again.";
    default:
      return job.status;
  }
}

// Whether a CLI (or one of its providers) reads "authenticated".
export function signedIn(v: providers.VersionInfo, provider?: string): boolean {
  if (provider) return (v.providers ?? []).some((p) => p.provider === provider && p.authStatus === "authenticated");
  if (v.providers?.length) return v.providers.some((p) => p.authStatus === "authenticated");
  return v.auth_status === "authenticated";
}

// Keeps a later state of one attempt over an earlier one: answers of overlapping reads can
// arrive out of order.
export function newerSignIn(prev: providers.SignInState | null, next: providers.SignInState): providers.SignInState {
  if (prev && prev.id === next.id && prev.revision >= next.revision) return prev;
  return next;
}

// The sign-in re-checks of every CLI: at most one running per CLI, each a call now and then
// every 5 s until `done` holds for the latest list or a minute has passed.
class Rechecks {
  private loops = new Map<string, { timer: number; started: number; inFlight: boolean; done: (v: providers.VersionInfo) => boolean }>();
  private closed = false;

  constructor(
    private latest: () => providers.VersionInfo[],
    private apply: (v: providers.VersionInfo) => void,
  ) {}

  start(cli: string, done: (v: providers.VersionInfo) => boolean) {
    if (this.closed) return;
    const running = this.loops.get(cli);
    if (running) {
      running.done = done;
      running.started = Date.now();
      return;
    }
    const loop = { timer: 0, started: Date.now(), inFlight: false, done };
    this.loops.set(cli, loop);
    void this.round(cli);
  }

  private async round(cli: string) {
    const loop = this.loops.get(cli);
    if (!loop || this.closed) return;
    // A setup change holds the CLIs: no check runs then, the round comes again later.
    const deferred = this.latest().some((v) => v.authentication_check_deferred);
    if (!deferred && !loop.inFlight) {
      loop.inFlight = true;
      try {
        const v = await call("providers.SetupService", "CheckAuthentication", { cli });
        if (this.closed) return;
        this.apply(v);
        if (!v.authentication_check_deferred && loop.done(v)) {
          this.stop(cli);
          return;
        }
      } catch {
        // An unknown CLI or a failed check: the row shows the stored state; try again later.
      } finally {
        loop.inFlight = false;
      }
    }
    if (this.loops.get(cli) !== loop) return;
    if (Date.now() - loop.started + RECHECK_INTERVAL_MS > RECHECK_LIMIT_MS) {
      this.stop(cli);
      return;
    }
    loop.timer = window.setTimeout(() => void this.round(cli), RECHECK_INTERVAL_MS);
  }

  stop(cli: string) {
    const loop = this.loops.get(cli);
    if (loop) window.clearTimeout(loop.timer);
    this.loops.delete(cli);
  }

  close() {
    this.closed = true;
    for (const cli of [...this.loops.keys()]) this.stop(cli);
  }
}

type SignInKind = { cli: "codex" } | { cli: "pi"; provider: string };

// One assisted sign-in attempt in a dialog: read every 500 ms while it runs, once more right
// after an answer, and cancelled when the dialog closes before it ended.
function SignInDialog(props: { kind: SignInKind; onClose: () => void }) {
  const { kind } = props;
  useEscape(props.onClose);
  const [state, setState] = useState<providers.SignInState | null>(null);
  const [error, setError] = useState("");
  const [sending, setSending] = useState(false);
  const answer = useRef<HTMLInputElement>(null);
  const current = useRef<providers.SignInState | null>(null);
  const live = useRef(true);

  const keep = (next: providers.SignInState) => {
    if (!live.current) return;
    current.current = newerSignIn(current.current, next);
    setState(current.current);
  };
  const read = async (id: string) => {
    try {
      keep(
        kind.cli === "codex"
          ? await call("providers.SetupService", "CodexSignIn", { id })
          : await call("providers.SetupService", "PiSignIn", { id }),
      );
    } catch (err) {
      if (live.current) setError(errorText(err));
    }
  };

  useEffect(() => {
    live.current = true;
    let timer = 0;
    const poll = async () => {
      const s = current.current;
      if (!live.current || !s || s.status !== "running") return;
      await read(s.id);
      if (live.current && current.current?.status === "running") timer = window.setTimeout(poll, SIGN_IN_POLL_MS);
    };
    // A sign-in check or setup step that holds the CLIs refuses the start for a moment: try
    // again until it is done rather than make the user press the button again.
    const started = Date.now();
    const start = async () => {
      try {
        keep(
          kind.cli === "codex"
            ? await call("providers.SetupService", "StartCodexSignIn")
            : await call("providers.SetupService", "StartPiSignIn", { provider: kind.provider }),
        );
        if (live.current) setError("");
        timer = window.setTimeout(poll, SIGN_IN_POLL_MS);
      } catch (err) {
        if (!live.current) return;
        const text = errorText(err);
        if (text.includes(BUSY_TEXT) && Date.now() - started < START_RETRY_LIMIT_MS) {
          setError("Waiting for other setup work to finish…");
          timer = window.setTimeout(start, SIGN_IN_POLL_MS);
          return;
        }
        setError(text);
      }
    };
    void start();
    return () => {
      live.current = false;
      window.clearTimeout(timer);
      const s = current.current;
      if (s && s.status === "running") {
        const req = { id: s.id };
        void (kind.cli === "codex"
          ? call("providers.SetupService", "CancelCodexSignIn", req)
          : call("providers.SetupService", "CancelPiSignIn", req)
        ).catch(() => {});
      }
    };
  }, []);

  const reply = async (e: Event) => {
    e.preventDefault();
    const s = current.current;
    const value = answer.current?.value ?? "";
    if (!s?.promptID || sending) return;
    if (value.trim() === "") {
      setError("Enter an answer first.");
      return;
    }
    if (value.length > MAX_REPLY_CHARS) {
      setError(`The answer is longer than ${MAX_REPLY_CHARS} characters.`);
      return;
    }
    setSending(true);
    setError("");
    try {
      await call("providers.SetupService", "ReplyPiSignIn", { id: s.id, promptID: s.promptID, value });
      if (answer.current) answer.current.value = "";
      await read(s.id);
    } catch (err) {
      if (live.current) setError(errorText(err));
    } finally {
      if (live.current) setSending(false);
    }
  };

  const title = kind.cli === "codex" ? "Sign in to Codex" : `Sign in to ${PROVIDER_LABELS[kind.provider] ?? kind.provider} for Pi`;
  const running = !state || state.status === "running";
  return (
    <div className="updates-overlay">
      <div className="updates-dialog" id="signin-dialog" role="dialog" aria-modal="true" data-status={state?.status ?? ""}>
        <h2>{title}</h2>
        {state ? <p id="signin-message">{state.message}</p> : <p>Starting…</p>}
        {state?.warning ? <p className="form-error">{state.warning}</p> : null}
        {state?.url ? (
          <p>
            Open{" "}
            <a id="signin-url" href={state.url} target="_blank" rel="noopener noreferrer">
              {state.url}
            </a>
            {state.code ? (
              <>
                {" "}
                and enter the code <code id="signin-code">{state.code}</code>
              </>
            ) : null}
          </p>
        ) : null}
        {state?.promptID && state.prompt && state.status === "running" ? (
          <form id="signin-reply" onSubmit={reply}>
            <label for="signin-answer">{state.prompt.message}</label>
            {state.prompt.kind === "secret" ? (
              <input
                id="signin-answer"
                ref={answer}
                type="password"
                maxLength={MAX_REPLY_CHARS}
                autoComplete="off"
                placeholder={state.prompt.placeholder ?? ""}
              />
            ) : (
              <input
                id="signin-answer"
                ref={answer}
                type="text"
                maxLength={MAX_REPLY_CHARS}
                autoComplete="off"
                placeholder={state.prompt.placeholder ?? ""}
              />
            )}
            <button type="submit" disabled={sending}>
              Continue
            </button>
          </form>
        ) : null}
        {running ? <progress /> : null}
        {error ? (
          <p className="form-error" role="alert" id="signin-error">
            {error}
          </p>
        ) : null}
        <div className="actions">
          <button type="button" id="signin-close" onClick={props.onClose}>
            {running ? "Cancel" : "Close"}
          </button>
        </div>
      </div>
    </div>
  );
}

// A command the user runs in a terminal to sign in, asked for when the row is opened.
function SignInCommand(props: { cli: string; provider?: string }) {
  const [command, setCommand] = useState("");
  const [error, setError] = useState("");
  useCall(
    () => call("providers.SetupService", "GetSignInCommand", { cli: props.cli, provider: props.provider }),
    (r) => setCommand(r.command),
    (err) => setError(errorText(err)),
  );
  if (error) return <p className="form-error">{error}</p>;
  if (!command) return null;
  return (
    <p className="ai-signin-command">
      Or sign in from a terminal: <code>{command}</code>
    </p>
  );
}

function AIToolRow(props: {
  v: providers.VersionInfo;
  job?: JobView;
  busy: boolean;
  onEnable: (enabled: boolean) => void;
  onSelect: (path: string) => void;
  onAction: (op: string) => void;
  onCancelJob: (id: string) => void;
  onCheck: (provider?: string) => void;
  onSignIn: (kind: SignInKind) => void;
}) {
  const { v, job } = props;
  const label = LABELS[v.cli] ?? v.cli;
  const jobRunning = !!job && jobBusy(job);
  const action = v.setup_action;
  const ready = v.enabled && v.process_resolved && v.status !== "missing";
  const native = isNativeWindow();
  return (
    <li className="ai-tool" data-ai-cli={v.cli} data-status={v.status}>
      <div className="ai-tool-head">
        <label>
          <input
            type="checkbox"
            id={`ai-enable-${v.cli}`}
            checked={v.enabled}
            disabled={props.busy || jobRunning || v.status === "missing"}
            onChange={(e) => props.onEnable((e.currentTarget as HTMLInputElement).checked)}
          />
          <strong>{label}</strong>
        </label>
        <span className="ai-status">{STATUS_TEXT[v.status] ?? v.status}</span>
        {v.restart_required ? <span className="ai-restart">Restart Tarnwick to use the new version</span> : null}
      </div>
      <dl className="ai-facts">
        <dt>Version</dt>
        <dd className="ai-version">{v.installed || "—"}</dd>
        <dt>Latest</dt>
        <dd className="ai-latest">{v.latest || "Unknown"}</dd>
        {v.path ? (
          <>
            <dt>Installation</dt>
            <dd className="ai-path">
              <code>{v.path}</code>
              {METHODS[v.method ?? ""] ? ` (${METHODS[v.method ?? ""]})` : ""}
            </dd>
          </>
        ) : null}
      </dl>
      {(v.installations ?? []).length > 1 ? (
        <InstallationSelect
          id={`ai-installation-${v.cli}`}
          path={v.path ?? ""}
          installations={v.installations ?? []}
          disabled={props.busy || jobRunning}
          onSelect={props.onSelect}
        />
      ) : null}
      {v.error && v.status === "fresh_unknown" ? (
        <p className="hint ai-update-check">
          <UpdateCheckNote id={`ai-update-check-${v.cli}`} error={v.error} />
        </p>
      ) : v.error ? (
        <p className="form-error ai-error">{v.error}</p>
      ) : null}
      {v.catalog_error ? <p className="form-error">{v.catalog_error}</p> : null}
      {action ? (
        <div className="ai-job">
          <button
            type="button"
            id={`ai-action-${v.cli}`}
            data-op={action.op}
            disabled={props.busy || jobRunning}
            onClick={() => props.onAction(action.op)}
          >
            {action.label}
          </button>
          {jobRunning && job && job.status !== "succeeded" ? (
            <button type="button" id={`ai-cancel-${v.cli}`} onClick={() => props.onCancelJob(job.id)}>
              Cancel
            </button>
          ) : null}
        </div>
      ) : null}
      {job && !jobOutdated(job, v) ? (
        <div className={job.status === "failed" ? "updates-feedback failure" : "updates-feedback"} id={`ai-job-${v.cli}`} data-job-status={job.status}>
          <p className="ai-job-text" role="status">
            {jobText(job, action?.label ?? "")}
          </p>
          {jobRunning ? <progress /> : null}
          {job.status === "needs_terminal" && job.terminal_cmd ? (
            <>
              <code className="ai-terminal-cmd">{job.terminal_cmd}</code>
              {native && job.terminal_launcher_available ? (
                <button
                  type="button"
                  onClick={() => void call("providers.SetupService", "OpenJobInTerminal", job.id).catch(() => {})}
                >
                  Open in terminal
                </button>
              ) : null}
            </>
          ) : null}
        </div>
      ) : null}
      {ready ? (
        v.providers?.length ? (
          <ul className="ai-providers">
            {v.providers.map((p) => (
              <li data-provider={p.provider}>
                <span>{PROVIDER_LABELS[p.provider] ?? p.provider}: </span>
                <span className="ai-auth">{p.authError || AUTH_TEXT[p.authStatus] || p.authStatus}</span>
                {p.signInHint ? <span className="ai-hint"> {p.signInHint}</span> : null}
                {p.authStatus !== "authenticated" ? (
                  <>
                    {v.cli === "pi" ? (
                      <button type="button" disabled={jobRunning} onClick={() => props.onSignIn({ cli: "pi", provider: p.provider })}>
                        Sign in
                      </button>
                    ) : null}
                    <button type="button" disabled={jobRunning} onClick={() => props.onCheck(p.provider)}>
                      Check again
                    </button>
                    <SignInCommand cli={v.cli} provider={p.provider} />
                  </>
                ) : null}
              </li>
            ))}
          </ul>
        ) : (
          <div className="ai-signin">
            <span className="ai-auth">{v.auth_error || AUTH_TEXT[v.auth_status] || v.auth_status}</span>
            {v.auth_status !== "authenticated" ? (
              <>
                {v.cli === "codex" ? (
                  <button type="button" id="ai-signin-codex" disabled={jobRunning} onClick={() => props.onSignIn({ cli: "codex" })}>
                    Sign in
                  </button>
                ) : null}
                <button type="button" id={`ai-check-${v.cli}`} disabled={jobRunning} onClick={() => props.onCheck()}>
                  Check again
                </button>
                {v.cli !== "codex" ? <SignInCommand cli={v.cli} /> : null}
              </>
            ) : null}
          </div>
        )
      ) : null}
    </li>
  );
}

// Refresh: every CLI's installation, version and sign-in checked again. Settings' AI tools and
// the Dashboard's both offer it; `run` carries the caller's busy state and error line.
export function RefreshButton(props: {
  id: string;
  disabled?: boolean;
  run: (step: () => Promise<void>) => void;
  onVersions: (list: providers.VersionInfo[] | null) => void;
}) {
  return (
    <button
      type="button"
      id={props.id}
      disabled={props.disabled}
      onClick={() => props.run(async () => props.onVersions(await call("providers.SetupService", "RefreshAll")))}
    >
      Refresh
    </button>
  );
}

export function AIToolsSection() {
  const [versions, setVersionsState] = useState<providers.VersionInfo[]>([]);
  const [jobs, setJobs] = useState<Record<string, JobView>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [signIn, setSignIn] = useState<SignInKind | null>(null);
  const latest = useRef<providers.VersionInfo[]>([]);
  const jobCLI = useRef<Record<string, string>>({});
  const rechecks = useRef<Rechecks | null>(null);

  const setVersions = (list: providers.VersionInfo[] | null) => {
    latest.current = list ?? [];
    setVersionsState(latest.current);
  };
  const applyOne = (v: providers.VersionInfo) => {
    if (!v.cli) return;
    setVersions(latest.current.map((x) => (x.cli === v.cli ? v : x)));
  };
  if (!rechecks.current) rechecks.current = new Rechecks(() => latest.current, applyOne);

  // Every enabled CLI that is not signed in is checked again when the user comes back to the
  // window, on the 5 s / one minute rhythm, until it reads signed in.
  const recheckFlagged = async () => {
    try {
      const list = await call("providers.SetupService", "LastVersions");
      setVersions(list);
      for (const v of list ?? []) {
        if (v.auto_check_authentication) rechecks.current?.start(v.cli, (now) => !now.auto_check_authentication);
      }
    } catch {
      // LastVersions never fails; a closed connection is shown by the host.
    }
  };

  useCall(
    () => call("providers.SetupService", "LastVersions"),
    (list) => {
      setVersions(list);
      // Installations never checked for sign-in are probed once; the result comes back as a
      // status event. A busy refusal only means a setup change runs: its end publishes too.
      void call("providers.SetupService", "AutoAuthProbe")
        .catch(() => {})
        .then(() => recheckFlagged());
    },
    (err) => setError(errorText(err)),
  );
  useEvent("setup:status", (list) => setVersions(list));
  useEvent("setup:job:status", (ev) => {
    const cli = jobCLI.current[ev.job_id];
    if (!cli) return;
    setJobs((all) => ({ ...all, [cli]: { ...all[cli], ...ev, id: ev.job_id } }));
  });
  useEffect(() => {
    const onForeground = () => {
      if (document.visibilityState === "visible") void recheckFlagged();
    };
    window.addEventListener("focus", onForeground);
    document.addEventListener("visibilitychange", onForeground);
    return () => {
      window.removeEventListener("focus", onForeground);
      document.removeEventListener("visibilitychange", onForeground);
      rechecks.current?.close();
    };
  }, []);

  const run = async (step: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setError("");
    try {
      await step();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const reread = async () => setVersions(await call("providers.SetupService", "LastVersions"));

  const startJob = (cli: string, op: string) =>
    run(async () => {
      const id = await call("providers.SetupService", "StartJob", { op });
      jobCLI.current[id] = cli;
      const before = (versions ?? []).find((v) => v.cli === cli)?.installed ?? "";
      setJobs((all) => ({ ...all, [cli]: { id, status: "queued", terminal_launcher_available: false, before } }));
      // Events sent before the ID was known are lost: read the job once.
      const job = await call("providers.SetupService", "GetJob", id);
      setJobs((all) => {
        const seen = all[cli];
        if (seen && seen.id === id && !jobBusy(seen)) return all;
        return { ...all, [cli]: { ...job, feedback: job.feedback ?? seen?.feedback, before } };
      });
    });

  const check = (cli: string, provider?: string) =>
    rechecks.current?.start(cli, (v) => signedIn(v, provider));

  const rows = versions ?? [];
  return (
    <section className="settings ai-tools" id="ai-tools">
      <h2>AI tools</h2>
      <ul className="ai-tool-rows">
        {rows.map((v) => (
          <AIToolRow
            v={v}
            job={jobs[v.cli]}
            busy={busy}
            onEnable={(enabled) =>
              run(async () => {
                await call("providers.SetupService", "SetCLIEnabled", { cli: v.cli, enabled });
                await reread();
              })
            }
            onSelect={(path) =>
              run(async () => {
                await call("providers.SetupService", "SelectLaunchInstallation", { cli: v.cli, path });
                await reread();
              })
            }
            onAction={(op) => startJob(v.cli, op)}
            onCancelJob={(id) => void call("providers.SetupService", "CancelJob", id).catch((err) => setError(errorText(err)))}
            onCheck={(provider) => check(v.cli, provider)}
            onSignIn={setSignIn}
          />
        ))}
      </ul>
      {rows.length === 0 ? <p id="ai-tools-none">No AI tool is known yet.</p> : null}
      {versions && !rows.some((v) => v.cli === "pi") ? (
        <p className="hint" id="ai-tools-pi-hint">
          Pi is experimental: it is offered here once <code>"experimental_pi": true</code> is set in settings.json in
          Tarnwick's data folder, and Tarnwick is restarted.
        </p>
      ) : null}
      <p className="form-error" role="alert" id="ai-tools-error">
        {error}
      </p>
      <div className="actions">
        <RefreshButton id="ai-refresh" disabled={busy} run={run} onVersions={setVersions} />
      </div>
      {signIn ? (
        <SignInDialog
          kind={signIn}
          onClose={() => {
            setSignIn(null);
            void reread().catch(() => {});
          }}
        />
      ) : null}
    </section>
  );
}
