// Drives a real Chromium through the tailnet stand-in to the Dashboard, checks what it shows
// (the page a window opens on), follows its storage link to Settings, and saves a screenshot.
// Exits 0 on success and prints "ok".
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
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    const page = context.pages()[0] || (await context.newPage());
    const logs = [];
    page.on("console", (m) => logs.push(m.text()));
    page.on("pageerror", (e) => logs.push(String(e)));
    await page.goto(`http://${name}/`);
    try {
      await page.waitForSelector("#dashboard-agents .agent-card", { timeout: 20000 });
    } catch (e) {
      throw new Error(`${e.message}\npage: ${(await page.content()).slice(0, 2000)}\nconsole: ${logs.join("\n")}`);
    }
    const text = (sel) => page.$eval(sel, (e) => e.textContent);
    expectEqual(await page.evaluate(() => document.body.dataset.page), "dashboard", "first page");
    expectEqual(await text("#dashboard-status"), "Agents can run", "status");
    expectEqual(await text("#dashboard-tokens"), "Tokens today151.5kUTC day", "tokens tile");
    const cards = await page.$$eval("#dashboard-agents .agent-card", (cs) =>
      cs.map((c) => c.dataset.agent + ":" + c.querySelector(".agent-state").textContent).join(" "));
    expectEqual(cards, "main:Ready scout:Working quiet:Ready", "cards");
    expectEqual(await text("#dashboard-agent-main .agent-figures"), "120k tokens today · 42 turns · 3 Signals", "figures");
    expectEqual(await page.$eval("#dashboard-setup-codex", (b) => b.textContent), "Open Settings › AI tools", "setup link");
    expectEqual(await page.$eval("#dashboard-cli-claude", (r) => r.className), "cli-row", "offline update check: a calm row");
    expectEqual(await text("#dashboard-cli-claude .cli-note"), "ReadyCould not check for updates", "offline update check note");
    const parts = await page.$$eval("#dashboard-storage-bar .storage-part", (ps) =>
      ps.map((p) => p.dataset.part + "=" + p.dataset.bytes).join(" "));
    expectEqual(parts, "index=40000 events=30000 transcripts=20000 voice=110000", "storage bar");
    // Each part's width follows its share of the whole.
    const shares = await page.$$eval("#dashboard-storage-bar .storage-part", (ps) => {
      const whole = ps[0].parentElement.getBoundingClientRect().width;
      return ps.map((p) => Math.round((p.getBoundingClientRect().width / whole) * 100)).join(",");
    });
    expectEqual(shares, "20,15,10,55", "storage shares");
    // The Usage card, and the CLIs' Refresh (the test checks that the sign-in was probed).
    await page.waitForFunction(() => !!document.querySelector("#usage-tile-week"));
    expectEqual(await text("#usage-tile-week"), "This week150.5k$1.25+51% on last week", "usage card");
    await page.click("#dashboard-cli-refresh");
    // Disabled while the check runs (it may end before this looks).
    await page.waitForFunction(() => document.querySelector("#dashboard-cli-refresh").disabled, null, { timeout: 2000 })
      .catch(() => {});
    await page.waitForFunction(() => !document.querySelector("#dashboard-cli-refresh").disabled);
    expectEqual(await text("#dashboard-cli-error"), "", "refresh error");
    expectEqual(await misfits(page), "", "at 1100 x 740");
    await page.screenshot({ path: screenshot, fullPage: true });
    // At the window's smallest size the page still fits its width.
    await page.setViewportSize(SMALLEST);
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-smallest.png") });
    await page.evaluate(() => document.querySelector("#dashboard-clis").scrollIntoView());
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-smallest-tools.png") });
    expectEqual(await misfits(page), "", "at the smallest size");
    await page.setViewportSize({ width: 1100, height: 740 });

    await page.click("#dashboard-storage-details");
    await page.waitForSelector("#settings-storage-bar .storage-part");
    expectEqual(await text("#settings-storage-total"), "200 kB in all", "settings total");
    expectEqual((await text("#settings-storage-last-event")).startsWith("Newest event: "), true, "newest event");
    console.log("ok");
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
