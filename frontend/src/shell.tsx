// The application shell: the navigation and the one page shown. Pages are listed here in
// navigation order; the shell mounts the chosen page and unmounts the one it leaves.

import { useState } from "preact/hooks";
import { useEvent, type Page } from "./page";
import { homePage } from "./pages/home";
import { profilesPage } from "./pages/profiles";
import { settingsPage } from "./pages/settings";
import { usagePage } from "./pages/usage";
import { ProfileSwitcher } from "./switcher";
import { Updates } from "./updates";

const PAGES: Page[] = [homePage, profilesPage, usagePage, settingsPage];

export function Shell() {
  const [current, setCurrent] = useState(PAGES[0].id);
  // The menu's "Settings..." (native window) and any other window's request.
  useEvent("nav:settings", () => setCurrent(settingsPage.id));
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
