// A Task's schedule in the form: every few minutes, hours or days, on days of the week or on a
// day of the month, typed times, catch-up on missed runs, and the next start as the Scheduler
// will make it, asked of the service on every change.

import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { tasks } from "../../generated/api";
import { call } from "../../runtime";
import { readable, SERVICE, startsAt, WEEKDAYS, when } from "./shared";

// A time of day typed digit by digit: while the hours are typed the field's value is empty or
// half made, and writing that back (a controlled field) resets it and sends the next digits to
// the hours ("0748" became 23:00). The field keeps its own text; a whole time is reported as it
// is typed, and whatever is there when it is left; a new value from outside replaces it.
function TimeInput(props: { id: string; value: string; onChange: (value: string) => void }) {
  const el = useRef<HTMLInputElement>(null);
  const reported = useRef(props.value);
  useLayoutEffect(() => {
    if (el.current && props.value !== reported.current) {
      el.current.value = props.value;
      reported.current = props.value;
    }
  }, [props.value]);
  const report = (v: string) => {
    if (v === reported.current) return;
    reported.current = v;
    props.onChange(v);
  };
  return (
    <input
      id={props.id}
      ref={el}
      type="time"
      defaultValue={props.value}
      onInput={(e) => {
        const v = e.currentTarget.value;
        if (/^\d\d:\d\d/.test(v)) report(v);
      }}
      onBlur={(e) => report(e.currentTarget.value)}
    />
  );
}

export const NEW_SCHEDULE: tasks.TaskSchedule = {
  kind: "weekly",
  interval: { every: 1, unit: "hours" },
  weekly: { every: 1, weekdays: [1], time: "09:00" },
  monthly: { every: 1, dayOfMonth: 1, time: "09:00" },
  catchUp: true,
  anchorAt: 0,
  nextRunAt: 0,
  lastCheckedAt: 0,
  lastDispatchedAt: 0,
};

// A new schedule of days, weeks or months runs once after a sleep that covered its time; one
// every few minutes or hours would only repeat what its next start does.
function catchUpByDefault(s: tasks.TaskSchedule): boolean {
  return s.kind !== "interval" || s.interval.unit === "days";
}

export function ScheduleEditor(props: {
  profileId: string;
  taskId: string;
  isNew: boolean;
  value: tasks.TaskSchedule;
  onChange: (s: tasks.TaskSchedule) => void;
  error?: string;
}) {
  const s = props.value;
  const [preview, setPreview] = useState("");
  const [problem, setProblem] = useState("");
  useEffect(() => {
    let live = true;
    call(SERVICE, "PreviewSchedule", { profileId: props.profileId, taskId: props.taskId, schedule: s }).then(
      (p) => {
        if (!live) return;
        setProblem("");
        setPreview(p.nextRunAt ? `Next run ${when(startsAt(p.nextRunAt))} (${p.timezone})` : "");
      },
      (e) => {
        if (!live) return;
        setPreview("");
        setProblem(readable(e));
      },
    );
    return () => void (live = false);
  }, [props.profileId, props.taskId, JSON.stringify(s)]);
  // A new schedule's catch-up follows its kind until the user sets the switch.
  const [catchUpChosen, setCatchUpChosen] = useState(!props.isNew);
  const set = (change: Partial<tasks.TaskSchedule>) => {
    const next = { ...s, ...change };
    props.onChange(catchUpChosen ? next : { ...next, catchUp: catchUpByDefault(next) });
  };
  const num = (v: string) => Math.max(0, Math.floor(Number(v) || 0));
  return (
    <div className="tasks-schedule" id="task-form-schedule-editor">
      <div className="tasks-row">
        <select id="task-form-schedule-kind" value={s.kind} onChange={(e) => set({ kind: e.currentTarget.value })}>
          <option value="interval">Every few minutes, hours or days</option>
          <option value="weekly">On days of the week</option>
          <option value="monthly">On a day of the month</option>
        </select>
      </div>
      {s.kind === "interval" && (
        <div className="tasks-row">
          <label>
            Every
            <input
              id="task-form-interval-every"
              type="number"
              min="1"
              value={s.interval.every}
              onInput={(e) => set({ interval: { ...s.interval, every: num(e.currentTarget.value) } })}
            />
          </label>
          <select id="task-form-interval-unit" value={s.interval.unit} onChange={(e) => set({ interval: { ...s.interval, unit: e.currentTarget.value } })}>
            <option value="minutes">minutes</option>
            <option value="hours">hours</option>
            <option value="days">days</option>
          </select>
        </div>
      )}
      {s.kind === "weekly" && (
        <>
          <div className="tasks-row tasks-weekdays" role="group" aria-label="Days of the week">
            {WEEKDAYS.map((d, i) => {
              const days = s.weekly.weekdays ?? [];
              return (
                <label className="tasks-day">
                  <input
                    type="checkbox"
                    id={`task-form-weekday-${i}`}
                    checked={days.includes(i)}
                    onChange={() =>
                      set({
                        weekly: {
                          ...s.weekly,
                          weekdays: days.includes(i) ? days.filter((x) => x !== i) : [...days, i].sort((a, b) => a - b),
                        },
                      })
                    }
                  />
                  {d}
                </label>
              );
            })}
          </div>
          <div className="tasks-row">
            <label>
              Every
              <input
                id="task-form-weekly-every"
                type="number"
                min="1"
                value={s.weekly.every}
                onInput={(e) => set({ weekly: { ...s.weekly, every: num(e.currentTarget.value) } })}
              />
              week(s) at
            </label>
            <TimeInput id="task-form-weekly-time" value={s.weekly.time} onChange={(time) => set({ weekly: { ...s.weekly, time } })} />
          </div>
        </>
      )}
      {s.kind === "monthly" && (
        <div className="tasks-row">
          <label>
            Day
            <input
              id="task-form-monthly-day"
              type="number"
              min="1"
              max="31"
              value={s.monthly.dayOfMonth}
              onInput={(e) => set({ monthly: { ...s.monthly, dayOfMonth: num(e.currentTarget.value) } })}
            />
          </label>
          <label>
            every
            <input
              id="task-form-monthly-every"
              type="number"
              min="1"
              value={s.monthly.every}
              onInput={(e) => set({ monthly: { ...s.monthly, every: num(e.currentTarget.value) } })}
            />
            month(s) at
          </label>
          <TimeInput id="task-form-monthly-time" value={s.monthly.time} onChange={(time) => set({ monthly: { ...s.monthly, time } })} />
        </div>
      )}
      <label className="tasks-check">
        <input
          type="checkbox"
          id="task-form-catch-up"
          checked={s.catchUp}
          onChange={() => {
            setCatchUpChosen(true);
            props.onChange({ ...s, catchUp: !s.catchUp });
          }}
        />
        Catch up once on missed runs
      </label>
      <p className="hint" id="task-form-catch-up-hint">
        If Tarnwick is closed or asleep at the time, run once when it is back
      </p>
      <p className="tasks-preview" id="task-form-preview">
        {preview}
      </p>
      {(problem || props.error) && (
        <p className="form-error" id="task-form-schedule-problem" role="alert">
          {props.error || problem}
        </p>
      )}
    </div>
  );
}
