// One run on its own: its Task, Agent, start and length, missed starts it caught up, its error or
// reply, the files it made (its own folder named by the Task and the start, "Open folder" in the
// window) with their paths behind a disclosure, its usage and the prompt it was given.

import { useState } from "preact/hooks";
import type { tasks } from "../../generated/api";
import { plural } from "../../components/forms";
import { Markdown } from "../../components/markdown";
import { call, errorText, isNativeWindow } from "../../runtime";
import { duration, SERVICE, StatusBadge, when } from "./shared";

// A run's file or folder as people name it: the run's own folder by its Task and the time the
// run started (on disk it is named by ids), anything else by its name.
function outputLinkName(r: tasks.TaskRunView, l: tasks.TaskOutputLink): string {
  const base = l.path.replace(/\/+$/, "").split("/").pop() || l.path;
  if (l.tracked && l.kind === "folder") {
    const at = new Date(r.startedAt || r.createdAt).toLocaleString([], { dateStyle: "medium", timeStyle: "short" });
    return `Folder of the run of “${r.taskName || r.taskId}” on ${at}`;
  }
  return l.kind === "folder" ? `Folder ${base}` : base;
}

export function RunView(props: { profileId: string; run: tasks.TaskRunView; onBack: () => void; onCancel: () => void }) {
  const r = props.run;
  const [message, setMessage] = useState("");
  const folder = r.outputLinks.find((l) => l.tracked && l.kind === "folder");
  const open = async () => {
    try {
      await call(SERVICE, "OpenTaskRunOutput", { profileId: props.profileId, taskId: r.taskId, runId: r.id });
    } catch (e) {
      setMessage(errorText(e));
    }
  };
  const starts = r.scheduledStarts;
  const u = r.usage;
  return (
    <article className="tasks-run" id="task-run-view" data-id={r.id}>
      <div className="page-head">
        <h2>
          {r.taskName || r.taskId} <StatusBadge status={r.status} />
        </h2>
        <button type="button" id="task-run-back" onClick={props.onBack}>
          Back
        </button>
      </div>
      <p className="tasks-meta">
        {r.agentName || r.agentId} · {r.origin.kind === "scheduled" ? "On schedule" : "Started by hand"} · {when(r.startedAt || r.createdAt)}
        {r.durationMs ? ` · took ${duration(r.durationMs)}` : ""}
      </p>
      {starts.count > 1 && (
        <p className="tasks-caught-up" id="task-run-missed">
          {plural(starts.count, "missed start", "missed starts")}, caught up
        </p>
      )}
      {r.skipReason && <p className="tasks-reason">{r.skipReason}</p>}
      {r.error && (
        <p className="form-error" id="task-run-error">
          {r.error}
        </p>
      )}
      {(r.status === "queued" || r.status === "running") && (
        <button type="button" id="task-run-cancel" onClick={props.onCancel}>
          Cancel run
        </button>
      )}
      {r.finalResponse && (
        <section>
          <h3>Reply</h3>
          <div id="task-run-reply">
            <Markdown className="tasks-reply" text={r.finalResponse} files={null} />
          </div>
        </section>
      )}
      {r.outputLinks.length > 0 && (
        <section>
          <h3>Files</h3>
          <ul className="tasks-links" id="task-run-links">
            {r.outputLinks.map((l) => (
              <li className="tasks-link" data-kind={l.kind} title={l.path}>
                {outputLinkName(r, l)}
                {l === folder && isNativeWindow() && (
                  <button type="button" id="task-run-open-folder" onClick={() => void open()}>
                    Open folder
                  </button>
                )}
              </li>
            ))}
          </ul>
          <details className="tasks-link-paths" id="task-run-link-paths">
            <summary>Where they are</summary>
            <ul>
              {r.outputLinks.map((l) => (
                <li>
                  <code>{l.path}</code>
                </li>
              ))}
            </ul>
          </details>
          <p className="form-error" id="task-run-open-error" role="alert">
            {message}
          </p>
        </section>
      )}
      {(u.inputTokens > 0 || u.outputTokens > 0 || u.costUsd > 0) && (
        <p className="tasks-usage" id="task-run-usage">
          {u.inputTokens.toLocaleString()} tokens in, {u.outputTokens.toLocaleString()} out
          {u.costUsd > 0 ? ` · $${u.costUsd.toFixed(u.costUsd < 0.01 ? 4 : 2)}` : ""}
        </p>
      )}
      <details>
        <summary>Prompt</summary>
        <pre className="tasks-prompt" id="task-run-prompt">
          {r.renderedPrompt}
        </pre>
      </details>
    </article>
  );
}
