// Drives the update page in a real Chromium through the tailnet UI server stand-in: the update
// of "field-two" (no conflicts) applied while one of its Agents is still at work, so the page
// shows the wait on its progress bar; then the work ends and the page shows the Profile at its
// new version. The test holds and ends the work when asked through files in `signals`: "hold"
// (answered by "held"), then "release". Exits 0 on success.
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

let current = null;
(async () => {
  const [port, name, signals, screenshot] = process.argv.slice(2);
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
    await page.click("#profiles-update-open-field-two");
    await page.waitForFunction(() => document.getElementById("profiles-update-available")?.textContent === "Profile version 2 is available");
    await page.click("#profiles-update-prepare");
    await page.waitForFunction(() => document.getElementById("profiles-update-apply")?.textContent === "Apply version 2");
    if (await page.locator("#profiles-update-ask-halvor").count()) throw new Error("a plan without conflicts offers Halvor's approval");
    fs.writeFileSync(path.join(signals, "hold"), "");
    for (let i = 0; !fs.existsSync(path.join(signals, "held")); i++) {
      if (i > 400) throw new Error("the Agent's work was not held");
      await new Promise((r) => setTimeout(r, 50));
    }
    if (fs.readFileSync(path.join(signals, "held"), "utf8") !== "yes") throw new Error("the Agent's work was refused");
    await page.click("#profiles-update-apply");
    await page.waitForFunction(
      () => document.getElementById("profiles-update-progress-message")?.textContent === "Waiting for current Profile work to finish before preparing the update.",
    );
    if (!(await page.locator("#profiles-update-stop").isVisible())) throw new Error("no Cancel while the update waits");
    await page.locator("#profiles-update-progress").scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshot });
    fs.writeFileSync(path.join(signals, "release"), "");
    await page.waitForFunction(() => document.getElementById("profiles-update-done-text")?.textContent === "Field two is now at Profile version 2.");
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
