// Deleting an Agent in two steps (first what goes and what stays, then its name typed as
// confirmation) and removing a broken Agent, confirmed by its ID.

import { useState } from "preact/hooks";
import type { agents } from "../../generated/api";
import { useCall } from "../../page";
import { FormActions, TypedConfirmation, bytes, plural, splitErrors, useForm } from "../../components/forms";
import { call } from "../../runtime";

export function DeletePanel(props: { profileId: string; agent: { id: string; name: string }; onDone: (deleted: boolean) => void }) {
  const { profileId, agent } = props;
  const [impact, setImpact] = useState<agents.DeleteAgentImpact | null>(null);
  const [typed, setTyped] = useState("");
  const form = useForm(["confirmationName"]);
  const { errors } = form;
  useCall(
    () => call("agents.AgentsService", "DeleteAgentImpact", { profileId, agentId: agent.id }),
    setImpact,
    (err) => form.setErrors(splitErrors(err, [])),
  );
  const allowed = !!impact?.deletionAllowed && !impact.undeletable && typed === agent.name;
  const remove = async () => {
    await call("agents.AgentsService", "DeleteAgent", { profileId, agentId: agent.id, confirmationName: typed });
    props.onDone(true);
  };
  return (
    <form className="agents-delete" id="agent-delete" noValidate onSubmit={allowed ? form.submit(remove) : (e) => e.preventDefault()}>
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
        <TypedConfirmation id="agent-delete-confirm" expected={agent.name} value={typed} onInput={setTyped} error={errors.fields.confirmationName} />
      )}
      <FormActions
        errorId="agent-delete-error"
        error={errors.form}
        submitId="agent-delete-submit"
        submitLabel="Delete Agent"
        disabled={!allowed || form.busy}
        danger
        cancelId="agent-delete-cancel"
        onCancel={() => props.onDone(false)}
      />
    </form>
  );
}

export function RemoveBrokenPanel(props: { profileId: string; agent: agents.AgentSummary; onDone: () => void }) {
  const { profileId, agent } = props;
  const [typed, setTyped] = useState("");
  const form = useForm(["confirmationId"]);
  const { errors } = form;
  const allowed = typed === agent.id;
  const remove = async () => {
    await call("agents.AgentsService", "RemoveBrokenAgent", { profileId, agentId: agent.id, confirmationId: typed });
    props.onDone();
  };
  return (
    <form className="agents-delete" id="agents-remove-broken" noValidate onSubmit={allowed ? form.submit(remove) : (e) => e.preventDefault()}>
      <h2>Remove the unreadable Agent {agent.id}</h2>
      <p>
        Its folder cannot be read{agent.integrity?.reasons?.length ? `: ${agent.integrity.reasons.join(" ")}` : "."} Removing it deletes the
        folder with everything in it.
      </p>
      <TypedConfirmation
        id="agents-remove-broken-confirm"
        expected={agent.id}
        value={typed}
        onInput={setTyped}
        error={errors.fields.confirmationId}
        spellcheck={false}
      />
      <FormActions
        errorId="agents-remove-broken-error"
        error={errors.form}
        submitId="agents-remove-broken-submit"
        submitLabel="Remove Agent"
        disabled={!allowed || form.busy}
        danger
        cancelId="agents-remove-broken-cancel"
        onCancel={props.onDone}
      />
    </form>
  );
}
