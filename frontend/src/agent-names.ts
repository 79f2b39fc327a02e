// The Agents of a Profile as people read them: by name, never by id. The Agents service lists
// them (the built-in assistant with its own name among them); where a window has no Agents
// service, the Dashboard's Agent rows stand in, and an Agent neither knows keeps its id.

import { useEffect, useState } from "preact/hooks";
import { call } from "./runtime";

export interface AgentChoice {
  id: string;
  name: string;
}

async function listAgents(profileId: string): Promise<AgentChoice[]> {
  try {
    const list = await call("agents.AgentsService", "ListAgents", { profileId });
    return list.map((a) => ({ id: a.id, name: a.name || a.id }));
  } catch {
    const view = await call("dashboard.DashboardService", "GetDashboard", { profileId });
    return (view.agents ?? []).map((r) => ({ id: r.id, name: r.name || r.id }));
  }
}

// The Profile's Agents, main first, always holding `current` (by its id when it is unknown);
// `loaded` once an answer came.
export function useAgentChoices(profileId: string, current: string): { agents: AgentChoice[]; loaded: boolean } {
  const [known, setKnown] = useState<AgentChoice[] | null>(null);
  useEffect(() => {
    let live = true;
    setKnown(null);
    listAgents(profileId).then(
      (rows) => live && setKnown(rows),
      () => live && setKnown([]),
    );
    return () => {
      live = false;
    };
  }, [profileId]);
  const rows = [...(known ?? [])];
  rows.sort((a, b) => (a.id === "main" ? -1 : b.id === "main" ? 1 : 0));
  if (!rows.some((r) => r.id === current)) rows.unshift({ id: current, name: current });
  return { agents: rows, loaded: known !== null };
}

// The name of `id` among `agents`, else the id.
export function agentName(agents: AgentChoice[], id: string): string {
  return agents.find((a) => a.id === id)?.name ?? id;
}
