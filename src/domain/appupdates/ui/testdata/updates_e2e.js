// Drives Chromium through the remote path to the update status: the banner of the release the
// start-up check found, the dialog with its sanitised notes, and the download to "ready".
// Exits 0 on success.
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

(async () => {
  const [port, name] = process.argv.slice(2);
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), "tw-chromium-"));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", `--host-resolver-rules=MAP ${name}:80 127.0.0.1:${port}`,
    ],
  });
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    const page = context.pages()[0] || (await context.newPage());
    const dialogs = [];
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      d.dismiss();
    });
    const logs = [];
    page.on("console", (m) => logs.push(m.text()));
    page.on("pageerror", (e) => logs.push(String(e)));
    const resp = await page.goto(`http://${name}/`);
    logs.push(`goto ${resp && resp.status()} ${resp && (await resp.text()).slice(0, 300)}`);
    const text = (sel) => page.locator(sel).first().textContent({ timeout: 20000 });
    const expect = async (sel, want) => {
      try {
        await page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want], { timeout: 20000 });
      } catch (e) {
        const body = await page.evaluate(async () => {
          if (!window._tarnwick) return "no runtime";
          try {
            return JSON.stringify(await window._tarnwick.call("desktoplifecycle.Service.GetState"));
          } catch (e) {
            return "call failed: " + e.message + " " + JSON.stringify(e.data || null) + " " + e.status;
          }
        });
        throw new Error(`${sel} never read ${JSON.stringify(want)}; page: ${body}; console: ${logs.join(" | ")}`);
      }
    };
    await expect("#updates-banner-title", "Tarnwick 1.1.0 is available");
    await page.click("#updates-view");
    await expect("#updates-dialog-title", "What’s new in Tarnwick 1.1.0");
    await expect("#updates-notes h1", "Tarnwick 1.1.0");
    if ((await text("#updates-notes strong")) !== "Faster") throw new Error("notes were not rendered");
    const unsafe = await page.evaluate(() => [
      document.querySelectorAll("#updates-notes script, #updates-notes iframe, [onerror]").length,
      document.querySelector("#updates-notes a")?.getAttribute("href") ?? null,
      window.pwned ?? null,
    ]);
    if (JSON.stringify(unsafe) !== "[0,null,null]") throw new Error("notes markup survived: " + JSON.stringify(unsafe));
    if (dialogs.length) throw new Error("the notes opened dialogs: " + dialogs.join(", "));
    await page.click("#updates-primary");
    await expect("#updates-primary", "Restart to update");
    await expect("#updates-feedback-message", "The update is ready. Restart Tarnwick to apply it.");
    console.log("ok");
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
