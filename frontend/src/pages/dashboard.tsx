// The Dashboard, the page a window opens on: whether Agents can run at all, the Profile's
// Agents as cards that open their chat, the provider CLIs with a way to Setup when one needs
// attention and a Refresh that checks them again, today's tokens, the Usage card and the
// storage figures as one bar of the four parts. Nothing is pushed to it: the page asks again
// when Agents, Turns or the CLIs change.

import { useEffect, useState } from "preact/hooks";
import type { dashboard, storage } from "../generated/api";
import { useEvent, type Page } from "../page";
import { canNavigate, navigate } from "../nav";
import { call, errorText, type PageEvents } from "../runtime";
import { useSelection } from "../selection";
import { StorageBar, formatBytes } from "../storage";
import { RefreshButton, UpdateCheckNote } from "../components/ai-tools";
import { UsageCard, formatTokens } from "./usage";
import { plural } from "../components/forms";
import { MARK_COLOR } from "../switcher";

// The Profile every installation has; shown until the window's selection is known.
const DEFAULT_PROFILE = "default";

const RELOAD_EVENTS = [
  "agents:list-changed",
  "agents:identity-changed",
  "chat:turn-started",
  "chat:turn-completed",
  "chat:turn-failed",
  "chat:turn-canceled",
  "setup:status",
  "profiles:changed",
  // A speech model came or went: the storage figures change.
  "voice:storage-changed",
  "host:events-connected",
];

const CLI_LABELS: Record<string, string> = { claude: "Claude Code", codex: "Codex", pi: "Pi" };

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

// "just now", "5 min ago", "3 h ago", "yesterday", "4 days ago", then the date.
export function sinceText(ts: number, now: number): string {
  if (ts <= 0) return "No turns yet";
  const d = Math.max(0, now - ts);
  if (d < MINUTE) return "Last turn just now";
  if (d < HOUR) return `Last turn ${Math.floor(d / MINUTE)} min ago`;
  if (d < DAY) return `Last turn ${Math.floor(d / HOUR)} h ago`;
  if (d < 2 * DAY) return "Last turn yesterday";
  if (d < 7 * DAY) return `Last turn ${Math.floor(d / DAY)} days ago`;
  return `Last turn ${new Date(ts).toLocaleDateString()}`;
}

// A CLI that runs but whose check for a newer version failed (offline, the registry away):
// the error is that check's, which is a quiet note, not a fault of the CLI.
export function updateCheckFailed(c: { status: string; error?: string }): boolean {
  return c.status === "fresh_unknown" && !!c.error;
}

// Why a CLI needs the user's attention, or "" when it is ready to use.
export function attention(c: dashboard.CLIInfo): string {
  if (c.restartRequired) return "Restart Tarnwick to use it";
  if (c.status === "missing") return "Not installed";
  if (c.status === "selection_required") return "Choose an installation";
  if (c.status === "outdated") return c.latest ? `Update to ${c.latest} available` : "Update available";
  if (c.status !== "installed" && c.status !== "fresh_unknown") return c.error || "Not working";
  if (c.catalogError) return c.catalogError;
  const signedIn = c.providers?.length
    ? c.providers.some((p) => p.authStatus === "authenticated")
    : c.authStatus === "authenticated";
  if (!signedIn) return c.authError || "Not signed in";
  if (c.error && !updateCheckFailed(c)) return c.error;
  if (c.setupAction) return c.setupAction.label;
  return "";
}

// An Agent's picture: its avatar image, else its emoji, else its initial, on its colour.
function Avatar({ row }: { row: dashboard.AgentRow }) {
  const { avatar, emoji, color } = row.display;
  const style = { background: color || MARK_COLOR };
  if (avatar && (avatar.startsWith("/identity-images/") || avatar.startsWith("data:image/"))) {
    return <img className="agent-avatar" src={avatar} alt="" style={style} />;
  }
  return (
    <span className="agent-avatar" style={style} aria-hidden="true">
      {emoji || row.name.slice(0, 1).toUpperCase()}
    </span>
  );
}

function AgentCard({ row, running, now }: { row: dashboard.AgentRow; running: boolean; now: number }) {
  const state = row.inFlight ? ["working", "Working"] : running ? ["ready", "Ready"] : ["blocked", "Not ready"];
  const chat = canNavigate("chat");
  return (
    <li>
      <button
        type="button"
        className={`agent-card ${state[0]}`}
        id={`dashboard-agent-${row.id}`}
        data-agent={row.id}
        disabled={!chat}
        title={chat ? `Chat with ${row.name}` : "Chat is not available in this build"}
        onClick={() => navigate({ page: "chat", agentId: row.id })}
      >
        <Avatar row={row} />
        <span className="agent-name">{row.name}</span>
        <span className="agent-last">{sinceText(row.lastTurnTs, now)}</span>
        <span className={`agent-state ${state[0]}`}>{state[1]}</span>
        <span className="agent-figures">
          {formatTokens(row.tokensToday)} tokens today · {plural(row.turns, "turn", "turns")} ·{" "}
          {plural(row.signals, "Signal", "Signals")}
        </span>
      </button>
    </li>
  );
}

// The AI tools' setup lives in Settings.
function SetupLink({ id, label = "Open Settings › AI tools" }: { id: string; label?: string }) {
  const there = canNavigate("settings");
  return (
    <button
      type="button"
      className="link"
      id={id}
      disabled={!there}
      title={there ? undefined : "Setup is not available in this build"}
      onClick={() => navigate({ page: "settings", section: "ai-tools" })}
    >
      {label}
    </button>
  );
}

function CLIRow({ cli }: { cli: dashboard.CLIInfo }) {
  const why = attention(cli);
  const quiet = !why && updateCheckFailed(cli);
  const version = cli.installed ? `v${cli.installed}` : "—";
  return (
    <li className={why ? "cli-row attention" : "cli-row"} id={`dashboard-cli-${cli.name}`} data-cli={cli.name}>
      <span className={why ? "cli-dot attention" : "cli-dot"} aria-hidden="true" />
      <span className="cli-name">{CLI_LABELS[cli.name] ?? cli.name}</span>
      <span className="cli-version">{version}</span>
      <span className="cli-path" title={cli.path}>
        {cli.path ?? ""}
      </span>
      <span className="cli-note">
        {why || "Ready"}
        {quiet && <UpdateCheckNote id={`dashboard-update-check-${cli.name}`} error={cli.error ?? ""} />}
      </span>
      {why ? <SetupLink id={`dashboard-setup-${cli.name}`} /> : <span />}
    </li>
  );
}

function Tile(props: { id: string; label: string; value: string; note?: string }) {
  return (
    <div className="dash-tile" id={props.id}>
      <span className="dash-tile-label">{props.label}</span>
      <span className="dash-tile-value">{props.value}</span>
      {props.note ? <span className="dash-tile-note">{props.note}</span> : null}
    </div>
  );
}

function DashboardPage() {
  const [view, setView] = useState<dashboard.ViewModel | null>(null);
  const [error, setError] = useState("");
  const [fallback, setFallback] = useState<storage.Sizes | null>(null);
  const [tick, setTick] = useState(0);
  const reload = () => setTick((n) => n + 1);
  const [refreshing, setRefreshing] = useState(false);
  const [refreshError, setRefreshError] = useState("");
  const profileId = useSelection().profileId || DEFAULT_PROFILE;
  // The CLIs' Refresh, as Settings offers it; the dashboard is read again afterwards.
  const refresh = async (step: () => Promise<void>) => {
    if (refreshing) return;
    setRefreshing(true);
    setRefreshError("");
    try {
      await step();
    } catch (err) {
      setRefreshError(errorText(err));
    } finally {
      setRefreshing(false);
      reload();
    }
  };
  for (const name of RELOAD_EVENTS) useEvent(name as keyof PageEvents, reload);

  useEffect(() => {
    let live = true;
    call("dashboard.DashboardService", "GetDashboard", { profileId }).then(
      (v) => {
        if (!live) return;
        setView(v);
        setError("");
      },
      (err) => {
        if (!live) return;
        setView(null);
        setError(errorText(err));
        // The storage figures do not depend on what failed.
        call("storage.StorageService", "GetStorage").then(
          (s) => live && setFallback(s),
          () => live && setFallback(null),
        );
      },
    );
    return () => {
      live = false;
    };
  }, [tick, profileId]);

  const now = Date.now();
  const running = view?.status === "running";
  const agents = view?.agents ?? [];
  const clis = view?.clis ?? [];
  const sizes = view?.storage ?? fallback;
  return (
    <section className="dashboard" id="dashboard">
      <header className="dash-head">
        <h1>Dashboard</h1>
        {view ? (
          <span className={running ? "dash-status running" : "dash-status not-ready"} id="dashboard-status">
            {running ? "Agents can run" : "Not ready to run Agents"}
          </span>
        ) : null}
        {view && !running ? <SetupLink id="dashboard-setup" label="Set up an AI tool" /> : null}
      </header>

      {view?.settingsProblem ? (
        // Chat and Tasks go on with the built-in defaults meanwhile.
        <p className="form-error" role="alert" id="dashboard-settings-problem">
          {view.settingsProblem}
        </p>
      ) : null}

      {error ? (
        <div className="alert danger" role="alert" id="dashboard-error">
          <p>The dashboard could not be shown: {error}</p>
          <button type="button" id="dashboard-retry" onClick={reload}>
            Try again
          </button>
        </div>
      ) : null}

      {!view && !error ? (
        // The frame shows at once; its figures come with the first answer.
        <div className="dash-tiles dash-loading" id="dashboard-loading" aria-busy="true">
          {["Agents", "Tokens today", "Signals", "Storage"].map((label, i) => (
            <Tile id={`dashboard-loading-${i}`} label={label} value="…" />
          ))}
        </div>
      ) : null}

      {view ? (
        <div className="dash-tiles" id="dashboard-tiles">
          <Tile id="dashboard-agents-total" label="Agents" value={String(view.agentsTotal)}
                note={`${view.agentsActive} active today`} />
          <Tile id="dashboard-tokens" label="Tokens today" value={formatTokens(view.tokensToday)} note="UTC day" />
          <Tile id="dashboard-signals" label="Signals" value={String(view.signals)} />
          <Tile id="dashboard-storage-total-tile" label="Storage" value={formatBytes(view.storage.totalBytes)} />
        </div>
      ) : null}

      {view ? (
        <section className="dash-section" aria-labelledby="dashboard-agents-heading">
          <h2 id="dashboard-agents-heading">Agents</h2>
          {agents.length === 0 ? (
            <p className="hint" id="dashboard-no-agents">
              No Agents of your own yet. The assistant is not counted here: ask it in Chat to make one.
            </p>
          ) : (
            <ul className="agent-cards" id="dashboard-agents">
              {agents.map((row) => (
                <AgentCard key={row.id} row={row} running={running} now={now} />
              ))}
            </ul>
          )}
        </section>
      ) : null}

      {view ? (
        <section className="dash-section" aria-labelledby="dashboard-clis-heading">
          <h2 id="dashboard-clis-heading">
            AI tools
            <RefreshButton id="dashboard-cli-refresh" disabled={refreshing} run={refresh} onVersions={() => {}} />
          </h2>
          {refreshing ? (
            <p className="hint" id="dashboard-cli-checking">
              Checking the AI tools…
            </p>
          ) : null}
          <p className="form-error" role="alert" id="dashboard-cli-error">
            {refreshError}
          </p>
          {clis.length === 0 ? (
            <p className="hint" id="dashboard-no-clis">
              No AI tool is turned on. <SetupLink id="dashboard-setup-none" />
            </p>
          ) : (
            <ul className="cli-rows" id="dashboard-clis">
              {clis.map((c) => (
                <CLIRow key={c.name} cli={c} />
              ))}
            </ul>
          )}
        </section>
      ) : null}

      {view ? (
        <section className="dash-section" aria-labelledby="usage-heading">
          <UsageCard embedded />
        </section>
      ) : null}

      {sizes ? (
        <section className="dash-section" aria-labelledby="dashboard-storage-heading">
          <h2 id="dashboard-storage-heading">
            Storage
            <button type="button" className="link" id="dashboard-storage-details"
                    onClick={() => navigate({ page: "settings" })}>
              Details
            </button>
          </h2>
          <StorageBar sizes={sizes} idPrefix="dashboard-storage" />
        </section>
      ) : null}

      {view ? (
        <p className="dash-version" id="dashboard-version">
          Tarnwick {view.appVersion}
        </p>
      ) : null}
    </section>
  );
}

export const dashboardPage: Page = { id: "dashboard", title: "Dashboard", component: DashboardPage };
