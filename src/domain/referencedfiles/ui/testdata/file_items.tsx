// A test-only page: the chat's file items for the projection the test wrote into
// window.rfProjection, mounted alone so the window and a browser can be driven against it.
import { render } from "preact";
import { installBrowserBridge } from "../../../../../frontend/src/bridge";
import {
  isNativeWindow,
  ReferencedFiles,
  type ReferencedFilesProjection,
} from "../../../../../frontend/src/components/referenced-files";

declare global {
  interface Window {
    rfProjection: ReferencedFilesProjection;
    rfReady?: boolean;
  }
}

async function boot() {
  if (!isNativeWindow()) await installBrowserBridge();
  render(<ReferencedFiles projection={window.rfProjection} />, document.getElementById("app")!);
  window.rfReady = true;
}

boot();
