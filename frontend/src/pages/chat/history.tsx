// What the chat already holds when it opens: the saved history of the stream, read with
// OpenChat on entry, older pages fetched as the list is scrolled to its top (or "Show older
// messages"), reset dividers, each reply's numbers (model, tokens, cost, latency, elapsed
// time), and "Start fresh". A reset reloads the history, so the messages of this visit that
// are saved by then move into it (`onReloaded` lets the page drop its own copies).
//
// A reload while a Turn runs: the opened stream state names the Turn in flight. Its reply keeps
// streaming into the page; if the Turn ended before this window heard of it (no terminal
// event), its saved outcome is fetched with GetTranscriptTurn.

import { useEffect, useRef, useState } from "preact/hooks";
import type { conversation } from "../../generated/api";
import { useEvent } from "../../page";
import { call, errorText } from "../../runtime";
import { ReferencedFiles, type ReferencedFilesProjection } from "../../components/referenced-files";
import { SentSources, splitInputSourceBlock } from "./sources";
import { ActivityTree } from "./activity";
import { CopyReply, Markdown } from "../../components/markdown";

type Bubble = conversation.TranscriptBubble;
type Meta = conversation.TranscriptMeta;

const PAGE = 50;

export interface ChatHistoryProps {
  profileId: string;
  agentId: string;
  stream: string;
  // The history was read again; the page drops the messages it holds that are saved.
  onReloaded?: () => void;
}

function tokens(n: number): string {
  return n >= 10_000 ? `${(n / 1000).toFixed(1)}k` : String(n);
}

function elapsed(ms: number): string {
  if (ms < 1000) return `${ms}ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)}s`;
  return `${Math.floor(ms / 60_000)}m ${Math.round((ms % 60_000) / 1000)}s`;
}

// The numbers under one reply, in a fixed order; empty when there are none.
export function metaText(m: Meta | undefined | null): string {
  if (!m) return "";
  const parts: string[] = [];
  if (m.model) parts.push(m.model + (m.effort ? ` (${m.effort})` : ""));
  if (m.in != null || m.out != null) parts.push(`${tokens(m.in ?? 0)} in · ${tokens(m.out ?? 0)} out`);
  if (m.cacheRead) parts.push(`${tokens(m.cacheRead)} cached`);
  const cost = m.turnCostUsd ?? m.costUsd;
  if (cost != null && cost > 0) parts.push(`${m.turnCostApprox ? "≈" : ""}$${cost.toFixed(4)}`);
  if (m.latency) parts.push(m.latency);
  if (m.elapsedMs != null) parts.push(`${elapsed(m.elapsedMs)} total`);
  return parts.join(" · ");
}

function dividerText(ts: number): string {
  const at = new Date(ts);
  return `New session · ${at.toLocaleDateString()} ${at.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })}`;
}

function UserText({ body }: { body: string }) {
  const { text, paths } = splitInputSourceBlock(body);
  return (
    <>
      {text !== "" && <div className="chat-text">{text}</div>}
      <SentSources paths={paths} />
    </>
  );
}

function BubbleView({ b }: { b: Bubble }) {
  if (b.kind === "divider") {
    return (
      <div className="chat-divider" data-kind="divider" data-ts={b.ts}>
        <span>{dividerText(b.ts)}</span>
      </div>
    );
  }
  if (b.kind === "task-run") {
    return (
      <p className="hint chat-task-run" data-kind="task-run">
        Task “{b.taskName || b.taskId}” {b.taskStatus || "ran"}.
      </p>
    );
  }
  const role = b.kind === "task-reply" ? "agent" : b.role || "agent";
  const failed = !!b.meta?.failed;
  const meta = role === "agent" ? metaText(b.meta) : "";
  const files =
    b.referencedFiles && typeof b.referencedFiles === "object" ? (b.referencedFiles as ReferencedFilesProjection) : null;
  return (
    <article
      className={`chat-bubble ${role}${failed ? " failed" : ""}`}
      data-kind={b.kind}
      data-role={role}
      data-turn={b.turnId ?? ""}
      data-ts={b.ts}
    >
      {b.kind === "task-reply" && <p className="hint">Task “{b.taskName || b.taskId}”</p>}
      {role === "agent" && (b.flow?.length ?? 0) > 0 && (
        <ActivityTree flow={b.flow!} running={false} count={b.activityCount} />
      )}
      {role === "user" ? (
        <UserText body={b.body ?? ""} />
      ) : failed ? (
        <div className="chat-text">{b.body ?? ""}</div>
      ) : (
        <Markdown className="chat-text" text={b.body ?? ""} files={files} />
      )}
      {b.meta?.canceled && <p className="hint chat-stopped">Stopped.</p>}
      {files && <ReferencedFiles projection={files} />}
      {role === "agent" && (meta || !failed) && (
        <div className="chat-actions">
          {meta && <span className="hint chat-meta">{meta}</span>}
          {!failed && <CopyReply text={b.body ?? ""} />}
        </div>
      )}
    </article>
  );
}

export function ChatHistory({ profileId, agentId, stream, onReloaded }: ChatHistoryProps) {
  const [bubbles, setBubbles] = useState<Bubble[]>([]);
  const [hasOlder, setHasOlder] = useState(false);
  const [error, setError] = useState("");
  const olderBefore = useRef(0);
  const loadingOlder = useRef(false);
  const generation = useRef(0);
  const pending = useRef(""); // the Turn in flight when the chat opened
  const root = useRef<HTMLDivElement>(null);

  const mine = (ev: { profileId?: string; agentId: string; stream: string }) =>
    ev.agentId === agentId && ev.stream === stream && (agentId === "assistant" || (ev.profileId ?? "") === profileId);

  const open = () => {
    const gen = ++generation.current;
    call("conversation.ChatService", "OpenChat", { profileId, agentId, stream, limit: PAGE, sinceLastDivider: false }).then(
      (page) => {
        if (gen !== generation.current) return;
        setError("");
        setBubbles(page.bubbles ?? []);
        setHasOlder(!!page.hasOlder);
        olderBefore.current = page.olderBeforeTs ?? 0;
        pending.current = page.streamState?.inFlightTurnId ?? "";
        onReloaded?.();
        requestAnimationFrame(() => {
          const el = root.current?.closest(".chat-messages") as HTMLElement | null;
          if (el) el.scrollTop = el.scrollHeight;
        });
      },
      (e) => gen === generation.current && setError("The chat history could not be loaded: " + errorText(e)),
    );
  };

  const loadOlder = () => {
    if (loadingOlder.current || !hasOlder || olderBefore.current <= 0) return;
    loadingOlder.current = true;
    const gen = generation.current;
    const el = root.current?.closest(".chat-messages") as HTMLElement | null;
    const fromBottom = el ? el.scrollHeight - el.scrollTop : 0;
    call("conversation.ChatService", "GetTranscriptPage", {
      profileId,
      agentId,
      stream,
      limit: PAGE,
      beforeTs: olderBefore.current,
    }).then(
      (page) => {
        loadingOlder.current = false;
        if (gen !== generation.current) return;
        setBubbles((bs) => [...(page.bubbles ?? []), ...bs]);
        setHasOlder(!!page.hasOlder);
        olderBefore.current = page.olderBeforeTs ?? 0;
        // Keep what the user was looking at in place.
        requestAnimationFrame(() => {
          if (el) el.scrollTop = el.scrollHeight - fromBottom;
        });
      },
      (e) => {
        loadingOlder.current = false;
        setError("Older messages could not be loaded: " + errorText(e));
      },
    );
  };

  // The outcome of the Turn that was running when the chat opened, once it is over.
  const recover = (turnId: string) => {
    call("conversation.ChatService", "GetTranscriptTurn", { profileId, agentId, stream, turnId }).then(
      (r) => {
        if (r.pending || pending.current !== turnId) return;
        pending.current = "";
        if (r.found) {
          setBubbles((bs) => [...bs, ...(r.bubbles ?? []).filter((b) => !bs.some((o) => o.ts === b.ts && o.kind === b.kind))]);
        } else if (r.unavailableReason) {
          setError(r.unavailableReason);
        }
      },
      () => {},
    );
  };

  useEffect(() => {
    setBubbles([]);
    setHasOlder(false);
    olderBefore.current = 0;
    pending.current = "";
    open();
    return () => {
      generation.current++;
    };
  }, [profileId, agentId, stream]);

  // Scrolling to the top of the list fetches the next older page.
  useEffect(() => {
    const el = root.current?.closest(".chat-messages") as HTMLElement | null;
    if (!el) return;
    const onScroll = () => {
      if (el.scrollTop < 40) loadOlder();
    };
    el.addEventListener("scroll", onScroll);
    return () => el.removeEventListener("scroll", onScroll);
  });

  useEvent("chat:session-reset", (ev) => mine(ev) && open());
  const ended = (ev: { profileId?: string; agentId: string; stream: string; turnId: string }) => {
    if (mine(ev) && ev.turnId === pending.current) pending.current = "";
  };
  useEvent("chat:turn-completed", ended);
  useEvent("chat:turn-canceled", ended);
  useEvent("chat:turn-failed", ended);
  useEvent("chat:stream-state-changed", (s) => {
    const t = pending.current;
    if (t && mine(s) && s.inFlightTurnId !== t) recover(t);
  });
  useEvent("host:events-connected", () => {
    const t = pending.current;
    if (!t) return;
    call("conversation.ChatService", "GetChatStreamState", { profileId, agentId, stream }).then(
      (s) => s.inFlightTurnId !== t && recover(t),
      () => {},
    );
  });

  return (
    <div className={`chat-history${bubbles.length ? " has-bubbles" : ""}`} id="chat-history" ref={root}>
      {hasOlder && (
        <button type="button" className="link" id="chat-older" onClick={loadOlder}>
          Show older messages
        </button>
      )}
      {bubbles.map((b, i) => (
        <BubbleView key={`${b.kind}-${b.ts}-${i}`} b={b} />
      ))}
      {error && (
        <p className="form-error" id="chat-history-error">
          {error}
        </p>
      )}
    </div>
  );
}

// "Start fresh": the next message starts a new provider session with the Agent.
export function StartFresh({ profileId, agentId, stream }: { profileId: string; agentId: string; stream: string }) {
  const [error, setError] = useState("");
  const reset = () => {
    setError("");
    call("conversation.ChatService", "ResetSession", { profileId, agentId, stream }).then(
      () => {},
      (e) => setError("The chat could not start fresh: " + errorText(e)),
    );
  };
  return (
    <span className="chat-start-fresh">
      <button type="button" id="chat-start-fresh" onClick={reset} title="The next message starts a new session">
        Start fresh
      </button>
      {error && (
        <span className="form-error" id="chat-start-fresh-error">
          {error}
        </span>
      )}
    </span>
  );
}
