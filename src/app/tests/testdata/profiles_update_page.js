// Drives the update page in a real Chromium through the tailnet UI server stand-in: the update
// of "field-copy" planned for version 3, its conflict in three versions with both diffs, then the
// note edited behind the page's back (as from another window), which the page reports as a
// stale plan once the window is back. Exits 0 on success.
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

let current = null;
(async () => {
  const [port, name, note, screenshot] = process.argv.slice(2);
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), "tw-chromium-"));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 390, height: 844 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", `--host-resolver-rules=MAP ${name}:80 127.0.0.1:${port}`,
    ],
  });
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    const page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(20000);
    const problems = [];
    page.on("console", (m) => m.type() === "error" && problems.push(`console: ${m.text()}`));
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    process.on("exit", () => problems.length && console.error(problems.join("\n")));
    const response = await page.goto(`http://${name}/`);
    current = page;
    if (!response || !response.ok()) throw new Error(`GET / answered ${response && response.status()}`);
    await page.click("#nav-profiles");
    await page.click("#profiles-update-open-field-copy");
    await page.waitForFunction(() => document.getElementById("profiles-update-available")?.textContent === "Profile version 3 is available");
    await page.click("#profiles-update-prepare");
    await page.waitForFunction(() => document.querySelector("#profiles-update-needs-review .profile-update-count")?.textContent === "1");
    await page.click("button[data-compare='file:notes/readme.md']");
    await page.waitForFunction(() => (document.getElementById("profiles-update-preview-local-diff")?.textContent ?? "").includes("+Mine, edited elsewhere."));
    await page.waitForFunction(() => (document.getElementById("profiles-update-preview-published-diff")?.textContent ?? "").includes("+Three."));
    for (const side of ["base", "local", "published"]) {
      if (!(await page.locator(`#profiles-update-preview [data-side=${side}]`).isVisible())) throw new Error(`the ${side} side is not shown`);
    }
    await page.locator("#profiles-update-preview").scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshot });

    fs.writeFileSync(note, "# Field notes\n\nOne.\nMine, and again.\n");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(() =>
      (document.getElementById("profiles-update-stale-text")?.textContent ?? "").startsWith("This Profile changed after the update was prepared."),
    );
    await page.click("#profiles-update-check-again");
    await page.waitForSelector("#profiles-update-prepare");
    console.log("ok");
  } catch (e) {
    if (current) console.error("page text:", await current.evaluate(() => document.body.innerText).catch(() => "?"));
    throw e;
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
