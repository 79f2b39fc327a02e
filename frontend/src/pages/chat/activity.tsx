// What an Agent did for a reply: the activity tree (tool calls, stages, thinking, the messages
// before the reply, nested by depth) and the Service cards its Service tools recorded. While
// the Turn runs, "chat:turn-activity" (running) and "chat:service-activity" keep the tree open
// and current; once it is done the tree folds to a one-line summary. History replies show the
// flow they saved.

import { useState } from "preact/hooks";
import type { conversation, eventlog } from "../../generated/api";
import { useEvent } from "../../page";

type Step = eventlog.FlowStep;

export interface TurnActivity {
  flow: Step[];
  running: boolean;
  // The figures of the finished Turn (model, tokens, cost, time), as its saved bubble has them.
  meta?: conversation.TranscriptMeta;
}

// Where a target matches: the events of one Agent's stream of this window's Profile.
type Mine = (ev: { profileId?: string; agentId: string; stream: string }) => boolean;

const isCard = (s: Step) => s.kind === "service" && !!s.service;

// The Service cards of `flow` merged with newer ones: a newer card of the same Service (ID,
// Profile ID, Agent ID) replaces the older one in place.
const sameService = (a: Step, b: Step) =>
  isCard(a) &&
  isCard(b) &&
  a.service!.id === b.service!.id &&
  a.service!.profile_id === b.service!.profile_id &&
  a.service!.agent_id === b.service!.agent_id;

export function mergeCards(flow: Step[], cards: Step[]): Step[] {
  const out = [...flow];
  for (const c of cards) {
    if (!isCard(c)) continue;
    const at = out.findIndex((s) => sameService(s, c));
    if (at >= 0) out[at] = c;
    else out.push(c);
  }
  return out;
}

// The number beside a finished tree: tool, stage, pipeline and thinking rows, and every
// message row after the first.
export function activityCount(flow: Step[]): number {
  let n = 0;
  let messages = 0;
  for (const s of flow) {
    if (s.kind === "tool" || s.kind === "stage" || s.kind === "pipeline" || s.kind === "thinking") n++;
    else if (s.kind === "message") messages++;
  }
  return n + Math.max(0, messages - 1);
}

// The live activity of this stream's Turns, by Turn ID.
export function useTurnActivity(mine: Mine): Record<string, TurnActivity> {
  const [byTurn, setByTurn] = useState<Record<string, TurnActivity>>({});
  useEvent("chat:turn-activity", (ev) => {
    if (!mine(ev)) return;
    setByTurn((m) => {
      // The snapshot carries the Turn's cards; cards heard of since it was taken stay.
      const flow = [...(ev.flow ?? [])];
      for (const c of (m[ev.turnId]?.flow ?? []).filter(isCard)) if (!flow.some((s) => sameService(s, c))) flow.push(c);
      const meta = ev.meta && typeof ev.meta === "object" ? (ev.meta as conversation.TranscriptMeta) : m[ev.turnId]?.meta;
      return { ...m, [ev.turnId]: { flow, running: !!ev.running, meta } };
    });
  });
  useEvent("chat:service-activity", (ev) => {
    if (!mine(ev)) return;
    setByTurn((m) => {
      const kept = m[ev.turnId];
      return {
        ...m,
        [ev.turnId]: { flow: mergeCards(kept?.flow ?? [], ev.flow ?? []), running: kept?.running ?? true, meta: kept?.meta },
      };
    });
  });
  return byTurn;
}

// Only web addresses become links; anything else an action says stays text.
function webAddress(text: string): string | null {
  const m = /\bhttps?:\/\/[^\s<>"']+/.exec(text);
  if (!m) return null;
  try {
    const u = new URL(m[0]);
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : null;
  } catch {
    return null;
  }
}

export function ServiceCards({ flow }: { flow: Step[] }) {
  const cards = flow.filter(isCard);
  if (cards.length === 0) return null;
  return (
    <ul className="chat-service-cards">
      {cards.map((c) => {
        const svc = c.service!;
        const actions = svc.actions ?? [];
        const url = actions.map(webAddress).find((u) => u) ?? null;
        // The latest action is the Service's state; its address shows once, as the link.
        const last = actions.length ? actions[actions.length - 1] : "";
        const state = (url ? last.replace(/\bhttps?:\/\/[^\s<>"']+/, "") : last).trim();
        return (
          <li className="chat-service-card" data-service={svc.id} key={`${svc.profile_id}/${svc.agent_id}/${svc.id}`}>
            <span className="chat-service-name">{c.label || svc.name || svc.id}</span>{" "}
            {state && <span className="chat-service-state">{state}</span>}{" "}
            {url && (
              <a className="chat-service-url" href={url} target="_blank" rel="noopener noreferrer">
                {url}
              </a>
            )}
          </li>
        );
      })}
    </ul>
  );
}

const KIND_LABEL: Record<string, string> = { thinking: "Thinking", message: "Message", stage: "Stage", pipeline: "Pipeline" };

function StepRow({ s }: { s: Step }) {
  const title = s.kind === "tool" ? s.label || "tool" : KIND_LABEL[s.kind] ?? s.kind;
  const detail = s.kind === "tool" ? s.summary ?? "" : s.text || s.summary || (s.kind === "stage" ? s.label : "");
  return (
    <li
      className={`chat-step ${s.kind}${s.isError ? " failed" : ""}`}
      data-kind={s.kind}
      style={{ marginLeft: `${Math.max(0, s.depth) * 1.2}em` }}
    >
      <span className="chat-step-title">{title}</span>
      {detail && <span className="chat-step-detail"> {detail}</span>}
      {s.ms ? <span className="chat-step-ms"> {s.ms} ms</span> : null}
      {s.permission && <span className="chat-step-permission"> ({s.permission})</span>}
    </li>
  );
}

// The tree under a reply: open while running, folded to its summary when done (the user may
// open it again).
export function ActivityTree({ flow, running, count }: { flow: Step[]; running: boolean; count?: number | null }) {
  const steps = flow.filter((s) => !isCard(s));
  const n = count ?? activityCount(steps);
  const summary = running ? "Working…" : n === 1 ? "1 activity" : `${n} activities`;
  return (
    <div className="chat-activity" data-running={running ? "true" : "false"}>
      {/* A finished reply with no activity of its own (one message row: the reply itself) has
          no tree to show. */}
      {steps.length > 0 && (running || n > 0) && (
        <details open={running} key={running ? "live" : "done"}>
          <summary className="chat-activity-summary">{summary}</summary>
          <ul className="chat-activity-steps">
            {steps.map((s, i) => (
              <StepRow s={s} key={i} />
            ))}
          </ul>
        </details>
      )}
      <ServiceCards flow={flow} />
    </div>
  );
}
