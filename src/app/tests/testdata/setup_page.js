// Drives a real Chromium through the tailnet stand-in over the launch screen (turn Codex on,
// Continue) to the AI tools section of Settings, checks what it shows, and that the
// native-only operations refuse a browser. Exits 0 on success and prints "ok".
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");
const { misfits, SMALLEST } = require("../../../platform/webapp/testing/scripts/fit.js");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

(async () => {
  const [port, name, screenshot] = process.argv.slice(2);
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), "tw-chromium-"));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1100, height: 900 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", `--host-resolver-rules=MAP ${name}:80 127.0.0.1:${port}`,
    ],
  });
  const logs = [];
  let page;
  const step = async (what, fn) => {
    try {
      return await fn();
    } catch (e) {
      const body = page ? (await page.evaluate(() => document.body.innerText).catch(() => "?")).slice(0, 2000) : "";
      throw new Error(`${what}: ${e.message}\npage: ${body}\nconsole: ${logs.join("\n")}`);
    }
  };
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    page = context.pages()[0] || (await context.newPage());
    page.on("console", (m) => logs.push(m.text()));
    page.on("pageerror", (e) => logs.push(String(e)));
    await page.goto(`http://${name}/`);
    const text = (sel) => page.$eval(sel, (e) => e.textContent);

    await step("launch rows", () => page.waitForSelector('#gate-launch [data-cli="codex"] .launch-version', { timeout: 20000 }));
    expectEqual(await text('[data-cli="codex"] .launch-version'), "0.40.0", "codex version");
    expectEqual(await text('[data-cli="claude"] .launch-status'), "Not installed", "claude status");
    expectEqual(await page.$eval("#launch-continue", (b) => b.disabled), true, "continue before a choice");
    expectEqual(await misfits(page, "#gate-launch"), "", "launch screen at 1100 x 740");
    await page.setViewportSize(SMALLEST);
    expectEqual(await misfits(page, "#gate-launch"), "", "launch screen at the smallest size");
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-launch-smallest.png"), fullPage: true });
    await page.setViewportSize({ width: 1100, height: 740 });
    await page.click("#launch-enable-codex");
    await step("continue enabled", () => page.waitForSelector("#launch-continue:not([disabled])"));
    await page.click("#launch-continue");
    await step("application", () => page.waitForSelector("nav.nav #nav-settings"));

    await page.click("#nav-settings");
    await step("AI tools", () =>
      page.waitForFunction(() => document.querySelector('[data-ai-cli="codex"] .ai-version')?.textContent === "0.40.0"));
    // The sign-in probe of a fresh home arrives by event after the list.
    await step("codex sign-in", () =>
      page.waitForFunction(() => document.querySelector('[data-ai-cli="codex"] .ai-auth')?.textContent === "Signed in"));
    expectEqual(await text('[data-ai-cli="claude"] .ai-status'), "Not installed", "claude row");
    expectEqual(await text("#ai-action-claude"), "Install", "claude action");
    expectEqual(await misfits(page), "", "at 1100 x 740");
    await page.screenshot({ path: screenshot, fullPage: true });
    await page.setViewportSize(SMALLEST);
    expectEqual(await misfits(page), "", "at the smallest size");
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-smallest.png") });
    await page.setViewportSize({ width: 1100, height: 740 });

    // The terminal is the user's own computer's: a browser elsewhere may not open one.
    const refusal = await page.evaluate(() =>
      window._tarnwick.call("providers.SetupService.OpenTerminal").then(() => "opened", (e) => e.message));
    expectEqual(refusal, "native call required", "OpenTerminal from a browser");

    await page.click("#ai-refresh");
    await step("refresh", () => page.waitForSelector("#ai-refresh:not([disabled])"));
    expectEqual(await text('[data-ai-cli="codex"] .ai-version'), "0.40.0", "codex after Refresh");
    console.log("ok");
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
