// The application shell: the navigation and the one page shown. Pages are listed here in
// navigation order; the shell mounts the chosen page and unmounts the one it leaves.

import { useEffect, useState } from "preact/hooks";
import { registerPages, setNavigator } from "./nav";
import { useEvent, type Page } from "./page";
import { selectAgent } from "./profiles";
import { agentsPage } from "./pages/agents";
import { chatPage } from "./pages/chat";
import { dashboardPage } from "./pages/dashboard";
import { memoryPage } from "./pages/memory";
import { profilesPage } from "./pages/profiles";
import { servicesPage } from "./pages/services";
import { skillsPage } from "./pages/skills";
import { tasksPage } from "./pages/tasks";
import { settingsPage } from "./pages/settings";
import { usagePage } from "./pages/usage";
import { ProfileSwitcher } from "./switcher";
import { Updates } from "./updates";

// The first page is the one a window opens on.
const PAGES: Page[] = [
  dashboardPage,
  chatPage,
  agentsPage,
  skillsPage,
  tasksPage,
  profilesPage,
  memoryPage,
  usagePage,
  servicesPage,
  settingsPage,
];
registerPages(PAGES.map((p) => p.id));

// The page shown, kept in the window's session storage for a page loaded again after its
// process ended.
const SHOWN = "tarnwick.page";

function session(write?: string): string | null {
  try {
    if (write !== undefined) sessionStorage.setItem(SHOWN, write);
    return sessionStorage.getItem(SHOWN);
  } catch {
    return null;
  }
}

export function Shell() {
  const [current, setCurrent] = useState(PAGES[0].id);
  // The window loads the page again when the process behind it ended, and tells it so: it
  // opens where the user was, with one line saying what happened.
  const [restarted, setRestarted] = useState(false);
  useEffect(() => {
    const onRestart = () => {
      const kept = session();
      if (kept && PAGES.some((p) => p.id === kept)) setCurrent(kept);
      setRestarted(true);
    };
    if ((window as { __tarnwickPageRestarted?: boolean }).__tarnwickPageRestarted) onRestart();
    window.addEventListener("tarnwick:page-restarted", onRestart);
    return () => window.removeEventListener("tarnwick:page-restarted", onRestart);
  }, []);
  useEffect(() => void session(current), [current]);
  // The menu's "Settings..." (native window) and any other window's request.
  useEvent("nav:settings", () => setCurrent(settingsPage.id));
  useEffect(
    () =>
      setNavigator((req) => {
        // The page opens on the Agent it was asked for, in this window's Profile.
        if (req.agentId) selectAgent(req.agentId);
        setCurrent(req.page);
      }),
    [],
  );
  document.body.dataset.page = current;
  const page = PAGES.find((p) => p.id === current) ?? PAGES[0];
  const Content = page.component;
  return (
    <div className="shell">
      <nav className="nav">
        <ProfileSwitcher />
        {PAGES.map((p) => (
          <button
            type="button"
            id={`nav-${p.id}`}
            aria-current={p.id === page.id ? "page" : undefined}
            onClick={() => {
              setRestarted(false);
              setCurrent(p.id);
            }}
          >
            {p.title}
          </button>
        ))}
        <Updates />
      </nav>
      <main id="content">
        {restarted && (
          <p className="hint page-restarted" id="page-restarted" role="status">
            The window's page stopped and was reloaded.
          </p>
        )}
        <Content key={page.id} />
      </main>
    </div>
  );
}
