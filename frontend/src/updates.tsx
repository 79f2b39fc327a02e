// The application update status, wherever the user is: a banner while a release is offered,
// downloading or ready to install, and the update dialog with the phase, the download's
// progress, the version offered and its release notes, the release channel and the actions
// the update service offers. A manual check (the menu's "Check for Updates...", the Updates
// button, a channel change) opens the dialog with its result, in the window or browser that
// asked for it only.

import DOMPurify from "dompurify";
import { marked } from "marked";
import { useRef, useState } from "preact/hooks";
import type { appupdates } from "./generated/api";
import { useCall, useEvent } from "./page";
import { call, errorText, isNativeWindow } from "./runtime";
import { useEscape } from "./keys";

// Release notes come from the update feed: Markdown rendered here, then sanitised, so no
// script, handler or frame from the feed ever runs in the page.
export function renderReleaseNotes(markdown: string): string {
  const html = marked.parse(markdown, { async: false, gfm: true }) as string;
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select"],
  });
}

const SERVICE = "appupdates.ApplicationUpdateService";
const CHANNEL_LABELS: Record<string, string> = { stable: "Stable", beta: "Beta", alpha: "Alpha" };

export function Updates() {
  const [status, setStatus] = useState<appupdates.Status | null>(null);
  // The dialog on screen: the status's own, or a check's (its failure has no status of its own).
  const [shown, setShown] = useState<appupdates.Dialog | null>(null);
  const [fromCheck, setFromCheck] = useState(false);
  const [dismissed, setDismissed] = useState("");
  const [error, setError] = useState("");

  const follow = (s: appupdates.Status) => {
    setStatus(s);
    if (s.dialog.open) {
      setShown(s.dialog);
      setFromCheck(false);
    } else if (shown && !fromCheck) {
      setShown(s.dialog.kind ? s.dialog : null);
    }
  };
  useCall(() => call(SERVICE, "GetStatus"), follow);
  useEvent("appupdates:changed", follow);
  // Checks this page asked for that have not answered yet: every browser hears every check's
  // result, and only the one that asked (or the window, for its menu) opens the dialog.
  const asked = useRef(0);
  // Failed checks of this page whose result event has not come yet.
  const failedAwaitingEvent = useRef(0);
  const showCheck = (r: appupdates.CheckResult) => {
    setStatus(r.status);
    if (r.dialog.open) {
      setShown(r.dialog);
      setFromCheck(r.outcome === "failed");
      setError("");
    }
  };
  useEvent("appupdates:check-result", (r) => {
    if (asked.current > 0 || (r.fromMenu && isNativeWindow())) showCheck(r);
    else setStatus(r.status);
    if (r.revealNotice) setDismissed("");
    if (r.outcome === "failed" && failedAwaitingEvent.current > 0) {
      failedAwaitingEvent.current--;
      asked.current--;
    }
  });

  const run = (p: Promise<unknown>) =>
    p.then(
      () => setError(""),
      (err) => setError(errorText(err)),
    );
  // A failed check is told by its dialog (the event), whose details hold the error. The event
  // goes out before the call's answer but on the event socket, so it may come after the answer:
  // a failed check still counts as this page's until its event has come, or a while has passed.
  const check = (p: Promise<unknown>) => {
    asked.current++;
    p.then(
      (r) => {
        if (r && typeof r === "object" && "dialog" in r) showCheck(r as appupdates.CheckResult);
        asked.current--;
      },
      () => {
        failedAwaitingEvent.current++;
        setTimeout(() => {
          if (failedAwaitingEvent.current === 0) return;
          failedAwaitingEvent.current--;
          asked.current--;
        }, 10_000);
      },
    );
  };
  const act = (kind: string) => {
    if (kind === "close") {
      setShown(null);
      return;
    }
    setFromCheck(false);
    if (kind === "check") check(call(SERVICE, "CheckForUpdates"));
    if (kind === "download") run(call(SERVICE, "DownloadUpdate"));
    if (kind === "restart") run(call(SERVICE, "RestartToUpdate"));
  };
  // The Updates button: the release on offer if there is one, else a check.
  const open = () => {
    if (status?.dialog.kind === "update") {
      setShown(status.dialog);
      setFromCheck(false);
    } else {
      act("check");
    }
  };

  const notice = status?.notice;
  return (
    <>
      <button type="button" id="updates-open" className="updates-open" onClick={open}>
        Updates
      </button>
      {notice && notice.title !== dismissed && !shown && (
        <div className="updates-banner" id="updates-banner" role="status">
          <div>
            <strong id="updates-banner-title">{notice.title}</strong>
            <span className="hint" id="updates-banner-message">
              {notice.message}
            </span>
          </div>
          <button type="button" id="updates-view" onClick={open}>
            View
          </button>
          <button type="button" id="updates-dismiss" onClick={() => setDismissed(notice.title)}>
            Later
          </button>
        </div>
      )}
      {shown && status && <UpdateDialog status={status} dialog={shown} error={error} onAction={act} onChannel={(c) => check(run(call(SERVICE, "SetChannel", { channel: c })))} />}
    </>
  );
}

function UpdateDialog(props: {
  status: appupdates.Status;
  dialog: appupdates.Dialog;
  error: string;
  onAction: (kind: string) => void;
  onChannel: (channel: string) => void;
}) {
  const { status, dialog } = props;
  useEscape(() => props.onAction("close"));
  const feedback = dialog.feedback;
  const notes = dialog.kind === "update" ? status.releaseNotes ?? "" : "";
  const button = (a: appupdates.Action | null | undefined, id: string, primary: boolean) =>
    a && (
      <button
        type="button"
        id={id}
        className={primary ? "primary" : ""}
        disabled={!a.enabled}
        title={a.disabledReason ?? ""}
        onClick={() => props.onAction(a.kind)}
      >
        {a.label}
      </button>
    );
  return (
    <div className="updates-overlay">
      <div className="updates-dialog" id="updates-dialog" role="dialog" aria-modal="true" data-kind={dialog.kind}>
        <h2 id="updates-dialog-title">{dialog.title}</h2>
        <p id="updates-dialog-description">{dialog.description}</p>
        {dialog.kind === "update" && (
          <p className="hint" id="updates-version">
            {status.releaseName ? `${status.releaseName} · ` : ""}
            {status.currentVersion} → {status.latestVersion}
          </p>
        )}
        {notes && (
          <div
            className="updates-notes"
            id="updates-notes"
            // Links in the notes never navigate the window away from the application.
            onClick={(e) => {
              if ((e.target as HTMLElement).closest("a")) e.preventDefault();
            }}
            dangerouslySetInnerHTML={{ __html: renderReleaseNotes(notes) }}
          />
        )}
        {feedback && (
          <div className={`updates-feedback ${feedback.kind}`} id="updates-feedback" data-kind={feedback.kind}>
            <span id="updates-feedback-message">{feedback.message}</span>
            {feedback.kind === "working" &&
              (feedback.progressKnown ? (
                <progress id="updates-progress" max={100} value={feedback.progress ?? 0} />
              ) : (
                <progress id="updates-progress" />
              ))}
          </div>
        )}
        {dialog.detail && (
          <details className="updates-detail" id="updates-detail">
            <summary>Details</summary>
            <pre>{dialog.detail}</pre>
          </details>
        )}
        {props.error && (
          <details className="form-error updates-detail" id="updates-error">
            <summary>That did not work. Details</summary>
            <pre>{props.error}</pre>
          </details>
        )}
        <div className="actions">
          <label className="hint" for="updates-channel">
            Channel
          </label>
          <select
            id="updates-channel"
            value={status.channel}
            disabled={!status.canChangeChannel}
            onChange={(e) => props.onChannel((e.target as HTMLSelectElement).value)}
          >
            {status.availableChannels.map((c) => (
              <option value={c}>{CHANNEL_LABELS[c] ?? c}</option>
            ))}
          </select>
          <span className="spacer" />
          {button(dialog.secondaryAction, "updates-secondary", false)}
          {button(dialog.primaryAction, "updates-primary", true)}
        </div>
      </div>
    </div>
  );
}
