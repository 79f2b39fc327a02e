// This window's Profile and Agent selection. Every window (the native one and each remote
// browser tab) keeps its own and sends it with its requests; nothing here is shared with other
// windows. It survives a reload of the same tab (session storage), not a new window.

import { useEffect, useState } from "preact/hooks";

export interface Selection {
  profileId: string;
  agentId: string;
}

const KEY = "tarnwick.profile-selection";
const listeners = new Set<(s: Selection) => void>();

function load(): Selection {
  try {
    const raw = window.sessionStorage.getItem(KEY);
    const parsed = raw ? (JSON.parse(raw) as Partial<Selection>) : {};
    return {
      profileId: typeof parsed.profileId === "string" ? parsed.profileId : "",
      agentId: typeof parsed.agentId === "string" ? parsed.agentId : "",
    };
  } catch {
    return { profileId: "", agentId: "" };
  }
}

let current: Selection = load();

export function getSelection(): Selection {
  return current;
}

// Takes the selection the services answered with (they fall back to what exists).
export function setSelection(next: Selection): void {
  if (next.profileId === current.profileId && next.agentId === current.agentId) return;
  current = { ...next };
  try {
    window.sessionStorage.setItem(KEY, JSON.stringify(current));
  } catch {
    // Storage may be unavailable; the selection then lasts as long as the page.
  }
  for (const fn of [...listeners]) fn(current);
}

// The selection, re-rendering the component when it changes.
export function useSelection(): Selection {
  const [sel, setSel] = useState(current);
  useEffect(() => {
    listeners.add(setSel);
    setSel(current);
    return () => {
      listeners.delete(setSel);
    };
  }, []);
  return sel;
}
