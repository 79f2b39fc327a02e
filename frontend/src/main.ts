import "./style.css";
import { call, isNativeWindow, on, services } from "./runtime";
import { h } from "./dom";
import { mountGate } from "./gate";
import { settingsPage, SettingsView } from "./settings";
import { initZoom } from "./zoom";

type Page = "home" | "settings";

function applySettings(view: SettingsView) {
  document.documentElement.dataset.theme = view.theme || "system";
  document.title = view.app_name || "Tarnwick";
}

function appShell(): HTMLElement {
  let page: Page = "home";
  const content = h("main", { id: "content" });
  const nav = h(
    "nav",
    { className: "nav" },
    h("button", { type: "button", id: "nav-home", onClick: () => show("home") }, "Home"),
    h("button", { type: "button", id: "nav-settings", onClick: () => show("settings") }, "Settings"),
  );
  const show = (next: Page) => {
    page = next;
    document.body.dataset.page = page;
    content.replaceChildren(
      page === "settings"
        ? settingsPage(applySettings)
        : h("section", { className: "home", id: "home" }, h("h1", {}, "Tarnwick"), h("p", {}, "Your own AI Agents, at home on your desktop.")),
    );
  };
  on("nav:settings", () => show("settings"));
  show("home");
  return h("div", { className: "shell" }, nav, content);
}

function boot() {
  document.documentElement.dataset.host = isNativeWindow() ? "native" : "browser";
  on<SettingsView>("settings:changed", (v) => v && applySettings(v));
  call<SettingsView>(`${services.settings}.GetSettings`).then(applySettings).catch(() => {});
  initZoom();
  mountGate(document.getElementById("app")!, appShell);
  (window as unknown as { __tarnwickReady: boolean }).__tarnwickReady = true;
}

boot();
