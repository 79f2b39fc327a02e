// The Memory page of the selected Agent: whether it is busy and how much work it has admitted,
// one UTC day of its transcript (speaker, time and text of each entry), how full its context
// is and the tokens of the session and of today, and a rebuild of its memory index.

import { useEffect, useRef, useState } from "preact/hooks";
import type { memory } from "../generated/api";
import { useEvent, type Page } from "../page";
import { call } from "../runtime";
import { useSelection } from "../selection";
import { agentName, useAgentChoices } from "../agent-names";
import { selectAgent } from "../profiles";
import { formatTokens } from "./usage";
import { Markdown } from "../components/markdown";

const STREAM = "in-app-default";

// Today's UTC date as YYYY-MM-DD.
export function utcDay(ms: number): string {
  return new Date(ms).toISOString().slice(0, 10);
}

export interface TranscriptEntry {
  speaker: string;
  time: string;
  body: string;
  kind?: string; // a system entry's kind ("task-reply", ...)
  taskName?: string; // a Task reply's Task, as the user named it
}

// A header tag's value, as the transcript escapes it.
function tagValue(header: string, tag: string): string | undefined {
  const m = new RegExp(`\\[${tag}:([^\\]]*)\\]`).exec(header);
  if (!m) return undefined;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return m[1];
  }
}

// The entries of a transcript day file: one per "### HH:MM speaker [tags]" header, with the
// lines up to the next header as its body. Day headings, tags and entries without a body are
// left out.
export function parseTranscript(text: string): TranscriptEntry[] {
  const out: TranscriptEntry[] = [];
  let cur: TranscriptEntry | null = null;
  for (const line of text.split("\n")) {
    const m = /^### (\d\d:\d\d) (\S+)/.exec(line);
    if (m) {
      if (cur) out.push(cur);
      cur = { time: m[1], speaker: m[2], body: "", kind: tagValue(line, "kind"), taskName: tagValue(line, "task_name") };
      continue;
    }
    if (line.startsWith("## ") && line.includes("[kind:day]")) continue;
    if (cur) cur.body += (cur.body ? "\n" : "") + line;
  }
  if (cur) out.push(cur);
  for (const e of out) e.body = e.body.replace(/\s+$/, "");
  return out.filter((e) => e.body.trim() !== "");
}

// Who wrote an entry, as people say it.
function speakerLabel(e: TranscriptEntry, agent: string): string {
  if (e.speaker === "user") return "You";
  if (e.speaker === "agent") return agent;
  if (e.kind === "task-reply") return e.taskName ? `Task \u201c${e.taskName}\u201d` : "A Task";
  return e.speaker === "system" ? "Tarnwick" : e.speaker;
}

function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  return String((err as { message?: string })?.message ?? err);
}

function Gauge(props: { fill: number; max: number }) {
  const pct = props.max > 0 ? Math.min(100, Math.round((props.fill / props.max) * 100)) : 0;
  return (
    <div className="memory-gauge" id="memory-gauge" data-pct={pct}>
      <div className="memory-gauge-bar" style={{ width: `${pct}%` }} />
      <span>
        Context {formatTokens(props.fill)} of {props.max > 0 ? formatTokens(props.max) : "?"} ({pct}%)
      </span>
    </div>
  );
}

function TokenBar(props: { label: string; w: memory.TokenWindow }) {
  const { w } = props;
  const total = Math.max(w.total, 1);
  const part = (n: number) => `${(n / total) * 100}%`;
  return (
    <div className="memory-tokens" data-label={props.label}>
      <div className="memory-tokens-label">
        {props.label}: {formatTokens(w.total)} tokens
      </div>
      <div className="memory-tokens-bar">
        <span className="in" style={{ width: part(w.in) }} title={`in ${w.in}`} />
        <span className="out" style={{ width: part(w.out) }} title={`out ${w.out}`} />
        <span className="cache" style={{ width: part(w.cacheRead + w.cacheWrite) }} title="cache" />
      </div>
    </div>
  );
}

function MemoryPage() {
  const sel = useSelection();
  const profileId = sel.profileId || "default";
  const agentId = sel.agentId || "main";
  const { agents } = useAgentChoices(profileId, agentId);
  const [day, setDay] = useState(utcDay(Date.now()));
  const [status, setStatus] = useState<memory.AgentStatus | null>(null);
  const [page, setPage] = useState<memory.TranscriptPage | null>(null);
  const [pageError, setPageError] = useState("");
  const [stats, setStats] = useState<memory.AgentTokenStats | null>(null);
  const [statsError, setStatsError] = useState("");
  const [rebuild, setRebuild] = useState<{ running: boolean; outcome: string }>({ running: false, outcome: "" });

  const loadStatus = () =>
    call("memory.MemoryService", "AgentStatus", { profileId, agentId }).then(setStatus, () => setStatus(null));
  // A chat reply of this Agent in progress, as the chat tells it: a reply can run for minutes
  // (a model server that fails and is retried), and the page says "Working" all along.
  const [replying, setReplying] = useState(false);
  // Whether a change of the stream has been heard since the page asked for its state: the answer
  // was read before that change, so it must not undo it (a Turn that ends as the page opens).
  const heard = useRef(false);
  const mine = (s: { profileId?: string; agentId: string; stream: string }) =>
    s.agentId === agentId && s.stream === STREAM && (s.profileId || "default") === profileId;
  useEffect(() => {
    let live = true;
    heard.current = false;
    setReplying(false);
    call("conversation.ChatService", "GetChatStreamState", { profileId, agentId, stream: STREAM }).then(
      (s) => live && !heard.current && setReplying(!!s.inFlight),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [profileId, agentId]);
  useEvent("chat:stream-state-changed", (s) => {
    if (!s || !mine(s)) return;
    heard.current = true;
    setReplying(!!s.inFlight);
    loadStatus();
  });

  // The page's own reads are admitted work of the Agent too: a status read beside them counts
  // them, so it is read again once each has ended, or it would say "Working" long after.
  useEffect(() => {
    let live = true;
    loadStatus();
    call("memory.MemoryService", "AgentTokenStats", { profileId, agentId, stream: STREAM })
      .then(
        (s) => live && (setStats(s), setStatsError("")),
        (e) => live && (setStats(null), setStatsError(errorText(e))),
      )
      .then(() => {
        if (live) loadStatus();
      });
    return () => {
      live = false;
    };
  }, [profileId, agentId]);

  useEffect(() => {
    let live = true;
    setPage(null);
    call("memory.MemoryService", "GetTranscript", { profileId, agentId, day })
      .then(
        (p) => live && (setPage(p), setPageError("")),
        (e) => live && (setPage(null), setPageError(errorText(e))),
      )
      .then(() => {
        if (live) loadStatus();
      });
    return () => {
      live = false;
    };
  }, [profileId, agentId, day]);

  useEvent("host:events-connected", () => loadStatus());

  const runRebuild = () => {
    setRebuild({ running: true, outcome: "" });
    call("memory.MemoryService", "RebuildIndex", { profileId, agentId })
      .then(
        () => setRebuild({ running: false, outcome: "The memory index was checked and is up to date." }),
        (e) => setRebuild({ running: false, outcome: "The memory index could not be rebuilt: " + errorText(e) }),
      )
      .then(loadStatus);
  };

  const entries = page ? parseTranscript(page.body) : [];
  return (
    <section className="page memory-page" id="memory-page">
      <div className="page-head memory-head">
        <h1>Memory of {agentName(agents, agentId)}</h1>
        <label>
          Agent{" "}
          <select id="memory-agent" value={agentId} onChange={(e) => selectAgent((e.target as HTMLSelectElement).value)}>
            {agents.map((a) => (
              <option value={a.id}>{a.name}</option>
            ))}
          </select>
        </label>
      </div>
      <p className="memory-status" id="memory-status">
        {status === null
          ? "Status unknown"
          : status.busy
            ? "Being deleted"
            : replying
              ? "Working: replying in the chat"
              : status.inFlight > 0
              ? `Working: ${status.inFlight === 1 ? "1 request" : `${status.inFlight} requests`} in progress`
              : "Idle"}
      </p>

      <div className="memory-stats" id="memory-stats">
        {stats ? (
          <>
            <Gauge fill={stats.contextFill} max={stats.modelMax} />
            <TokenBar label="Session" w={stats.session} />
            <TokenBar label="Today" w={stats.today} />
            {stats.contextRefreshMessage && <p>{stats.contextRefreshMessage}</p>}
          </>
        ) : (
          <p className="muted">Token figures unavailable{statsError ? `: ${statsError}` : ""}</p>
        )}
      </div>

      <div className="memory-day">
        <label>
          Day (UTC){" "}
          <input id="memory-day" type="date" value={day} onInput={(e) => setDay((e.target as HTMLInputElement).value)} />
        </label>
      </div>
      <div className="memory-transcript" id="memory-transcript">
        {pageError && <p className="error">{pageError}</p>}
        {page && entries.length === 0 && <p className="muted">No transcript on {day}.</p>}
        {entries.map((e) => (
          <article className="memory-entry" data-speaker={e.speaker} data-kind={e.kind}>
            <header>
              <span className="memory-speaker">{speakerLabel(e, agentName(agents, agentId))}</span> <span className="memory-time">{e.time}</span>
            </header>
            {/* Replies (the Agent's and its Tasks') read as the chat shows them; what the user wrote stays as typed. */}
            {e.speaker === "user" ? <pre className="memory-body">{e.body}</pre> : <Markdown className="memory-body" text={e.body} files={null} />}
          </article>
        ))}
      </div>

      <div className="memory-rebuild">
        <button id="memory-rebuild" disabled={rebuild.running} onClick={runRebuild}>
          {rebuild.running ? "Rebuilding\u2026" : "Rebuild index"}
        </button>
        <span id="memory-rebuild-outcome">{rebuild.outcome}</span>
      </div>
    </section>
  );
}

export const memoryPage: Page = { id: "memory", title: "Memory", component: MemoryPage };
