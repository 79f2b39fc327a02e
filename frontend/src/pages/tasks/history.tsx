// The run history: filters by Task, Agent, status, start, Group, unread, days and text, in pages
// of 50, with at most one query in flight and one waiting.

import { useEffect, useRef, useState } from "preact/hooks";
import type { tasks } from "../../generated/api";
import { call, errorText } from "../../runtime";
import { latestOnly } from "../skills";
import { PAGE_SIZE, SERVICE, STATUSES, STATUS_WORDS, StatusBadge, when } from "./shared";

interface RunFilters {
  taskId: string;
  agentId: string;
  status: string;
  origin: string;
  group: string; // "*": any
  unread: boolean;
  search: string;
  when: string; // "": any time, "today", "week" (the last 7 days, today included), "custom"
  from: string; // the custom range's first and last day, "YYYY-MM-DD"; empty: open
  to: string;
}
const NO_FILTERS: RunFilters = { taskId: "", agentId: "", status: "", origin: "", group: "*", unread: false, search: "", when: "", from: "", to: "" };

// Local midnight of a "YYYY-MM-DD" day, `shift` days later.
function midnight(day: string, shift = 0): number | undefined {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + shift).getTime() : undefined;
}

// The filters' days as the run index takes them: made at or after fromMs, before beforeMs.
function runTimeRange(f: Pick<RunFilters, "when" | "from" | "to">, now = new Date()): { fromMs?: number; beforeMs?: number } {
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const day = (shift: number) => new Date(today.getFullYear(), today.getMonth(), today.getDate() + shift).getTime();
  if (f.when === "today") return { fromMs: day(0), beforeMs: day(1) };
  if (f.when === "week") return { fromMs: day(-6), beforeMs: day(1) };
  if (f.when !== "custom") return {};
  const out: { fromMs?: number; beforeMs?: number } = {};
  const from = midnight(f.from);
  const before = midnight(f.to, 1);
  if (from !== undefined) out.fromMs = from;
  if (before !== undefined) out.beforeMs = before;
  return out;
}

export function RunHistory(props: { profileId: string; page: tasks.ListTasksResponse; version: number; onOpen: (r: tasks.TaskRunView) => void }) {
  const [filters, setFilters] = useState<RunFilters>(NO_FILTERS);
  const [offset, setOffset] = useState(0);
  const [runs, setRuns] = useState<tasks.ListTaskRunsResponse | null>(null);
  const [error, setError] = useState("");
  const kick = useRef<(() => void) | undefined>(undefined);
  const query = useRef({ filters, offset });
  query.current = { filters, offset };
  if (!kick.current) {
    kick.current = latestOnly(
      () => {
        const { filters: f, offset: o } = query.current;
        return call(SERVICE, "ListTaskRuns", {
          profileId: props.profileId,
          taskId: f.taskId,
          agentId: f.agentId,
          status: f.status,
          origin: f.origin,
          ...(f.group === "*" ? {} : { group: f.group }),
          search: f.search,
          unread: f.unread,
          ...runTimeRange(f),
          offset: o,
          limit: PAGE_SIZE,
        });
      },
      (r) => {
        setRuns(r);
        setError("");
      },
      (e) => setError(errorText(e)),
    );
  }
  useEffect(() => kick.current?.(), [props.profileId, props.version, offset, JSON.stringify(filters)]);
  const set = (change: Partial<RunFilters>) => {
    setOffset(0);
    setFilters((now) => ({ ...now, ...change }));
  };
  const total = runs?.total ?? 0;
  return (
    <section className="tasks-history" id="task-runs">
      <h2>Runs</h2>
      <div className="tasks-filters">
        <select id="task-runs-task" aria-label="Task" value={filters.taskId} onChange={(e) => set({ taskId: e.currentTarget.value })}>
          <option value="">Every Task</option>
          {props.page.tasks.map((t) => (
            <option value={t.id}>{t.name}</option>
          ))}
        </select>
        <select id="task-runs-agent" aria-label="Agent" value={filters.agentId} onChange={(e) => set({ agentId: e.currentTarget.value })}>
          <option value="">Every Agent</option>
          {props.page.agents.map((a) => (
            <option value={a.id}>{a.name}</option>
          ))}
        </select>
        <select id="task-runs-status" aria-label="Status" value={filters.status} onChange={(e) => set({ status: e.currentTarget.value })}>
          <option value="">Any status</option>
          {STATUSES.map((s) => (
            <option value={s}>{STATUS_WORDS[s]}</option>
          ))}
        </select>
        <select id="task-runs-origin" aria-label="How it started" value={filters.origin} onChange={(e) => set({ origin: e.currentTarget.value })}>
          <option value="">Any start</option>
          <option value="on-demand">By hand</option>
          <option value="scheduled">On schedule</option>
        </select>
        <select id="task-runs-group" aria-label="Group" value={filters.group} onChange={(e) => set({ group: e.currentTarget.value })}>
          <option value="*">Every Group</option>
          <option value="">Ungrouped</option>
          {props.page.groups.map((g) => (
            <option value={g.id}>{g.name}</option>
          ))}
        </select>
        <label className="tasks-check">
          <input type="checkbox" id="task-runs-unread" checked={filters.unread} onChange={() => set({ unread: !filters.unread })} />
          Unread
        </label>
        <select id="task-runs-when" aria-label="When" value={filters.when} onChange={(e) => set({ when: e.currentTarget.value })}>
          <option value="">Any time</option>
          <option value="today">Today</option>
          <option value="week">Last 7 days</option>
          <option value="custom">Between days…</option>
        </select>
        {filters.when === "custom" && (
          <span className="tasks-range">
            <input type="date" id="task-runs-from" aria-label="From" value={filters.from} max={filters.to || undefined} onChange={(e) => set({ from: e.currentTarget.value })} />
            <span>to</span>
            <input type="date" id="task-runs-to" aria-label="To" value={filters.to} min={filters.from || undefined} onChange={(e) => set({ to: e.currentTarget.value })} />
          </span>
        )}
        <input id="task-runs-search" type="search" placeholder="Search runs" value={filters.search} onInput={(e) => set({ search: e.currentTarget.value })} />
      </div>
      {filters.when === "custom" && filters.from && filters.to && filters.from > filters.to && (
        <p className="form-error" id="task-runs-range-error" role="alert">
          The range ends before it starts.
        </p>
      )}
      <p className="form-error" role="alert">
        {error}
      </p>
      <ul className="tasks-runs" id="task-runs-list">
        {runs?.runs.map((r) => (
          <li className={r.unread ? "tasks-run-row unread" : "tasks-run-row"} data-id={r.id} data-status={r.status}>
            <button type="button" className="link" onClick={() => props.onOpen(r)}>
              <StatusBadge status={r.status} />
              <strong>{r.taskName || r.taskId}</strong>
              <small>
                {r.agentName || r.agentId} · {when(r.createdAt)}
              </small>
            </button>
          </li>
        ))}
      </ul>
      {runs && runs.runs.length === 0 && <p className="tasks-empty">{JSON.stringify(filters) === JSON.stringify(NO_FILTERS) ? "No runs yet." : "No runs match."}</p>}
      {total > PAGE_SIZE && (
        <div className="tasks-pager">
          <button type="button" id="task-runs-newer" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - PAGE_SIZE))}>
            Newer
          </button>
          <span>
            {offset + 1}–{Math.min(total, offset + PAGE_SIZE)} of {total.toLocaleString()}
          </span>
          <button type="button" id="task-runs-older" disabled={offset + PAGE_SIZE >= total} onClick={() => setOffset(offset + PAGE_SIZE)}>
            Older
          </button>
        </div>
      )}
    </section>
  );
}
