// The Usage card (on the Dashboard, and as a page of its own): tokens and estimated cost of
// every provider call, by the host's calendar. Three period tiles (this week, month and year
// against the same point of the previous one), a stacked column chart of the chosen period
// broken down by model, Agent or role, the list of what used it and, by Agent, the Agents that
// used nothing. Everything is asked of the usage service again whenever the view, the period,
// the breakdown or the scope changes, and when Agents or Turns change.

import { useEffect, useRef, useState } from "preact/hooks";
import type { settings, usage } from "../generated/api";
import { useCall, useEvent, type Page } from "../page";
import type { PageEvents } from "../runtime";
import { call } from "../runtime";
import { updateRequest } from "./settings";
import { useSelection } from "../selection";
import { useModelName } from "../model-names";

// The Profile every installation has; asked for until the window's selection is known.
const DEFAULT_PROFILE = "default";

const HELP =
  "Tokens and estimated cost of every AI tool call, by the Tarnwick host\u2019s calendar and timezone. " +
  "Halvor\u2019s usage is counted under the Default Profile.";

const GROUPS = [
  ["model", "Models"],
  ["agent", "Agents"],
  ["role", "Roles"],
] as const;

// Chart colours of the theme: ten for categories by rank, and fixed ones for the roles.
const CATEGORY_COLORS = [
  "#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#76b7b2",
  "#edc948", "#b07aa1", "#ff9da7", "#9c755f", "#bab0ac",
];
const ROLE_COLORS: Record<string, string> = {
  agent: "#4e79a7",
  capture: "#59a14f",
  expand: "#76b7b2",
  rerank: "#b07aa1",
  entity: "#f28e2b",
};

// Events of the Agents and chat services change what the ledger holds; a remote browser's
// event socket that connects again may have missed some.
const RELOAD_EVENTS = ["agents:list-changed", "chat:turn-completed", "chat:turn-activity", "host:events-connected"];

const MAX_COLUMN = 160;
const MIN_COLUMN = 3;

// 1.2M, 3.4k, 999; a whole number shows no decimal.
export function formatTokens(n: number): string {
  const scaled = (value: number, unit: string) => {
    const r = Math.round(value * 10) / 10;
    return (Number.isInteger(r) ? String(r) : r.toFixed(1)) + unit;
  };
  if (n >= 1_000_000) return scaled(n / 1_000_000, "M");
  if (n >= 1_000) return scaled(n / 1_000, "k");
  return String(n);
}

// $1.23, $0.004 below a cent, ~ when approximate.
export function formatCost(usd: number, approx: boolean): string {
  const text = "$" + (usd > 0 && usd < 0.01 ? usd.toFixed(3) : usd.toFixed(2));
  return approx ? "~" + text : text;
}

// The comparison line of a period tile and whether it shows an increase.
export function comparison(p: usage.UsagePeriod): { text: string; up: boolean } {
  if (p.previousTotal === 0) {
    if (p.total === 0) return { text: "No use yet", up: false };
    return { text: p.view === "week" ? "None " + p.previousLabel : "None in " + p.previousLabel, up: false };
  }
  const pct = Math.round(((p.total - p.previousTotal) / p.previousTotal) * 100);
  if (pct === 0) return { text: "Same as " + p.previousLabel, up: false };
  const sign = pct > 0 ? "+" : "\u2212";
  return { text: `${sign}${Math.abs(pct)}% on ${p.previousLabel}`, up: pct > 0 };
}

interface KeySum {
  key: string;
  total: number;
  costUsd: number;
  costApprox: boolean;
}

// Every key over all buckets, largest first, equal totals by key.
export function keySums(series: usage.UsageSeriesResponse | null): KeySum[] {
  const sums = new Map<string, KeySum>();
  for (const b of series?.buckets ?? []) {
    for (const s of b.segments ?? []) {
      const k = sums.get(s.key) ?? { key: s.key, total: 0, costUsd: 0, costApprox: false };
      k.total += s.total;
      k.costUsd += s.costUsd;
      k.costApprox = k.costApprox || s.costApprox;
      sums.set(s.key, k);
    }
  }
  return [...sums.values()].sort((a, b) => b.total - a.total || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
}

function validColor(c: string): boolean {
  return c !== "" && typeof CSS !== "undefined" && CSS.supports("color", c);
}

function segmentColor(seg: usage.UsageSegment, group: string, rank: Map<string, number>): string {
  if (validColor(seg.color)) return seg.color;
  if (group === "role" && ROLE_COLORS[seg.key]) return ROLE_COLORS[seg.key];
  return CATEGORY_COLORS[(rank.get(seg.key) ?? 0) % CATEGORY_COLORS.length];
}

// The figures of a bucket, or of one key within it.
function bucketFigures(b: usage.UsageBucket, key: string | null) {
  if (key === null) return { ...b, segments: b.segments ?? [] };
  const seg = (b.segments ?? []).find((s) => s.key === key);
  return {
    ...b,
    total: seg?.total ?? 0,
    in: seg?.in ?? 0,
    out: seg?.out ?? 0,
    cached: seg?.cached ?? 0,
    costUsd: seg?.costUsd ?? 0,
    costApprox: seg?.costApprox ?? false,
    segments: seg ? [seg] : [],
  };
}

const HOUR_MS = 3_600_000;
const DAY_MS = 24 * HOUR_MS;

// Where bucket i ends: where the next one starts; the last one by its length in days (one
// hour more, for a change of clocks within it).
function bucketEnd(series: usage.UsageSeriesResponse, i: number): number {
  const buckets = series.buckets ?? [];
  if (i + 1 < buckets.length) return buckets[i + 1].startMs;
  const last = buckets[i];
  let days = 31;  // December
  if (series.view === "week") days = 1;
  if (series.view === "month") {
    const [first, end] = last.label.split("\u2013").map(Number);
    days = end - first + 1;
  }
  return last.startMs + days * DAY_MS + HOUR_MS;
}

function Chart(props: {
  series: usage.UsageSeriesResponse | null;
  selected: string | null;
  rank: Map<string, number>;
  now: number;
  keyName: (key: string) => string;
}) {
  const { series, selected, rank, keyName } = props;
  const buckets = (series?.buckets ?? []).map((b) => bucketFigures(b, selected));
  const colWidth = 64;
  const top = 48;
  const width = Math.max(buckets.length, 1) * colWidth;
  const height = top + MAX_COLUMN + 22;
  const max = Math.max(0, ...buckets.map((b) => b.total));
  return (
    <svg
      id="usage-chart"
      className="usage-chart"
      viewBox={`0 0 ${width} ${height}`}
      width={width}
      height={height}
      role="img"
      aria-label={series ? `Usage ${series.title}` : "Usage"}
    >
      {buckets.map((b, i) => {
        const current = series!.offset === 0 && props.now >= b.startMs && props.now < bucketEnd(series!, i);
        const columnHeight = b.total > 0 && max > 0 ? Math.max(MIN_COLUMN, Math.round((b.total / max) * MAX_COLUMN)) : 0;
        const x = i * colWidth + 12;
        const barWidth = colWidth - 24;
        let y = top + MAX_COLUMN;
        return (
          <g className={current ? "usage-column current" : "usage-column"} data-label={b.label} data-total={b.total}>
            {b.segments.map((s) => {
              const h = b.total > 0 ? (s.total / b.total) * columnHeight : 0;
              y -= h;
              return (
                <rect className="usage-segment" data-key={s.key} x={x} y={y} width={barWidth} height={h}
                      fill={segmentColor(s, series!.groupBy, rank)}>
                  <title>
                    {`${keyName(s.key)} \u00b7 ${b.label}\n${formatTokens(s.total)} tokens \u00b7 ${formatCost(s.costUsd, s.costApprox)}\n` +
                      `in ${formatTokens(s.in)} \u00b7 out ${formatTokens(s.out)} \u00b7 cached ${formatTokens(s.cached)}`}
                  </title>
                </rect>
              );
            })}
            <text className="usage-figure" x={x + barWidth / 2} y={top + MAX_COLUMN - columnHeight - 30}>
              {formatTokens(b.total)}
            </text>
            <text className="usage-figure cached" x={x + barWidth / 2} y={top + MAX_COLUMN - columnHeight - 18}>
              {formatTokens(b.cached)} cached
            </text>
            <text className="usage-figure cost" x={x + barWidth / 2} y={top + MAX_COLUMN - columnHeight - 6}>
              {formatCost(b.costUsd, b.costApprox)}
            </text>
            <text className="usage-label" x={x + barWidth / 2} y={top + MAX_COLUMN + 16}>
              {b.label}
            </text>
          </g>
        );
      })}
    </svg>
  );
}

// `embedded`: a card of the Dashboard (a section heading) rather than a page of its own.
export function UsageCard({ embedded = false }: { embedded?: boolean }) {
  const [view, setView] = useState<string>("week");
  const [group, setGroup] = useState<string>("model");
  const [offset, setOffset] = useState(0);
  const [allProfiles, setAllProfiles] = useState(false);
  const [scopeKnown, setScopeKnown] = useState(false);
  const [series, setSeries] = useState<usage.UsageSeriesResponse | null>(null);
  const [periods, setPeriods] = useState<usage.UsagePeriod[] | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  const [scopeError, setScopeError] = useState("");
  const [seriesFailed, setSeriesFailed] = useState(false);
  const [periodsFailed, setPeriodsFailed] = useState(false);
  const profileId = useSelection().profileId || DEFAULT_PROFILE;
  const modelName = useModelName();
  const settingsView = useRef<settings.SettingsView | null>(null);

  useCall(
    () => call("settings.SettingsService", "GetSettings"),
    (v) => {
      settingsView.current = v;
      setAllProfiles(!!v.dashboard_usage_all_profiles);
      setScopeKnown(true);
    },
    () => setScopeKnown(true),
  );
  const reload = () => setTick((n) => n + 1);
  for (const name of RELOAD_EVENTS) useEvent(name as keyof PageEvents, reload);

  useEffect(() => {
    if (!scopeKnown) return;
    let live = true;
    call("usage.UsageService", "UsageSeries", {
      profileId,
      view,
      offset,
      groupBy: group,
      agentId: "",
      allProfiles,
    }).then(
      (s) => {
        if (!live) return;
        setSeries(s);
        setSeriesFailed(false);
      },
      () => {
        if (!live) return;
        setSeries(null);
        setSeriesFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, [scopeKnown, profileId, view, offset, group, allProfiles, tick]);

  useEffect(() => {
    if (!scopeKnown) return;
    let live = true;
    call("usage.UsageService", "UsagePeriods", { profileId, allProfiles }).then(
      (p) => {
        if (!live) return;
        setPeriods(p ?? []);
        setPeriodsFailed(false);
      },
      () => {
        if (!live) return;
        setPeriods(null);
        setPeriodsFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, [scopeKnown, profileId, allProfiles, tick]);

  const chooseScope = async (all: boolean) => {
    setAllProfiles(all);
    setScopeError("");
    try {
      const current = await call("settings.SettingsService", "GetSettings");
      const next = updateRequest(current);
      next.dashboard_usage_all_profiles = all;
      await call("settings.SettingsService", "UpdateSettings", next);
      settingsView.current = { ...current, dashboard_usage_all_profiles: all };
    } catch {
      setScopeError("The scope could not be saved.");
    }
  };

  const keys = keySums(series);
  // By model, a key is the model id the call reported; people know it by its catalog name.
  const keyName = (key: string) => (series?.groupBy === "model" ? modelName(key) : key);
  const rank = new Map(keys.map((k, i) => [k.key, i]));
  // By Agent, the Profile's Agents that used nothing in the period (a new Agent, or Halvor in a
  // Profile that does not count his usage) are named too.
  const unused =
    series?.groupBy === "agent" ? (series.agents ?? []).filter((a) => !rank.has(a.label)) : [];
  const chosen = selected !== null && rank.has(selected) ? selected : null;
  const totals = (() => {
    if (!series) return { in: 0, out: 0, cached: 0 };
    if (chosen === null) return { in: series.in, out: series.out, cached: series.cached };
    const sum = { in: 0, out: 0, cached: 0 };
    for (const b of series.buckets ?? []) {
      const f = bucketFigures(b, chosen);
      sum.in += f.in;
      sum.out += f.out;
      sum.cached += f.cached;
    }
    return sum;
  })();

  return (
    <div className={embedded ? "usage embedded" : "usage"} id="usage">
      <header className="usage-head">
        {embedded ? <h2 id="usage-heading">Usage</h2> : <h1 id="usage-heading">Usage</h1>}
        <label className="usage-scope">
          <span className="sr-only">Usage scope</span>
          <select
            id="usage-scope"
            aria-label="Usage scope"
            value={allProfiles ? "all" : "profile"}
            onChange={(e) => chooseScope((e.currentTarget as HTMLSelectElement).value === "all")}
          >
            <option value="profile">This Profile</option>
            <option value="all">All Profiles</option>
          </select>
        </label>
        <details className="help" id="usage-help">
          <summary aria-label="What does Usage count?" title="What does Usage count?">
            ?
          </summary>
          <p>{HELP}</p>
        </details>
      </header>
      <p className="form-error" id="usage-scope-error" role="alert">
        {scopeError}
      </p>
      {(seriesFailed || periodsFailed) && (
        <p className="form-error" id="usage-error" role="alert">
          Usage could not be loaded. It is asked for again when Agents or Turns change.
        </p>
      )}

      {periods && (
        <div className="usage-tiles" id="usage-periods" role="radiogroup" aria-label="Period">
          {periods.map((p) => {
            const c = comparison(p);
            return (
              <button
                type="button"
                role="radio"
                aria-checked={p.view === view}
                id={`usage-tile-${p.view}`}
                className={p.view === view ? "usage-tile chosen" : "usage-tile"}
                title={"Compared with the same point in " + p.previousLabel}
                onClick={() => {
                  setView(p.view);
                  setOffset(0);
                }}
              >
                <span className="usage-tile-label">{p.label}</span>
                <span className="usage-tile-total">{formatTokens(p.total)}</span>
                <span className="usage-tile-cost">{formatCost(p.costUsd, p.costApprox)}</span>
                <span className={c.up ? "usage-tile-compare up" : "usage-tile-compare"}>{c.text}</span>
              </button>
            );
          })}
        </div>
      )}

      <div className="usage-nav">
        <button type="button" id="usage-prev" aria-label="Previous usage period" onClick={() => setOffset(offset - 1)}>
          ‹
        </button>
        <span id="usage-title">{series?.title ?? ""}</span>
        <button
          type="button"
          id="usage-next"
          aria-label="Next usage period"
          disabled={offset >= 0}
          onClick={() => setOffset(Math.min(0, offset + 1))}
        >
          ›
        </button>
        <span className="usage-totals" id="usage-totals">
          <span id="usage-in">{formatTokens(totals.in)} in</span>
          <span id="usage-out">{formatTokens(totals.out)} out</span>
          <span id="usage-cached">{formatTokens(totals.cached)} cached</span>
        </span>
      </div>

      <Chart series={series} selected={chosen} rank={rank} now={Date.now()} keyName={keyName} />

      <div className="usage-breakdown">
        <h2>What used it</h2>
        <label>
          Break down by{" "}
          <select
            id="usage-group"
            value={group}
            onChange={(e) => {
              setGroup((e.currentTarget as HTMLSelectElement).value);
              setSelected(null);
            }}
          >
            {GROUPS.map(([value, label]) => (
              <option value={value}>{label}</option>
            ))}
          </select>
        </label>
        {keys.length === 0 ? (
          <p className="hint" id="usage-empty">
            No usage in this period.
          </p>
        ) : (
          <ul className="usage-keys" id="usage-keys">
            {keys.map((k) => {
              const seg = { key: k.key, color: colorOfKey(series, k.key) } as usage.UsageSegment;
              return (
                <li>
                  <button
                    type="button"
                    className={k.key === chosen ? "usage-key chosen" : "usage-key"}
                    data-key={k.key}
                    aria-pressed={k.key === chosen}
                    onClick={() => setSelected(k.key === chosen ? null : k.key)}
                  >
                    <span className="swatch" style={{ background: segmentColor(seg, series?.groupBy ?? group, rank) }} />
                    <span className="usage-key-name" title={keyName(k.key) !== k.key ? k.key : undefined}>
                      {keyName(k.key)}
                    </span>
                    <span className="usage-key-total">{formatTokens(k.total)}</span>
                    <span className="usage-key-cost">{formatCost(k.costUsd, k.costApprox)}</span>
                  </button>
                </li>
              );
            })}
          </ul>
        )}
        {unused.length > 0 ? (
          <p className="hint usage-unused" id="usage-unused">
            Agents without usage:{" "}
            {unused.map((a, i) => (
              <>
                {i > 0 ? ", " : ""}
                <span className="usage-unused-agent" data-agent={a.id}>
                  {a.label}
                </span>
              </>
            ))}
          </p>
        ) : null}
      </div>
    </div>
  );
}

function UsagePage() {
  return (
    <section className="usage-page">
      <UsageCard />
    </section>
  );
}

// The colour a key's segments carry, when any does.
function colorOfKey(series: usage.UsageSeriesResponse | null, key: string): string {
  for (const b of series?.buckets ?? []) {
    for (const s of b.segments ?? []) if (s.key === key && s.color) return s.color;
  }
  return "";
}

export const usagePage: Page = { id: "usage", title: "Usage", component: UsagePage };
