// What the chat already holds when it opens: the saved history of the stream, read with
// OpenChat on entry, older pages fetched as the list is scrolled to its top (or "Show older
// messages"; the page renders only the rows near the view), reset dividers, each reply's numbers (model, tokens, cost, latency, elapsed
// time), and "Start fresh". A reset reloads the history, so the messages of this visit that
// are saved by then move into it (`onReloaded` lets the page drop its own copies).
//
// A reload while a Turn runs: the opened stream state names the Turn in flight, whose user message
// the history read does not hold yet. Its reply keeps streaming into the page; once the stream no
// longer runs it, its saved outcome (the user's message with the reply) is fetched with
// GetTranscriptTurn and takes the place of the streamed copy (`onRecovered`), whether or not this
// window heard the Turn's end: a reload just before the end reads a history without the Turn and
// then hears the end. A page that shows the Turn's user message itself keeps its own copy.

import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { ComponentChild, JSX, RefObject } from "preact";
import type { conversation } from "../../generated/api";
import { useEvent } from "../../page";
import { call, errorText } from "../../runtime";
import { ReferencedFiles, type ReferencedFilesProjection } from "../../components/referenced-files";
import { SentSources, splitInputSourceBlock } from "./sources";
import { ActivityTree } from "./activity";
import { CopyReply, Markdown } from "../../components/markdown";
import { sameProps } from "./rows";
import { useModelName } from "../../model-names";

type Bubble = conversation.TranscriptBubble;
type Meta = conversation.TranscriptMeta;

const PAGE = 50;

export interface ChatHistoryProps {
  profileId: string;
  agentId: string;
  stream: string;
  // The history was read again; the page drops the messages it holds that are saved.
  onReloaded?: () => void;
  // The Turn in flight when the chat opened is over and saved: answers whether the history shows
  // it, in place of the page's own copy of it, which the page then drops.
  onRecovered?: (turnId: string) => boolean;
}

function tokens(n: number): string {
  return n >= 10_000 ? `${(n / 1000).toFixed(1)}k` : String(n);
}

function elapsed(ms: number): string {
  if (ms < 1000) return `${ms}ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)}s`;
  return `${Math.floor(ms / 60_000)}m ${Math.round((ms % 60_000) / 1000)}s`;
}

// The numbers under one reply, in a fixed order, the model by its catalog name; empty when there
// are none.
export function metaText(m: Meta | undefined | null, modelName: (id: string) => string = (id) => id): string {
  if (!m) return "";
  const parts: string[] = [];
  if (m.model) parts.push(modelName(m.model) + (m.effort ? ` (${m.effort})` : ""));
  // A reply stopped before its figures came has none to show.
  if ((m.in ?? 0) > 0 || (m.out ?? 0) > 0) parts.push(`${tokens(m.in ?? 0)} in · ${tokens(m.out ?? 0)} out`);
  if (m.cacheRead) parts.push(`${tokens(m.cacheRead)} cached`);
  const cost = m.turnCostUsd ?? m.costUsd;
  if (cost != null && cost > 0) parts.push(`${m.turnCostApprox ? "≈" : ""}$${cost.toFixed(4)}`);
  // The reply's own time, then the whole Turn's when the work after the reply made it longer.
  const total = m.elapsedMs ? elapsed(m.elapsedMs) : "";
  if (m.latency) parts.push(total && total !== m.latency ? `reply ${m.latency}` : m.latency);
  if (total && total !== m.latency) parts.push(`${total} total`);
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

// A saved row; it renders again only when its bubble does, not at every chunk of the reply
// streaming below it.
const BubbleView = sameProps(function BubbleView({
  b,
  row,
  modelName,
}: {
  b: Bubble;
  row: string;
  modelName: (id: string) => string;
}): ComponentChild {
  if (b.kind === "divider") {
    return (
      <div className="chat-divider" data-kind="divider" data-ts={b.ts} data-row={row}>
        <span>{dividerText(b.ts)}</span>
      </div>
    );
  }
  if (b.kind === "task-run") {
    return (
      <p className="hint chat-task-run" data-kind="task-run" data-row={row}>
        Task “{b.taskName || b.taskId}” {b.taskStatus || "ran"}.
      </p>
    );
  }
  const role = b.kind === "task-reply" ? "agent" : b.role || "agent";
  const failed = !!b.meta?.failed;
  // Stopped before any text: the row says so in words, with nothing to copy.
  const stoppedEmpty = !!b.meta?.canceled && ["", "_(stopped before a reply)_"].includes((b.body ?? "").trim());
  const meta = role === "agent" ? metaText(b.meta, modelName) : "";
  const files =
    b.referencedFiles && typeof b.referencedFiles === "object" ? (b.referencedFiles as ReferencedFilesProjection) : null;
  return (
    <article
      className={`chat-bubble ${role}${failed ? " failed" : ""}`}
      data-kind={b.kind}
      data-role={role}
      data-turn={b.turnId ?? ""}
      data-ts={b.ts}
      data-row={row}
    >
      {b.kind === "task-reply" && <p className="hint">Task “{b.taskName || b.taskId}”</p>}
      {role === "agent" && (b.flow?.length ?? 0) > 0 && (
        <ActivityTree flow={b.flow!} running={false} count={b.activityCount} />
      )}
      {role === "user" ? (
        <UserText body={b.body ?? ""} />
      ) : failed && !b.failure ? (
        <div className="chat-text">{b.body ?? ""}</div>
      ) : (b.body || !failed) && !stoppedEmpty ? (
        <Markdown className="chat-text" text={b.body ?? ""} files={files} />
      ) : null}
      {failed && b.failure && <FailureNote sentence={b.failure} detail={b.failureDetail} />}
      {b.meta?.canceled && <p className="hint chat-stopped">{stoppedEmpty ? "Stopped before a reply." : "Stopped."}</p>}
      {files && <ReferencedFiles projection={files} />}
      {role === "agent" && (meta || !failed) && (
        <div className="chat-actions">
          {meta && (
            <span className="hint chat-meta" title={b.meta?.model ? `Model id: ${b.meta.model}` : undefined}>
              {meta}
            </span>
          )}
          {!failed && !stoppedEmpty && <CopyReply text={b.body ?? ""} />}
        </div>
      )}
    </article>
  );
});

// What failed, in a sentence, with the error behind it folded away.
export function FailureNote(props: { sentence: string; detail?: string }) {
  return (
    <div className="chat-failure">
      <p className="form-error chat-failed">{props.sentence || "Couldn't reply because of an error."}</p>
      {props.detail && (
        <details className="chat-failure-detail">
          <summary>Details</summary>
          <pre>{props.detail}</pre>
        </details>
      )}
    </div>
  );
}

export interface ChatHistoryState {
  bubbles: Bubble[];
  // A key per bubble that stays the same when older pages come in before it.
  keys: string[];
  hasOlder: boolean;
  error: string;
  loadOlder: () => void;
}

// The saved history of a stream while the chat shows it. `list` is the scrolled list: it is
// brought to its end when the history opens.
export function useChatHistory(
  { profileId, agentId, stream, onReloaded, onRecovered }: ChatHistoryProps,
  list: RefObject<HTMLElement | null>,
): ChatHistoryState {
  const [bubbles, setBubbles] = useState<Bubble[]>([]);
  const [hasOlder, setHasOlder] = useState(false);
  const [error, setError] = useState("");
  const olderBefore = useRef(0);
  const loadingOlder = useRef(false);
  const generation = useRef(0);
  const pending = useRef(""); // the Turn in flight when the chat opened
  const heard = useRef(""); // that Turn's end reached this window, which shows what it said

  const mine = (ev: { profileId?: string; agentId: string; stream: string }) =>
    ev.agentId === agentId && ev.stream === stream && (agentId === "assistant" || (ev.profileId ?? "") === profileId);

  // Every open replaces the list: a reload keeps nothing of the one before.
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
        // The page was read while that Turn ran, and it may have ended since, its events applied
        // before this answer came (a busy service answers late): the state of now tells.
        if (pending.current) settle(pending.current);
        onReloaded?.();
        requestAnimationFrame(() => {
          const el = list.current;
          if (el) el.scrollTop = el.scrollHeight;
        });
      },
      (e) => gen === generation.current && setError("The chat history could not be loaded: " + errorText(e)),
    );
  };

  // The next older page goes before what is shown; the list keeps the rows in view where they
  // are (the row window holds them in place).
  const loadOlder = () => {
    if (loadingOlder.current || !hasOlder || olderBefore.current <= 0) return;
    loadingOlder.current = true;
    const gen = generation.current;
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
          if (onRecovered && !onRecovered(turnId)) return;
          setBubbles((bs) => [...bs, ...(r.bubbles ?? []).filter((b) => !bs.some((o) => o.ts === b.ts && o.kind === b.kind))]);
        } else if (r.unavailableReason && heard.current !== turnId) {
          // A window that heard the end already says what became of the reply (one not saved yet).
          setError(r.unavailableReason);
        }
      },
      () => {},
    );
  };

  // Recovers the Turn in flight when the chat opened, once the stream no longer runs it.
  const settle = (turnId: string) => {
    call("conversation.ChatService", "GetChatStreamState", { profileId, agentId, stream }).then(
      (s) => s.inFlightTurnId !== turnId && recover(turnId),
      () => {},
    );
  };

  useEffect(() => {
    setBubbles([]);
    setHasOlder(false);
    olderBefore.current = 0;
    pending.current = "";
    heard.current = "";
    open();
    return () => {
      generation.current++;
    };
  }, [profileId, agentId, stream]);

  useEvent("chat:session-reset", (ev) => mine(ev) && open());
  // The end of the Turn does not recover it: the stream runs it a little longer, and the
  // stream's state that follows does.
  const ended = (ev: { profileId?: string; agentId: string; stream: string; turnId: string }) => {
    if (mine(ev) && ev.turnId === pending.current) heard.current = ev.turnId;
  };
  useEvent("chat:turn-completed", (ev) => {
    ended(ev);
    // A kept reply that is saved at last reads as any other reply.
    if (!mine(ev)) return;
    const unsaved = (b: Bubble) => b.turnId === ev.turnId && b.meta?.failed === "unsaved";
    setBubbles((bs) =>
      bs.some(unsaved) ? bs.map((b) => (unsaved(b) ? { ...b, failure: "", meta: { ...b.meta, failed: "" } } : b)) : bs,
    );
  });
  useEvent("chat:turn-canceled", ended);
  useEvent("chat:turn-failed", ended);
  useEvent("chat:stream-state-changed", (s) => {
    const t = pending.current;
    if (t && mine(s) && s.inFlightTurnId !== t) recover(t);
  });
  useEvent("host:events-connected", () => pending.current && settle(pending.current));

  const keys = useMemo(() => {
    const seen = new Map<string, number>();
    return bubbles.map((b) => {
      const k = `${b.kind}-${b.ts}`;
      const n = seen.get(k) ?? 0;
      seen.set(k, n + 1);
      return `h-${k}-${n}`;
    });
  }, [bubbles]);

  return { bubbles, keys, hasOlder, error, loadOlder };
}

// The history's rows from `from` to `to` (the ones the row window keeps in the document);
// "Show older messages" stands above the first saved row only.
export function ChatHistoryView({ history, from, to }: { history: ChatHistoryState; from: number; to: number }) {
  const { bubbles, keys, hasOlder, error, loadOlder } = history;
  const modelName = useModelName();
  const shown: JSX.Element[] = [];
  for (let i = from; i < to; i++)
    shown.push(<BubbleView key={keys[i]} row={keys[i]} b={bubbles[i]} modelName={modelName} />);
  return (
    <div className={`chat-history${bubbles.length ? " has-bubbles" : ""}`} id="chat-history">
      {hasOlder && from === 0 && (
        <button type="button" className="link" id="chat-older" onClick={loadOlder}>
          Show older messages
        </button>
      )}
      {shown}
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
