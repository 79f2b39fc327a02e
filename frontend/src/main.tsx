import "./style.css";
import { render } from "preact";
import { installBrowserBridge } from "./bridge";
import { Gate } from "./gate";
import { applySettings } from "./pages/settings";
import { call, isNativeWindow, on } from "./runtime";
import { Shell } from "./shell";
import { initZoom } from "./zoom";

function boot() {
  document.documentElement.dataset.host = isNativeWindow() ? "native" : "browser";
  // The whole page follows the saved settings (theme, title), whichever page is shown.
  on("settings:changed", (v) => v && applySettings(v));
  call("settings.SettingsService", "GetSettings").then(applySettings, () => {});
  initZoom();
  // Drop targets show only while something is dragged.
  document.addEventListener("dragstart", () => document.body.classList.add("tw-dragging"));
  for (const end of ["dragend", "drop"]) document.addEventListener(end, () => document.body.classList.remove("tw-dragging"));
  render(
    <Gate>
      <Shell />
    </Gate>,
    document.getElementById("app")!,
  );
  (window as unknown as { __tarnwickReady: boolean }).__tarnwickReady = true;
}

// A remote browser first gets its bridge, so the first calls already carry the token.
if (isNativeWindow()) {
  boot();
} else {
  installBrowserBridge().then(boot);
}
