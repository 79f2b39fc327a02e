// Deleting an Agent in two steps (first what goes and what stays, then its name typed as
// confirmation) and removing a broken Agent, confirmed by its ID.

import { useState } from "preact/hooks";
import type { agents } from "../../generated/api";
import { useCall } from "../../page";
import { call } from "../../runtime";
import { Errors, NO_ERRORS, bytes, plural, splitErrors } from "./shared";

export function DeletePanel(props: { profileId: string; agent: { id: string; name: string }; onDone: (deleted: boolean) => void }) {
  const { profileId, agent } = props;
  const [impact, setImpact] = useState<agents.DeleteAgentImpact | null>(null);
  const [typed, setTyped] = useState("");
  const [errors, setErrors] = useState<Errors>(NO_ERRORS);
  const [busy, setBusy] = useState(false);
  useCall(
    () => call("agents.AgentsService", "DeleteAgentImpact", { profileId, agentId: agent.id }),
    setImpact,
    (err) => setErrors(splitErrors(err, [])),
  );
  const allowed = !!impact?.deletionAllowed && !impact.undeletable && typed === agent.name;
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!allowed) return;
    setErrors(NO_ERRORS);
    setBusy(true);
    try {
      await call("agents.AgentsService", "DeleteAgent", { profileId, agentId: agent.id, confirmationName: typed });
      props.onDone(true);
    } catch (err) {
      setErrors(splitErrors(err, ["confirmationName"]));
      setBusy(false);
    }
  };
  return (
    <form className="agents-delete" id="agent-delete" noValidate onSubmit={submit}>
      <h2>Delete {agent.name}</h2>
      {impact && (
        <div id="agent-delete-impact">
          <p>Deleting this Agent removes for good:</p>
          <ul>
            <li id="agent-delete-turns">
              {plural(impact.turns, "conversation turn", "conversation turns")} over {plural(impact.transcriptDays, "day", "days")}
            </li>
            <li id="agent-delete-signals">
              {plural(impact.totalSignals, "Signal", "Signals")}
              {impact.supersededSignals > 0 ? ` (${impact.supersededSignals} superseded)` : ""}
              {impact.legacyFacts > 0 ? ` and ${plural(impact.legacyFacts, "older fact", "older facts")}` : ""}
            </li>
            <li id="agent-delete-disk">{bytes(impact.diskBytes)} in its folder</li>
            <li id="agent-delete-sessions">{plural(impact.providerSessions, "saved CLI session", "saved CLI sessions")}</li>
            <li id="agent-delete-tasks">
              {plural(impact.savedTasks, "Task", "Tasks")}
              {impact.scheduledTasks > 0 ? `, ${impact.scheduledTasks} scheduled` : ""}
            </li>
          </ul>
          <p id="agent-delete-outputs">
            {impact.outputsMessage || (impact.outputPath ? `Its output folder ${impact.outputPath} stays.` : "")}
          </p>
          {impact.undeletable && (
            <p className="form-error" id="agent-delete-blocker" role="alert">
              This built-in Agent cannot be deleted.
            </p>
          )}
          {!impact.undeletable && impact.blockerReason && (
            <p className="form-error" id="agent-delete-blocker" role="alert">
              {impact.blockerReason}
            </p>
          )}
        </div>
      )}
      {impact && !impact.undeletable && (
        <div className={errors.fields.confirmationName ? "field invalid" : "field"}>
          <label for="agent-delete-confirm">Type “{agent.name}” to confirm</label>
          <input
            id="agent-delete-confirm"
            type="text"
            autoComplete="off"
            value={typed}
            onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
          />
          <p className="form-error" id="agent-delete-confirm-error" role="alert">
            {errors.fields.confirmationName ?? ""}
          </p>
        </div>
      )}
      <p className="form-error" id="agent-delete-error" role="alert">
        {errors.form}
      </p>
      <div className="actions">
        <button type="submit" className="danger" id="agent-delete-submit" disabled={!allowed || busy}>
          Delete Agent
        </button>
        <button type="button" id="agent-delete-cancel" onClick={() => props.onDone(false)}>
          Cancel
        </button>
      </div>
    </form>
  );
}

export function RemoveBrokenPanel(props: { profileId: string; agent: agents.AgentSummary; onDone: () => void }) {
  const { profileId, agent } = props;
  const [typed, setTyped] = useState("");
  const [errors, setErrors] = useState<Errors>(NO_ERRORS);
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (typed !== agent.id) return;
    setErrors(NO_ERRORS);
    setBusy(true);
    try {
      await call("agents.AgentsService", "RemoveBrokenAgent", { profileId, agentId: agent.id, confirmationId: typed });
      props.onDone();
    } catch (err) {
      setErrors(splitErrors(err, ["confirmationId"]));
      setBusy(false);
    }
  };
  return (
    <form className="agents-delete" id="agents-remove-broken" noValidate onSubmit={submit}>
      <h2>Remove the unreadable Agent {agent.id}</h2>
      <p>
        Its folder cannot be read{agent.integrity?.reasons?.length ? `: ${agent.integrity.reasons.join(" ")}` : "."} Removing it deletes the
        folder with everything in it.
      </p>
      <div className={errors.fields.confirmationId ? "field invalid" : "field"}>
        <label for="agents-remove-broken-confirm">Type “{agent.id}” to confirm</label>
        <input
          id="agents-remove-broken-confirm"
          type="text"
          autoComplete="off"
          spellcheck={false}
          value={typed}
          onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
        />
        <p className="form-error" id="agents-remove-broken-confirm-error" role="alert">
          {errors.fields.confirmationId ?? ""}
        </p>
      </div>
      <p className="form-error" id="agents-remove-broken-error" role="alert">
        {errors.form}
      </p>
      <div className="actions">
        <button type="submit" className="danger" id="agents-remove-broken-submit" disabled={typed !== agent.id || busy}>
          Remove Agent
        </button>
        <button type="button" id="agents-remove-broken-cancel" onClick={props.onDone}>
          Cancel
        </button>
      </div>
    </form>
  );
}
