// Drives a real Chromium through the tailnet stand-in to the Memory page of a fixture Agent,
// checks the day it shows and the rebuild, and saves a screenshot. Exits 0 and prints "ok".
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");
const { misfits, SMALLEST } = require("../../../platform/webapp/testing/scripts/fit.js");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

(async () => {
  const [port, name, screenshot, day] = process.argv.slice(2);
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
    await page.clock.setFixedTime(new Date(day + "T12:00:00Z"));
    const logs = [];
    page.on("console", (m) => logs.push(m.text()));
    page.on("pageerror", (e) => logs.push(String(e)));
    await page.goto(`http://${name}/`);
    try {
      await page.click("#nav-memory", { timeout: 20000 });
    } catch (e) {
      throw new Error(`${e.message}\npage: ${(await page.content()).slice(0, 2000)}\nconsole: ${logs.join("\n")}`);
    }
    await page.waitForFunction(() => document.querySelectorAll("#memory-transcript .memory-entry").length === 3, null,
                               { timeout: 15000 });
    const entries = await page.$$eval("#memory-transcript .memory-entry:not([data-kind])", (es) =>
      es.map((e) => e.querySelector(".memory-speaker").textContent + " " + e.querySelector(".memory-time").textContent +
                    " " + e.querySelector(".memory-body").textContent).join(" | "));
    expectEqual(entries, "You 09:15 Is <b>this</b> bold? | main 09:16 No, it is text.", "entries");
    expectEqual(await page.$$eval("#memory-transcript b", (bs) => bs.length), 0, "markup as text");
    expectEqual(await page.$eval("#memory-transcript .memory-entry[data-kind=task-reply] .memory-speaker", (e) => e.textContent),
                "Task \u201cMorning digest\u201d", "the Task reply's label");
    await page.click("#memory-rebuild");
    await page.waitForFunction(() =>
      document.querySelector("#memory-rebuild-outcome").textContent === "The memory index was checked and is up to date.");
    expectEqual(await misfits(page), "", "at 1100 x 740");
    await page.screenshot({ path: screenshot, fullPage: true });
    await page.setViewportSize(SMALLEST);
    expectEqual(await misfits(page), "", "at the smallest size");
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-smallest.png") });
    await page.setViewportSize({ width: 1100, height: 740 });
    console.log("ok");
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
