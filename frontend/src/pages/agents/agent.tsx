// One Agent's page: who it is, its statistics, whether it can reply now, its identity files and
// the Profile's shared USER.md, its models, its folder (native window only) and its deletion.

import { useState } from "preact/hooks";
import type { agents } from "../../generated/api";
import { bytes } from "../../components/forms";
import { cliName } from "../../components/stage-controls";
import { useCall, useEvent } from "../../page";
import { call, errorText, isNativeWindow } from "../../runtime";
import { DeletePanel } from "./deletion";
import { AgentForm, type GroupChoice } from "./forms";
import { FileEditor, IDENTITY_FILES, agentFile, sharedUserFile } from "./identity";
import { PipelineEditor } from "./pipeline";
import { AgentMark, when } from "./shared";

function StatsChart(props: { stats: agents.AgentStats }) {
  const rows: [string, number][] = [
    ["Turns", props.stats.turns],
    ["Signals", props.stats.signals],
    ["Days", props.stats.days],
  ];
  const max = Math.max(1, ...rows.map(([, v]) => v));
  return (
    <svg className="agents-stats-chart" id="agent-stats-chart" viewBox="0 0 320 78" role="img" aria-label="Turns, Signals and days compared">
      {rows.map(([label, v], i) => (
        <g transform={`translate(0 ${i * 26})`}>
          <text x="0" y="15">
            {label}
          </text>
          <rect x="64" y="4" height="14" rx="3" width={Math.max(2, (v / max) * 200)} className="agents-stats-bar" />
          <text x={70 + Math.max(2, (v / max) * 200)} y="15">
            {v.toLocaleString()}
          </text>
        </g>
      ))}
    </svg>
  );
}

function Stats(props: { profileId: string; agentId: string }) {
  const [stats, setStats] = useState<agents.AgentStats | null>(null);
  const [error, setError] = useState("");
  useCall(() => call("agents.AgentsService", "AgentStats", { profileId: props.profileId, agentId: props.agentId }), setStats, (err) =>
    setError(errorText(err)),
  );
  return (
    <section className="agents-stats" id="agent-stats">
      <h2>Statistics</h2>
      {stats && (
        <>
          <div className="agents-tiles">
            <div className="agents-tile" id="agent-stats-turns">
              <span className="agents-tile-value">{stats.turns.toLocaleString()}</span> turns
            </div>
            <div className="agents-tile" id="agent-stats-signals">
              <span className="agents-tile-value">{stats.signals.toLocaleString()}</span> Signals
            </div>
            <div className="agents-tile" id="agent-stats-days">
              <span className="agents-tile-value">{stats.days.toLocaleString()}</span> days with conversations
            </div>
            <div className="agents-tile" id="agent-stats-bytes">
              <span className="agents-tile-value">{bytes(stats.bytes)}</span> of memory
            </div>
          </div>
          {stats.turns + stats.signals + stats.days > 0 && <StatsChart stats={stats} />}
          <p className="hint" id="agent-stats-last">
            Last turn: {when(stats.lastTurnTs)}
          </p>
        </>
      )}
      <p className="form-error" id="agent-stats-error" role="alert">
        {error}
      </p>
    </section>
  );
}

function Readiness(props: { profileId: string; agentId: string }) {
  const [r, setR] = useState<agents.ReadinessResult | null>(null);
  const [error, setError] = useState("");
  const load = () => call("agents.AgentsService", "GetAgentReadiness", { profileId: props.profileId, agentId: props.agentId });
  useCall(load, setR, (err) => setError(errorText(err)));
  useEvent("agents:knobs-changed", (ev) => {
    if (ev.agentId === props.agentId) load().then(setR, (err) => setError(errorText(err)));
  });
  let text = "";
  if (r?.ready) text = `Ready to reply${r.replyInvoker ? ` with ${cliName(r.replyInvoker)}` : ""}.`;
  else if (r) {
    const what = r.blockingInvoker ? cliName(r.blockingInvoker) : "Its model";
    const why: Record<string, string> = {
      missing: `${what} is not installed.`,
      checking: `${what} is still being checked.`,
      unauthenticated: `${what} is not signed in.`,
    };
    text = why[r.status] ?? (r.reason || "It cannot reply now.");
    if (why[r.status] && r.reason) text += ` ${r.reason}`;
  }
  return (
    <p className={`agents-readiness${r?.ready ? " ready" : " blocked"}`} id="agent-readiness" data-ready={r ? String(r.ready) : ""}>
      {text}
      {error && <span className="form-error">{error}</span>}
    </p>
  );
}

export function AgentView(props: {
  profileId: string;
  summary: agents.AgentSummary;
  groups: GroupChoice[];
  onBack: () => void;
}) {
  const { profileId, summary } = props;
  const agentId = summary.id;
  const [detail, setDetail] = useState<agents.AgentDetail | null>(null);
  const [mode, setMode] = useState<"view" | "edit" | "delete">("view");
  const [error, setError] = useState("");
  const [identityTick, setIdentityTick] = useState(0);
  const [opened, setOpened] = useState("");
  const builtin = summary.type === "assistant";
  const load = () => call("agents.AgentsService", "GetAgent", { profileId, agentId });
  useCall(load, setDetail, (err) => setError(errorText(err)));
  useEvent("agents:identity-changed", (ev) => {
    if (ev.agentId !== agentId) return;
    setIdentityTick((t) => t + 1);
    load().then(setDetail, () => {});
  });
  useEvent("agents:list-changed", () => {
    load().then(setDetail, () => {});
  });

  const openFolder = async () => {
    setOpened("");
    try {
      await call("agents.AgentsService", "OpenAgentFolder", { profileId, agentId });
      setOpened("The folder opened on the desktop.");
    } catch (err) {
      setOpened(errorText(err));
    }
  };

  const name = detail?.name ?? summary.name;
  if (mode === "edit" && detail) {
    return (
      <AgentForm
        profileId={profileId}
        editing={detail}
        groups={props.groups}
        onDone={(d) => {
          if (d) setDetail(d);
          setMode("view");
        }}
      />
    );
  }
  if (mode === "delete") {
    return <DeletePanel profileId={profileId} agent={{ id: agentId, name }} onDone={(deleted) => (deleted ? props.onBack() : setMode("view"))} />;
  }
  const display = detail?.display ?? summary.display;
  return (
    <section className="agents-agent" id="agent" data-agent-id={agentId}>
      <div className="page-head">
        <button type="button" id="agent-back" onClick={props.onBack}>
          ← Agents
        </button>
      </div>
      <header className="agents-agent-head">
        <AgentMark display={display} name={name} size={56} id="agent-mark" />
        <div className="agents-entry-text">
          <h1 id="agent-name">{name}</h1>
          <span className="agents-entry-sub" id="agent-sub">
            {agentId}
            {detail?.role ? ` · ${detail.role}` : ""}
            {detail?.context ? ` · ${detail.context}` : ""}
            {builtin ? " · built in" : ""}
          </span>
        </div>
        <div className="agents-entry-actions">
          {!builtin && (
            <button type="button" id="agent-edit" disabled={!detail} onClick={() => setMode("edit")}>
              Edit
            </button>
          )}
          {isNativeWindow() && (
            <button type="button" id="agent-open-folder" onClick={() => void openFolder()}>
              Open folder
            </button>
          )}
          {!builtin && (
            <button type="button" className="danger" id="agent-delete-open" onClick={() => setMode("delete")}>
              Delete…
            </button>
          )}
        </div>
      </header>
      <p className="status" id="agent-folder-status" role="status">
        {opened}
      </p>
      <p className="form-error" id="agent-error" role="alert">
        {error}
      </p>
      <Readiness profileId={profileId} agentId={agentId} />
      <Stats profileId={profileId} agentId={agentId} />
      <PipelineEditor profileId={profileId} agentId={agentId} />
      <section className="agents-identity" id="agent-identity">
        <h2>Identity</h2>
        {IDENTITY_FILES.map(([file, hint]) => (
          <FileEditor
            key={file}
            id={`agent-file-${file.replace(".md", "").toLowerCase()}`}
            title={file}
            hint={hint}
            source={agentFile(profileId, agentId, file)}
            changed={identityTick}
          />
        ))}
        <FileEditor
          id="agent-file-shared-user"
          title="Shared USER.md"
          hint="What every Agent of this Profile knows about you."
          source={sharedUserFile(profileId)}
          changed={identityTick}
        />
      </section>
    </section>
  );
}
