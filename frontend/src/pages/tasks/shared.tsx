// What the Tasks page's parts share: the service they call, the words for a run's status and a
// schedule, times and durations as people read them, and the Agent's avatar and a run's badge.

import type { tasks } from "../../generated/api";
import { plural } from "../../components/forms";
import { formErrors } from "../../runtime";

export const SERVICE = "tasks.TasksService";
export const PAGE_SIZE = 50;
export const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
export const STATUSES = ["queued", "running", "succeeded", "failed", "canceled", "skipped"];
export const STATUS_WORDS: Record<string, string> = {
  queued: "Waiting",
  running: "Running",
  succeeded: "Done",
  failed: "Failed",
  canceled: "Canceled",
  skipped: "Skipped",
};

export function readable(err: unknown): string {
  return formErrors(err)
    .map((e) => e.message)
    .join(" ");
}

export function when(ms: number): string {
  return ms ? new Date(ms).toLocaleString() : "";
}

// When a start due at `ms` begins: the Scheduler looks at the schedules once a minute, just
// after the wall clock's whole minute, so an interval counted from a save at 7:28:17 starts at
// 7:30:00, not at its due 7:29:17. That is the time worth showing.
export function startsAt(ms: number): number {
  return ms ? Math.ceil(ms / 60_000) * 60_000 : 0;
}

export function duration(ms: number): string {
  if (!ms) return "";
  const s = Math.round(ms / 1000);
  return s < 60 ? `${s} s` : `${Math.floor(s / 60)} min ${s % 60} s`;
}

export function scheduleWords(s: tasks.TaskSchedule | null, enabled: boolean): string {
  if (!s || !enabled) return "On demand";
  if (s.kind === "interval") return `Every ${plural(s.interval.every, s.interval.unit.replace(/s$/, ""), s.interval.unit)}`;
  if (s.kind === "weekly") {
    const days = (s.weekly.weekdays ?? []).map((d) => WEEKDAYS[d]).join(", ");
    return `${s.weekly.every > 1 ? `Every ${s.weekly.every} weeks` : "Weekly"} on ${days} at ${s.weekly.time}`;
  }
  return `${s.monthly.every > 1 ? `Every ${s.monthly.every} months` : "Monthly"} on day ${s.monthly.dayOfMonth} at ${s.monthly.time}`;
}

export function Avatar(props: { agent?: tasks.TaskAgentOption; name: string }) {
  const a = props.agent;
  if (a?.avatar) return <img className="tasks-avatar" src={a.avatar} alt="" />;
  return (
    <span className="tasks-avatar" style={{ background: a?.color || undefined }} aria-hidden="true">
      {a?.emoji || props.name.slice(0, 1).toUpperCase()}
    </span>
  );
}

export function StatusBadge(props: { status: string }) {
  return (
    <span className={`tasks-status tasks-status-${props.status}`} data-status={props.status}>
      {(props.status === "running" || props.status === "queued") && <span className="tasks-progress" aria-hidden="true" />}
      {STATUS_WORDS[props.status] ?? props.status}
    </span>
  );
}
