// Claude Code's auto mode needs a safety check that does not run with every account and
// endpoint; without it the CLI refuses every tool the Agent calls. The chat says so once per
// reply and offers the mode that works everywhere, set in place as the default for every
// Agent, with the way back.

import { useState } from "preact/hooks";
import { navigate } from "../../nav";
import { call, errorText } from "../../runtime";
import { updateRequest } from "../settings";

// The mode that asks on the permission card before each tool.
const ASK_MODE = "manual";

// Where the Claude Code permission default is set.
export const CLAUDE_PERMISSION_CONTROL = "agent-defaults-permission-claude";

export function openClaudePermissions() {
  navigate({ page: "settings", section: CLAUDE_PERMISSION_CONTROL });
}

async function askBeforeEachTool() {
  // The whole record as it is now, so that nothing another window saved is lost.
  const view = await call("settings.SettingsService", "GetSettings");
  const req = updateRequest(view);
  const defaults = view.agent_defaults ?? { preload_level: "", pipeline: {} as never };
  req.agent_defaults = { ...defaults, permission_modes: { ...(defaults.permission_modes ?? {}), claude: ASK_MODE } };
  await call("settings.SettingsService", "UpdateSettings", req);
}

export function AutoModeUnavailable() {
  const [state, setState] = useState<"offered" | "busy" | "done">("offered");
  const [error, setError] = useState("");
  const choose = async () => {
    setState("busy");
    setError("");
    try {
      await askBeforeEachTool();
      setState("done");
    } catch (err) {
      setError(errorText(err));
      setState("offered");
    }
  };
  if (state === "done") {
    return (
      <p className="chat-tool-refused chat-mode-refusal" role="status" data-state="done">
        Claude Code is set to “Always ask”: it asks you before each tool. Send your message again to go on. To change it back, open{" "}
        <button type="button" className="link chat-tool-settings" onClick={openClaudePermissions}>
          Settings › Agent defaults › Permissions (Claude)
        </button>
        .
      </p>
    );
  }
  return (
    <div className="chat-tool-refused chat-mode-refusal" role="note" data-state={state}>
      <p>Claude Code's auto mode can't run with this account or endpoint, so it refused every tool this Agent tried.</p>
      <div className="actions">
        <button type="button" className="chat-mode-ask" disabled={state === "busy"} onClick={choose}>
          Switch to “Always ask”
        </button>
      </div>
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
