// The chat with one Agent of this window's Profile: the Agent picker, the messages of this
// visit with the reply streaming in (its tool calls as rows), the one queued message with a
// way to take it back, Stop for the running Turn, and the composer.
//
// A reply streams as raw text; only what comes before the first "<tarnwick:" is shown (the
// rest is backstage, for the application), and a tail that could still become that marker is
// held back until the next chunk settles it. The finished reply replaces the streamed text
// with the clean reply the Owner sends. Replies read as Markdown (components/markdown.tsx),
// every chunk rendered the same way; the user's own messages stay plain text.
//
// The page fills the window: the message list takes the height the composer leaves and
// follows the newest text while the user has not scrolled up (a button jumps back when they
// have). The composer keeps what is typed in it for as long as the window lives (a draft per
// Agent), so a re-render, a history load or a remount never drops a keystroke.

import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { ComponentChild } from "preact";
import type { conversation } from "../generated/api";
import { ReferencedFiles, type ReferencedFilesProjection } from "../components/referenced-files";
import { CopyReply, Markdown } from "../components/markdown";
import { agentName, useAgentChoices } from "../agent-names";
import { AgentDialogs } from "./chat/dialogs";
import { navigate } from "../nav";
import { useEvent, type Page } from "../page";
import type { tasks } from "../generated/api";
import { call, errorText } from "../runtime";
import { selectAgent } from "../profiles";
import { useSelection } from "../selection";
import { ChatHistoryView, FailureNote, StartFresh, metaText, useChatHistory } from "./chat/history";
import { useModelName } from "../model-names";
import { ROW_GAP, sameProps, useRowWindow } from "./chat/rows";
import { SentSources, SourceChip, SourcePicker, sourceErrorText, splitInputSourceBlock, type AttachedSource } from "./chat/sources";
import { ActivityTree, useTurnActivity, type TurnActivity } from "./chat/activity";
import { AutoModeUnavailable, openClaudePermissions } from "./chat/mode-refusal";
import { AddInputSources } from "../components/input-sources";
import { useDictation } from "../dictation";

const STREAM = "in-app-default";
const BACKSTAGE = "<tarnwick:";
// How close to the end of the list still counts as reading the newest message.
const FOLLOW_SLACK = 48;

// What is typed in the composer, per Profile and Agent, for as long as the window lives. A copy
// stays in the window's session storage, which outlives the page's process: a page loaded again
// after its process ended gets the unsent text back.
const typed = new Map<string, string>();
const DRAFT = "tarnwick.draft.";
const drafts = {
  get(key: string): string | undefined {
    if (typed.has(key)) return typed.get(key);
    try {
      return sessionStorage.getItem(DRAFT + key) ?? undefined;
    } catch {
      return undefined;
    }
  },
  set(key: string, text: string) {
    typed.set(key, text);
    try {
      sessionStorage.setItem(DRAFT + key, text);
    } catch {
      // Without session storage the draft lives as long as the page.
    }
  },
  delete(key: string) {
    typed.delete(key);
    try {
      sessionStorage.removeItem(DRAFT + key);
    } catch {
      // As above.
    }
  },
};
const draftKey = (profileId: string, agentId: string) => `${profileId}\u0000${agentId}`;

// The part of a streamed reply a user may see.
export function visibleReply(raw: string): string {
  const at = raw.indexOf(BACKSTAGE);
  if (at >= 0) return raw.slice(0, at);
  for (let n = Math.min(BACKSTAGE.length - 1, raw.length); n > 0; n--) {
    if (BACKSTAGE.startsWith(raw.slice(raw.length - n))) return raw.slice(0, raw.length - n);
  }
  return raw;
}

// Whether `next` replaces `kept` as the stream's state: another Owner instance, a later
// revision, or the same revision observed later.
export function fresher(kept: conversation.ChatStreamState | null, next: conversation.ChatStreamState): boolean {
  if (!kept) return true;
  if (next.instanceId !== kept.instanceId) return true;
  if (next.revision !== kept.revision) return next.revision > kept.revision;
  return (next.observedAt ?? 0) > (kept.observedAt ?? 0);
}

// A client nonce: 16 random bytes in hexadecimal, new for every message.
export function newClientNonce(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

interface ToolRow {
  id: string;
  name: string;
  title: string; // the name people read ("Register a Service")
  input: string;
  output: string; // the result as the CLI reported it; empty until it came
  ms: number | null;
  isError: boolean;
  refused: boolean; // the CLI's permission mode refused the call
  modeUnavailable?: boolean; // ... because that mode cannot run in this session
}

interface Message {
  key: string;
  role: "user" | "agent";
  turnId: string;
  nonce: string;
  raw: string; // agent: the streamed text as it came; user: the body
  clean: string | null; // agent: the finished reply
  state: "streaming" | "completed" | "canceled" | "failed";
  error: string;
  detail?: string; // a failed reply: the error behind its sentence
  unsaved?: boolean; // the reply came back but is not saved yet
  tools: ToolRow[];
  retry?: string; // the CLI's latest retry of a failed model call, while no text came after it
  meta?: conversation.TranscriptMeta; // a finished reply's figures as "chat:turn-completed" told them
  files: ReferencedFilesProjection | null;
  // A finished Task run's notice posted into this chat: a marker, or the run's reply.
  task?: { runId: string; name: string; status: string };
}

// A message that starts a Task: "/task" however it is written, so a miswritten command gets
// the Task's own answer instead of going to the Agent.
const TASK_COMMAND = /^\/task\b/i;

// The chat's "/" menu: this Agent's Tasks whose names hold what follows the slash.
function TaskMenu(props: { tasks: tasks.TaskView[]; typed: string; onPick: (name: string) => void }) {
  const want = props.typed.replace(/^\/(task:?)?/i, "").trim().toLowerCase();
  const shown = props.tasks.filter((t) => t.name.toLowerCase().includes(want));
  return (
    <div className="chat-task-menu" id="chat-task-menu" role="listbox" aria-label="Tasks">
      {shown.length === 0 && <p className="hint">{props.tasks.length === 0 ? "This Agent has no Tasks yet." : "No Task has that name."}</p>}
      {shown.map((t) => (
        <button type="button" role="option" className="chat-task-option" data-name={t.name} onMouseDown={(e) => e.preventDefault()} onClick={() => props.onPick(t.name)}>
          Run “{t.name}”{t.activeRun ? " (already running)" : ""}
        </button>
      ))}
    </div>
  );
}

interface AuthPrompt {
  invoker: string;
  status: string;
  error: string;
}

function projection(v: unknown): ReferencedFilesProjection | null {
  return v && typeof v === "object" ? (v as ReferencedFilesProjection) : null;
}

// What a Turn stopped before any text is saved with; the row says it in words instead.
const STOPPED_BEFORE_REPLY = "_(stopped before a reply)_";

// A stopped reply that has nothing of its own to show or copy.
function stoppedEmpty(m: Message): boolean {
  if (m.role !== "agent" || m.state !== "canceled") return false;
  const text = shownText(m).trim();
  return text === "" || text === STOPPED_BEFORE_REPLY;
}

function shownText(m: Message): string {
  if (m.role === "user") return m.raw;
  return m.clean !== null ? m.clean : visibleReply(m.raw);
}

// A user's message shows its attached sources as chips, not as the block the Agent reads; an
// Agent's reply is rendered Markdown.
function MessageText({ m }: { m: Message }) {
  if (m.role !== "user") return <Markdown className="chat-text" text={shownText(m)} files={m.files} />;
  const { text, paths } = splitInputSourceBlock(m.raw);
  return (
    <>
      {text !== "" && <div className="chat-text">{text}</div>}
      <SentSources paths={paths} />
    </>
  );
}

type ReplyChunk = conversation.ReplyChunkEvent;

// `ms` with the agent messages of `turnId` replaced by `fn` of them (a new one at the end when
// there is none); every other message stays the same object, so its row is not rendered again.
function withTurn(ms: Message[], turnId: string, fn: (m: Message) => Message): Message[] {
  let next: Message[] | null = null;
  ms.forEach((m, i) => {
    if (m.role !== "agent" || m.turnId !== turnId) return;
    next ??= ms.slice();
    next[i] = fn(m);
  });
  return next ?? [...ms, fn(emptyReply(turnId))];
}

function emptyReply(turnId: string): Message {
  return {
    key: "agent-" + turnId,
    role: "agent",
    turnId,
    nonce: "",
    raw: "",
    clean: null,
    state: "streaming",
    error: "",
    tools: [],
    files: null,
  };
}

// One chunk of a streaming reply applied to its message.
function withChunk(m: Message, ev: ReplyChunk): Message {
  if (ev.kind === "text") {
    const sep = ev.messageStart && m.raw !== "" ? "\n\n" : "";
    return { ...m, raw: m.raw + sep + ev.text, retry: undefined };
  }
  if (ev.kind === "retry") return { ...m, retry: ev.text };
  if (ev.kind === "tool_use") {
    const name = ev.toolName ?? "";
    const row = { id: ev.toolId ?? "", name, title: ev.toolTitle || name, input: ev.toolInput ?? "", output: "", ms: null, isError: false, refused: false };
    return { ...m, tools: [...m.tools, row] };
  }
  if (ev.kind === "tool_result") {
    const id = ev.toolId ?? "";
    const done = { ms: ev.ms ?? 0, isError: !!ev.isError, refused: !!ev.refused, modeUnavailable: !!ev.modeUnavailable, output: ev.toolOutput ?? "" };
    if (m.tools.some((t) => t.id === id)) {
      return { ...m, tools: m.tools.map((t) => (t.id === id ? { ...t, ...done } : t)) };
    }
    const name = ev.toolName ?? "";
    return { ...m, tools: [...m.tools, { id, name, title: ev.toolTitle || name, input: "", ...done }] };
  }
  return m;
}

// A tool call the CLI's permission mode refused: it never ran, and the Agent cannot use the
// tool until the mode changes, which is set with the Agent defaults.
function ToolRefused({ title }: { title: string }) {
  return (
    <p className="chat-tool-refused" role="note">
      The permission mode refused “{title}”, so the Agent could not use it. Choose a mode that allows it, or one
      that asks you first.{" "}
      <button type="button" className="link chat-tool-settings" onClick={openClaudePermissions}>
        Open Settings › Agent defaults
      </button>
    </p>
  );
}

// One message of this visit. A chunk changes one message; the other rows are left as they
// are (their props are the same objects), so a chunk re-renders only the row it belongs to.
const MessageRow = sameProps(function MessageRow({ m, activity }: { m: Message; activity?: TurnActivity }): ComponentChild {
  const modelName = useModelName();
  // The saved figures (with the cost) once the Turn's activity told them, else those it ended with.
  const figures = m.role === "agent" && m.state === "completed" ? (activity?.meta ?? m.meta) : undefined;
  const meta = figures ? metaText(figures, modelName) : "";
  return (
    <article
      className={`chat-message ${m.role}`}
      data-role={m.role}
      data-turn={m.turnId}
      data-state={m.state}
      data-row={m.key}
    >
      {m.tools.length > 0 && (
        <ul className="chat-tools">
          {m.tools.map((t) => (
            <li className={`chat-tool${t.isError ? " failed" : ""}`} data-tool={t.id}>
              <span className="chat-tool-name" title={t.title !== t.name ? t.title : undefined}>
                {t.name}
              </span>{" "}
              <span className="chat-tool-input">{t.input}</span>{" "}
              <span className="chat-tool-ms">{t.refused ? "refused" : t.ms === null ? "running" : `${t.ms} ms`}</span>
              {t.refused && !t.modeUnavailable && <ToolRefused title={t.title} />}
              {t.output !== "" && (
                <details className="chat-tool-output">
                  <summary>{t.isError ? "Error" : "Result"}</summary>
                  <pre>{t.output}</pre>
                </details>
              )}
            </li>
          ))}
        </ul>
      )}
      {m.tools.some((t) => t.modeUnavailable) && <AutoModeUnavailable />}
      {m.task && (
        <p className="hint chat-task-run" data-kind={m.clean === null ? "task-run" : "task-reply"} data-run={m.task.runId}>
          Task “{m.task.name}” {m.task.status}.
        </p>
      )}
      {activity && <ActivityTree flow={activity.flow} running={activity.running || m.state === "streaming"} />}
      {!stoppedEmpty(m) && <MessageText m={m} />}
      {m.state === "streaming" && m.retry && (
        <p className="hint chat-retry" role="status">
          {m.retry}
        </p>
      )}
      {m.state === "canceled" && <p className="hint chat-stopped">{stoppedEmpty(m) ? "Stopped before a reply." : "Stopped."}</p>}
      {m.state === "failed" &&
        (m.unsaved ? (
          <p className="form-error chat-failed">{m.error}</p>
        ) : (
          <FailureNote sentence={m.error} detail={m.detail} />
        ))}
      {m.files && <ReferencedFiles projection={m.files} />}
      {m.role === "agent" && m.state !== "streaming" && !(m.task && m.clean === null) && !stoppedEmpty(m) && (
        <div className="chat-actions">
          {meta && (
            <span className="hint chat-meta" title={figures?.model ? `Model id: ${figures.model}` : undefined}>
              {meta}
            </span>
          )}
          <CopyReply text={shownText(m)} />
        </div>
      )}
    </article>
  );
});

function authText(a: AuthPrompt): string {
  const cli = a.invoker || "The AI tool";
  if (a.status === "missing") return `${cli} is not installed, so this Agent cannot reply.`;
  if (a.status === "checking") return `${cli} is still being checked. Try again in a moment.`;
  return `Sign in to ${cli} so this Agent can reply.`;
}

function ChatPage() {
  const sel = useSelection();
  const profileId = sel.profileId || "default";
  const agentId = sel.agentId || "main";
  const { agents } = useAgentChoices(profileId, agentId);
  const [messages, setMessages] = useState<Message[]>([]);
  const [streamState, setStreamState] = useState<conversation.ChatStreamState | null>(null);
  const [auth, setAuth] = useState<AuthPrompt | null>(null);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  // This Agent's Tasks for the "/" menu, read when the menu opens.
  const [agentTasks, setAgentTasks] = useState<tasks.TaskView[]>([]);
  const [typed, setTyped] = useState("");
  // The files and folders attached to the message being written.
  const [sources, setSources] = useState<AttachedSource[]>([]);
  const body = useRef<HTMLTextAreaElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const log = useRef<HTMLDivElement>(null);
  // Whether the list follows the newest text: the user has not scrolled up.
  const follow = useRef(true);
  const [atEnd, setAtEnd] = useState(true);
  const kept = useRef<conversation.ChatStreamState | null>(null);

  const mine = (ev: { profileId?: string; agentId: string; stream: string }) =>
    ev.agentId === agentId &&
    ev.stream === STREAM &&
    (agentId === "assistant" || (ev.profileId ?? "") === profileId);
  const activity = useTurnActivity(mine);

  const applyState = (s: conversation.ChatStreamState | null | undefined) => {
    if (!s || !mine(s) || !fresher(kept.current, s)) return;
    kept.current = s;
    setStreamState(s);
    // A chat opened while the CLI retries shows the retry it is on, as the chunk did to the
    // page that was open then; a reply that already says something keeps it.
    const turnId = s.inFlightTurnId ?? "";
    const retry = s.retry ?? "";
    if (s.inFlight && turnId && retry && !inHistory.current.has(turnId)) {
      setMessages((ms) => withTurn(ms, turnId, (m) => (m.raw || m.retry ? m : { ...m, retry })));
    }
  };


  // Another Agent or Profile: a new conversation view and its stream's state. Effects run only
  // after the first paint, so the first run must clear nothing: a path attached (or a message
  // sent) the moment the page showed would be lost. The attachments belong to the message being
  // written; they go only when the user leaves an Agent the window had really chosen, not when
  // the selection settles from the fallback on the window's first Agent.
  const shown = useRef({ profileId, agentId, chosen: sel.agentId !== "" });
  useEffect(() => {
    let live = true;
    const was = shown.current;
    shown.current = { profileId, agentId, chosen: sel.agentId !== "" };
    if (was.profileId !== profileId || was.agentId !== agentId) {
      kept.current = null;
      setStreamState(null);
      setMessages([]);
      setAuth(null);
      setError("");
      if (was.chosen) setSources([]);
    }
    call("conversation.ChatService", "GetChatStreamState", { profileId, agentId, stream: STREAM }).then(
      (s) => live && applyState(s),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [profileId, agentId]);

  // A Turn that ran when the history was read is saved now. Unless this visit shows its user
  // message (it was sent or started here), the saved Turn takes the place of the streamed reply
  // and of the answers given here to the Agent's questions, which it holds too; what still comes
  // of it (a late end) is not shown twice. The Turn's own message carries the nonce it was sent
  // with, an answer none.
  const latest = useRef(messages);
  latest.current = messages;
  const inHistory = useRef(new Set<string>());
  const recovered = (turnId: string) => {
    if (latest.current.some((m) => m.role === "user" && m.turnId === turnId && m.nonce !== "")) return false;
    inHistory.current.add(turnId);
    flushChunks();
    setMessages((ms) => ms.filter((m) => m.turnId !== turnId));
    return true;
  };
  // The saved history, then this visit's messages: one list of rows, of which the document
  // holds only those near the view.
  const history = useChatHistory(
    { profileId, agentId, stream: STREAM, onReloaded: () => dropSaved(), onRecovered: recovered },
    list,
  );
  const nSaved = history.keys.length;
  const rowKeys = [...history.keys, ...messages.map((m) => m.key)];
  const rows = useRowWindow(list, rowKeys, follow);

  // Follow the newest text: whatever grows the list (a chunk, the history, an image that
  // loaded) keeps its end in view unless the user scrolled up.
  const toEnd = () => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  };
  useLayoutEffect(() => {
    if (follow.current) toEnd();
  });
  useEffect(() => {
    const inner = log.current;
    if (!inner || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => follow.current && toEnd());
    watch.observe(inner);
    return () => watch.disconnect();
  }, []);
  const onScroll = () => {
    const el = list.current;
    if (!el) return;
    const end = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_SLACK;
    follow.current = end;
    if (end !== atEnd) setAtEnd(end);
    rows.onScroll();
    // Scrolling to the top of the list fetches the next older page.
    if (el.scrollTop < 40) history.loadOlder();
  };
  const jumpToEnd = () => {
    follow.current = true;
    setAtEnd(true);
    toEnd();
  };

  // The composer's draft: restored when the composer (re)appears, kept on every keystroke.
  const key = draftKey(profileId, agentId);
  useLayoutEffect(() => {
    const el = body.current;
    if (!el) return;
    const kept = drafts.get(key) ?? "";
    if (el.value === "" && kept !== "") el.value = kept;
  }, [key]);
  useEffect(() => {
    // Opening the chat puts the cursor in the composer, unless the user is already elsewhere.
    const el = body.current;
    if (el && (document.activeElement === null || document.activeElement === document.body)) el.focus();
  }, []);
  const keepDraft = () => {
    const el = body.current;
    if (!el) return;
    if (el.value === "") drafts.delete(key);
    else drafts.set(key, el.value);
  };

  const dictation = useDictation(body, keepDraft);

  const updateTurn = (turnId: string, fn: (m: Message) => Message) => {
    if (inHistory.current.has(turnId)) return;
    flushChunks();
    setMessages((ms) => withTurn(ms, turnId, fn));
  };

  const agentMessage = emptyReply;

  const turnStarted = (ev: conversation.TurnStartedEvent) => {
    applyState(ev.streamState);
    setAuth(null);
    flushChunks();
    setMessages((ms) => {
      let next = ms;
      const u = ev.userMessage;
      if (u && !ms.some((m) => m.role === "user" && m.nonce === u.clientNonce)) {
        next = [
          ...next,
          {
            ...agentMessage(ev.turnId),
            key: "user-" + u.clientNonce,
            role: "user",
            nonce: u.clientNonce,
            raw: u.body,
            state: "completed",
            files: projection(u.referencedFiles),
          },
        ];
      }
      if (!next.some((m) => m.role === "agent" && m.turnId === ev.turnId)) next = [...next, agentMessage(ev.turnId)];
      return next;
    });
  };

  useEvent("chat:stream-state-changed", (s) => applyState(s));
  useEvent("chat:turn-started", (ev) => mine(ev) && turnStarted(ev));
  // Chunks come faster than frames: those of one frame are applied together, so the reply
  // is re-rendered (its whole Markdown) once per frame instead of once per chunk. A hidden
  // window gets no frames; the timer applies them then. Every other change of the messages
  // applies what is pending first, so the order stays that of the events.
  const pendingChunks = useRef<ReplyChunk[]>([]);
  const chunkTimers = useRef<{ frame: number; timer: number } | null>(null);
  const flushChunks = () => {
    const t = chunkTimers.current;
    if (t) {
      cancelAnimationFrame(t.frame);
      clearTimeout(t.timer);
      chunkTimers.current = null;
    }
    const chunks = pendingChunks.current;
    if (chunks.length === 0) return;
    pendingChunks.current = [];
    setMessages((ms) => {
      let next = ms;
      for (const ev of chunks) next = withTurn(next, ev.turnId, (m) => withChunk(m, ev));
      return next;
    });
  };
  useEffect(() => () => {
    const t = chunkTimers.current;
    if (t) {
      cancelAnimationFrame(t.frame);
      clearTimeout(t.timer);
    }
  }, []);
  useEvent("chat:reply-chunk", (ev) => {
    if (!mine(ev) || inHistory.current.has(ev.turnId)) return;
    pendingChunks.current.push(ev);
    if (!chunkTimers.current) {
      chunkTimers.current = { frame: requestAnimationFrame(flushChunks), timer: window.setTimeout(flushChunks, 100) };
    }
  });
  useEvent("chat:turn-completed", (ev) => {
    // A kept reply saved at last may stand in the history, which shows it saved itself.
    if (!mine(ev) || history.bubbles.some((b) => b.turnId === ev.turnId)) return;
    updateTurn(ev.turnId, (m) => ({
      ...m,
      clean: ev.agentReplyClean,
      state: "completed",
      files: projection(ev.referencedFiles),
      meta: {
        model: ev.model,
        effort: ev.effort,
        in: ev.inputTokens,
        out: ev.outputTokens,
        cacheRead: ev.cacheReadTokens,
        latency: ev.latencyMs > 0 ? `${ev.latencyMs}ms` : undefined,
      },
    }));
  });
  useEvent("chat:turn-canceled", (ev) => {
    if (!mine(ev)) return;
    updateTurn(ev.turnId, (m) => ({
      ...m,
      clean: ev.agentReplyClean ? ev.agentReplyClean : visibleReply(m.raw),
      state: "canceled",
      files: projection(ev.referencedFiles),
    }));
  });
  useEvent("chat:turn-failed", (ev) => {
    if (!mine(ev)) return;
    updateTurn(ev.turnId, (m) => ({ ...m, state: "failed", error: ev.error, detail: ev.detail, unsaved: !!ev.unsaved }));
  });
  // The user's answer to the Agent's questions stands before the reply of its Turn.
  useEvent("chat:question-answered", (ev) => {
    if (!mine(ev) || inHistory.current.has(ev.turnId)) return;
    flushChunks();
    setMessages((ms) => {
      const key = `answer-${ev.turnId}-${ev.ts}`;
      if (ms.some((m) => m.key === key)) return ms;
      const answer: Message = { ...agentMessage(ev.turnId), key, role: "user", raw: ev.body, state: "completed" };
      const at = ms.findIndex((m) => m.role === "agent" && m.turnId === ev.turnId);
      return at < 0 ? [...ms, answer] : [...ms.slice(0, at), answer, ...ms.slice(at)];
    });
  });
  useEvent("chat:auth-error", (ev) => {
    if (!mine(ev)) return;
    setAuth({ invoker: ev.invoker, status: ev.status ?? "", error: ev.error });
  });
  // A finished run's notice, once per run and kind, whatever its repeats.
  useEvent("chat:task-run-notification", (ev) => {
    if ((ev.profileId && ev.profileId !== profileId) || ev.agentId !== agentId || ev.stream !== STREAM) return;
    const key = `task-${ev.taskRunId}-${ev.kind}`;
    setMessages((ms) => {
      if (ms.some((m) => m.key === key)) return ms;
      const m: Message = {
        ...agentMessage(""),
        key,
        raw: ev.kind === "task-reply" ? ev.body ?? "" : "",
        clean: ev.kind === "task-reply" ? ev.body ?? "" : null,
        state: "completed",
        files: ev.kind === "task-reply" ? projection(ev.referencedFiles) : null,
        task: { runId: ev.taskRunId, name: ev.taskName || ev.taskId, status: ev.status },
      };
      return [...ms, m];
    });
  });
  useEvent("host:events-connected", () =>
    call("conversation.ChatService", "GetChatStreamState", { profileId, agentId, stream: STREAM }).then(
      (s) => applyState(s),
      () => {},
    ),
  );

  const startTask = (el: HTMLTextAreaElement, command: string) => {
    setError("");
    setNotice("");
    setTyped("");
    call("tasks.TasksService", "StartTaskRunFromChat", { profileId, agentId, command }).then(
      (r) => {
        if (el.value === command) {
          el.value = "";
          drafts.delete(draftKey(profileId, agentId));
        }
        const name = r.run.taskName || r.run.taskId;
        setNotice(r.existingRun ? `“${name}” is already running.` : `Started “${name}”.`);
      },
      (e) => setError(errorText(e)),
    );
  };

  const send = () => {
    const el = body.current;
    if (!el) return;
    const text = el.value;
    const attached = sources;
    if (text.trim() === "" && attached.length === 0) return;
    if (TASK_COMMAND.test(text.trim())) return startTask(el, text);
    const clientNonce = newClientNonce();
    setError("");
    // The user's own message brings the list back to its end.
    jumpToEnd();
    const request = { profileId, agentId, stream: STREAM, body: text, clientNonce };
    const sent =
      attached.length > 0
        ? call("conversation.ChatService", "SendMessageWithInputSources", {
            ...request,
            inputSources: attached.map((a) => ({ kind: a.kind, path: a.path, displayPath: a.displayPath })),
          })
        : call("conversation.ChatService", "SendMessage", request);
    sent.then(
      (r) => {
        applyState(r.streamState);
        if (r.started && mine(r.started)) turnStarted(r.started);
        if (r.state === "accepted" || r.state === "queued") {
          if (el.value === text) {
            el.value = "";
            drafts.delete(draftKey(request.profileId, request.agentId));
          }
          if (attached.length > 0) setSources((now) => (now === attached ? [] : now));
        }
      },
      (e) => {
        const why = errorText(e);
        setError(sourceErrorText(why) || "The message was not sent: " + why);
      },
    );
  };

  const takeBack = (nonce: string) => {
    setError("");
    call("conversation.ChatService", "DequeueQueuedMessage", { profileId, agentId, stream: STREAM, clientNonce: nonce }).then(
      (q) => {
        const el = body.current;
        if (el && el.value.trim() === "") {
          el.value = q.body;
          keepDraft();
        }
        const back: AttachedSource[] = (q.inputSources ?? []).map((v) => ({
          kind: v.kind,
          path: v.path,
          displayPath: v.displayPath || v.path,
          imagePreview: (v.imagePreview as AttachedSource["imagePreview"]) ?? null,
        }));
        if (back.length > 0)
          setSources((now) => [...now, ...back.filter((b) => !now.some((n) => n.path === b.path))]);
      },
      (e) => setError("The queued message could not be taken back: " + errorText(e)),
    );
  };

  const stop = () => {
    const turnId = streamState?.activeTurnId || streamState?.inFlightTurnId || "";
    if (!turnId) return;
    call("conversation.ChatService", "CancelTurn", { profileId, agentId, turnId }).then(
      () => {},
      (e) => setError("The reply could not be stopped: " + errorText(e)),
    );
  };

  // The history was read again: what it now holds leaves this visit's list, except a Turn that
  // still streams (and its user message).
  const dropSaved = () => {
    flushChunks();
    setMessages((ms) =>
      ms.filter((m) => ms.some((a) => a.role === "agent" && a.turnId === m.turnId && a.state === "streaming")),
    );
  };

  const queued = streamState?.queuedMessage ?? null;
  const running = !!streamState?.inFlight;
  // Stop is for a Turn that streams: the message run may stay in flight a little longer (its
  // follow-up work), and a Stop then would have nothing to stop.
  const streaming = !!streamState?.activeTurnId;
  return (
    <section className="page chat-page" id="chat-page" data-state={running ? "running" : "idle"}>
      <div className="page-head">
        <h1>Chat</h1>
        <label>
          Agent{" "}
          <select
            id="chat-agent"
            value={agentId}
            onChange={(e) => selectAgent((e.target as HTMLSelectElement).value)}
          >
            {agents.map((a) => (
              <option value={a.id}>{a.name}</option>
            ))}
          </select>
        </label>
        <StartFresh profileId={profileId} agentId={agentId} stream={STREAM} />
      </div>

      <div className="chat-scroll">
      <div className="chat-messages" id="chat-messages" ref={list} onScroll={onScroll}>
        <div className="chat-log" ref={log}>
        {rows.from > 0 && <div className="chat-spacer" aria-hidden="true" style={{ height: `${rows.above - ROW_GAP}px` }} />}
        <ChatHistoryView history={history} from={Math.min(rows.from, nSaved)} to={Math.min(rows.to, nSaved)} />
        {messages.length === 0 && <p className="hint" id="chat-empty">Send a message to start.</p>}
        {messages.slice(Math.max(0, rows.from - nSaved), Math.max(0, rows.to - nSaved)).map((m) => (
          <MessageRow key={m.key} m={m} activity={m.role === "agent" ? activity[m.turnId] : undefined} />
        ))}
        {rows.to < rowKeys.length && (
          <div className="chat-spacer" aria-hidden="true" style={{ height: `${rows.below - ROW_GAP}px` }} />
        )}
        </div>
      </div>
      {!atEnd && (
        <button type="button" className="chat-jump" id="chat-jump" onClick={jumpToEnd}>
          Jump to newest ↓
        </button>
      )}
      </div>

      {auth && (
        <div className="chat-auth" id="chat-auth" role="alert">
          <p id="chat-auth-text">{authText(auth)}</p>
          <button type="button" id="chat-auth-settings" onClick={() => navigate({ page: "settings" })}>
            Open Settings
          </button>
        </div>
      )}

      <AgentDialogs target={{ profileId, agentId, stream: STREAM }} state={streamState} />

      {queued && (
        <div className="chat-queued" id="chat-queued">
          <span className="hint">Queued:</span> <span id="chat-queued-body">{queued.body}</span>
          {(queued.inputSources ?? []).length > 0 && (
            <ul className="chat-source-chips" id="chat-queued-sources">
              {(queued.inputSources ?? []).map((q) => (
                <SourceChip
                  key={q.displayPath}
                  source={{ kind: q.kind, path: q.path, displayPath: q.displayPath, imagePreview: null }}
                />
              ))}
            </ul>
          )}
          <button type="button" id="chat-take-back" onClick={() => takeBack(queued.clientNonce)}>
            Take back
          </button>
        </div>
      )}

      <p className="form-error" id="chat-error">{error}</p>
      {notice && (
        <p className="hint" id="chat-task-started" role="status">
          {notice}
        </p>
      )}
      {typed.startsWith("/") && (
        <TaskMenu
          tasks={agentTasks}
          typed={typed}
          onPick={(name) => {
            const el = body.current;
            if (!el) return;
            el.value = `/task: ${name}`;
            startTask(el, el.value);
          }}
        />
      )}
      {dictation.error ? (
        <p className="form-error" id="chat-dictation-error" role="alert">
          {dictation.error}
        </p>
      ) : null}
      {dictation.unready ? (
        <p className="hint" id="chat-dictation-unready" role="status">
          {dictation.unready}{" "}
          <button type="button" className="link" id="chat-dictation-settings" onClick={dictation.openVoice}>
            Open Settings › Voice
          </button>
        </p>
      ) : null}
      <form
        className="chat-composer"
        data-input-source-scope={profileId}
        data-input-source-target="chat"
        onSubmit={(e) => {
          e.preventDefault();
          send();
        }}
      >
        <textarea
          id="chat-body"
          ref={body}
          rows={3}
          placeholder={`Message ${agentName(agents, agentId)}`}
          onInput={(e) => {
            keepDraft();
            const v = e.currentTarget.value;
            const opening = v.startsWith("/") && !v.includes("\n");
            if (opening && !typed.startsWith("/")) {
              void call("tasks.TasksService", "ListTasks", { profileId, agentId }).then(
                (r) => setAgentTasks(r.tasks),
                () => setAgentTasks([]),
              );
            }
            setTyped(opening ? v : "");
          }}
          onKeyDown={(e) => {
            // Dictation's keys were taken by the window first.
            if (e.defaultPrevented) return;
            if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              send();
            }
          }}
        />
        <AddInputSources
          profileId={profileId}
          agentId={agentId}
          targetId="chat"
          onAdd={(added) =>
            setSources((now) => [
              ...now,
              ...added
                .filter((a) => !now.some((n) => n.path === a.path))
                .map((a) => ({ ...a, imagePreview: a.imagePreview as AttachedSource["imagePreview"] })),
            ])
          }
        />
        <SourcePicker
          sources={sources}
          onAdd={(a) => setSources((now) => [...now, a])}
          onRemove={(path) => setSources((now) => now.filter((n) => n.path !== path))}
        />
        <div className="actions">
          <button type="submit" id="chat-send">
            Send
          </button>
          <button
            type="button"
            id="chat-dictate"
            title="Dictate (Ctrl+D)"
            data-dictation={dictation.phase}
            disabled={dictation.phase === "starting" || dictation.phase === "finishing"}
            onClick={dictation.toggle}
          >
            {dictation.phase === "recording" ? "Stop dictation" : "Dictate"}
          </button>
          {streaming && (
            <button type="button" id="chat-stop" onClick={stop}>
              Stop
            </button>
          )}
        </div>
      </form>
    </section>
  );
}

export const chatPage: Page = { id: "chat", title: "Chat", component: ChatPage };
