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

export function Shell() {
  const [current, setCurrent] = useState(PAGES[0].id);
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
            onClick={() => setCurrent(p.id)}
          >
            {p.title}
          </button>
        ))}
        <Updates />
      </nav>
      <main id="content">
        <Content key={page.id} />
      </main>
    </div>
  );
}
