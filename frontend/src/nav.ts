// Moving this window to another page from inside a page: a card that opens an Agent's chat, a
// link to Setup. The shell names the pages it has and carries the move out; a page this build
// does not have cannot be reached, so what links to it can show that instead of doing nothing.

export interface NavRequest {
  page: string;
  agentId?: string; // the Agent the page opens on
  section?: string; // the id of the part of the page to show
}

const known = new Set<string>();
let handler: ((req: NavRequest) => void) | null = null;
let section = "";

// The part of the page the last move asked for, once: the page shows it when it opens.
export function takeSection(): string {
  const s = section;
  section = "";
  return s;
}

export function registerPages(ids: string[]): void {
  for (const id of ids) known.add(id);
}

// The shell's hand; the returned function takes it back.
export function setNavigator(fn: (req: NavRequest) => void): () => void {
  handler = fn;
  return () => {
    if (handler === fn) handler = null;
  };
}

export function canNavigate(page: string): boolean {
  return known.has(page);
}

// Whether the window went there.
export function navigate(req: NavRequest): boolean {
  if (!known.has(req.page) || !handler) return false;
  section = req.section ?? "";
  handler(req);
  return true;
}
