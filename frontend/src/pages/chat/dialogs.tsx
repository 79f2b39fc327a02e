// The Agent's requests that wait for the user while a Turn runs: a permission request (what
// the CLI wants to do, its diff, and Allow once / Always allow / Deny with a message) and a
// set of questions (offered answers, several when the question takes several, free text when
// it takes other answers, a secret one as a password field). Both come from the stream
// state; the oldest of each kind is shown, and answering it lets the next one through.
// A refused answer keeps the dialog open with the reason under it.

import { useRef, useState } from "preact/hooks";
import type { conversation } from "../../generated/api";
import { call, errorText } from "../../runtime";

type Target = { profileId: string; agentId: string; stream: string };

function kindTitle(r: conversation.PermissionRequestView): string {
  switch (r.kind) {
    case "command":
      return "The Agent wants to run a command";
    case "network":
      return "The Agent wants to reach the network";
    case "edit":
      return "The Agent wants to change a file";
    default:
      return r.tool ? `The Agent wants to use “${r.toolTitle || toolTitle(r.tool)}”` : "The Agent wants to use a tool";
  }
}

// A tool by its words when the request brings no title (“mcp__browser__read_page” as “Read
// page”); the raw name stays in the request's fields.
export function toolTitle(name: string): string {
  if (!name.startsWith("mcp__")) return name;
  const words = name.slice(name.lastIndexOf("__") + 2).replace(/_/g, " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

function diffClass(line: string): string {
  if (line.startsWith("+") && !line.startsWith("+++")) return "add";
  if (line.startsWith("-") && !line.startsWith("---")) return "del";
  return "";
}

// An answer on its way: the dialog is busy until the service took it; a refusal shows its text
// and the dialog stays.
function useAnswer() {
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const send = (answered: Promise<unknown>) => {
    setBusy(true);
    answered.then(
      () => setBusy(false),
      (e) => {
        setBusy(false);
        setError(errorText(e));
      },
    );
  };
  return { error, busy, send };
}

function PermissionDialog({ target, request, more }: { target: Target; request: conversation.PermissionRequestView; more: number }) {
  const { error, busy, send } = useAnswer();
  const answer = (behavior: string, form: HTMLFormElement | null) => {
    const message = behavior === "deny" ? ((form?.elements.namedItem("message") as HTMLTextAreaElement | null)?.value ?? "") : "";
    send(call("conversation.ChatService", "RespondToPermissionRequest", { ...target, id: request.id, behavior, message }));
  };
  const fields: [string, string | undefined][] = [
    ["Tool", request.tool],
    ["Reason", request.reason],
    ["Command", request.command],
    ["Folder", request.dir],
    ["File", request.path],
    ["Host", request.host],
  ];
  const shown = fields.filter(([, v]) => v);
  const formRef = useRef<HTMLFormElement>(null);
  return (
    <form
      className="chat-dialog chat-permission"
      id="chat-permission"
      aria-labelledby="chat-permission-title"
      data-id={request.id}
      ref={formRef}
      onSubmit={(e) => {
        e.preventDefault();
        answer("deny", e.currentTarget as HTMLFormElement);
      }}
    >
      <h2 id="chat-permission-title">{kindTitle(request)}</h2>
      <dl className="chat-permission-fields">
        {shown.map(([k, v]) => (
          <>
            <dt>{k}</dt>
            <dd className={k === "Command" ? "mono" : ""} data-field={k.toLowerCase()}>
              {v}
            </dd>
          </>
        ))}
      </dl>
      {request.diff && (
        <pre className="chat-diff" id="chat-permission-diff">
          {request.diff.split("\n").map((line) => (
            <div className={diffClass(line)}>{line || " "}</div>
          ))}
        </pre>
      )}
      {!request.diff && shown.length <= 1 && request.input && (
        <pre className="chat-permission-input" id="chat-permission-input">
          {request.input}
        </pre>
      )}
      {request.canAlwaysAllow && (request.alwaysAllow ?? []).length > 0 && (
        <p className="hint" id="chat-permission-rules">
          Always allow covers: {(request.alwaysAllow ?? []).map((r) => r.value || r.tool || r.kind).join(", ")}
        </p>
      )}
      <label>
        Message to the Agent when you deny (optional)
        <textarea name="message" id="chat-permission-message" rows={2} />
      </label>
      <p className="form-error" id="chat-permission-error">
        {error}
      </p>
      <div className="actions">
        <button type="button" id="chat-permission-allow-once" disabled={busy} onClick={() => answer("allow_once", formRef.current)}>
          Allow once
        </button>
        {request.canAlwaysAllow && (
          <button type="button" id="chat-permission-always" disabled={busy} onClick={() => answer("allow_always", formRef.current)}>
            Always allow
          </button>
        )}
        <button type="submit" id="chat-permission-deny" disabled={busy}>
          Deny
        </button>
      </div>
      {more > 0 && <p className="hint">{more} more waiting</p>}
    </form>
  );
}

function readAnswers(form: HTMLFormElement, request: conversation.QuestionRequestView): conversation.QuestionAnswerView[] {
  return request.questions.map((q, i) => {
    const selected: string[] = [];
    form.querySelectorAll<HTMLInputElement>(`input[data-question="${i}"]`).forEach((el) => {
      if (el.checked) selected.push(el.value);
    });
    const other = form.querySelector<HTMLInputElement>(`#chat-question-other-${i}`)?.value ?? "";
    return { questionId: q.id, selected, other };
  });
}

function QuestionDialog({ target, request, more }: { target: Target; request: conversation.QuestionRequestView; more: number }) {
  const { error, busy, send } = useAnswer();
  const respond = (answers: conversation.QuestionAnswerView[], dismissed: boolean) =>
    send(call("conversation.ChatService", "RespondToAgentQuestion", { ...target, id: request.id, answers, dismissed }));
  return (
    <form
      className="chat-dialog chat-question"
      id="chat-question"
      aria-labelledby="chat-question-title"
      data-id={request.id}
      onSubmit={(e) => {
        e.preventDefault();
        respond(readAnswers(e.currentTarget as HTMLFormElement, request), false);
      }}
    >
      <h2 id="chat-question-title">The Agent asks</h2>
      {request.questions.map((q, i) => (
        <fieldset className="chat-question-item" id={`chat-question-${i}`} data-question-id={q.id}>
          {q.header && <legend>{q.header}</legend>}
          <p className="chat-question-text">{q.text}</p>
          {q.options.map((o, j) => (
            <label className="chat-question-option">
              <input
                type={q.multiSelect ? "checkbox" : "radio"}
                name={`q-${i}`}
                id={`chat-question-${i}-option-${j}`}
                data-question={String(i)}
                value={o.label}
              />{" "}
              {o.label}
              {o.description && <span className="hint"> — {o.description}</span>}
            </label>
          ))}
          {q.allowOther && (
            <label className="chat-question-other">
              {q.options.length > 0 ? "Other" : "Answer"}{" "}
              {q.secret ? (
                <input type="password" id={`chat-question-other-${i}`} autoComplete="off" />
              ) : (
                <input type="text" id={`chat-question-other-${i}`} />
              )}
            </label>
          )}
        </fieldset>
      ))}
      <p className="form-error" id="chat-question-error">
        {error}
      </p>
      <div className="actions">
        <button type="submit" id="chat-question-answer" disabled={busy}>
          Answer
        </button>
        <button type="button" id="chat-question-dismiss" disabled={busy} onClick={() => respond([], true)}>
          Dismiss
        </button>
      </div>
      {more > 0 && <p className="hint">{more} more waiting</p>}
    </form>
  );
}

// The dialogs of one stream's state; nothing when nothing waits.
export function AgentDialogs({ target, state }: { target: Target; state: conversation.ChatStreamState | null }) {
  const permissions = state?.permissionRequests ?? [];
  const questions = state?.questionRequests ?? [];
  if (permissions.length === 0 && questions.length === 0) return null;
  return (
    <div className="chat-dialogs" id="chat-dialogs">
      {permissions.length > 0 && (
        <PermissionDialog key={permissions[0].id} target={target} request={permissions[0]} more={permissions.length - 1} />
      )}
      {questions.length > 0 && (
        <QuestionDialog key={questions[0].id} target={target} request={questions[0]} more={questions.length - 1} />
      )}
    </div>
  );
}
