// Drives the publish and pull pages in a real Chromium through the tailnet UI server stand-in:
// the catalog one entry a page and a pull from it, then the review of the linked Profile
// "second" with a file beside its diff and a sensitive file included, and its publish. Exits 0
// on success.
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

let current = null;
(async () => {
  const [port, name, published, screenshot] = process.argv.slice(2);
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
    page.on("response", (r) => r.status() >= 400 && problems.push(`${r.status()} ${r.url()}`));
    process.on("exit", () => problems.length && console.error(problems.join("\n")));
    const response = await page.goto(`http://${name}/`);
    current = page;
    if (!response || !response.ok()) throw new Error(`GET / answered ${response && response.status()}`);
    await page.click("#nav-profiles");
    await page.waitForSelector("#profiles-push-second");

    // The catalog a page at a time; the first Published Profile pulled under an ID of our own.
    await page.click("#profiles-catalog-open");
    await page.waitForSelector(".catalog-card");
    if ((await page.locator(".catalog-card").count()) !== 1) throw new Error("expected one entry on the first page");
    await page.click("#profiles-catalog-more");
    await page.waitForFunction(() => document.querySelectorAll(".catalog-card").length === 2);
    await page.click(`#profiles-catalog-pull-${published}`);
    await page.waitForFunction(() => document.getElementById("profiles-pull-id").value === "field-notes-2");
    await page.fill("#profiles-pull-id", "again");
    await page.waitForFunction(() => document.getElementById("profiles-pull-id-error").textContent === "");
    await page.click("#profiles-pull-submit");
    await page.waitForSelector("#profiles-row-again");

    // The linked Profile's review: the changed note beside its diff, the sensitive file included.
    await page.click("#profiles-push-second");
    await page.waitForFunction(() => document.getElementById("profiles-publish-current")?.textContent === "Profile version 1");
    const env = "#profiles-publish-sensitive label[data-path='.env'] input";
    await page.check(env);
    await page.waitForSelector("#profiles-publish-form:not(.stale) li[data-path='.env']");
    await page.click("button[data-preview='notes/readme.md']");
    await page.waitForFunction(() => (document.getElementById("profiles-publish-preview-diff")?.textContent ?? "").includes("+Four."));
    await page.locator("#profiles-publish-preview").scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshot });
    await page.fill("#profiles-publish-changelog", "Four notes.");
    await page.check("#profiles-publish-confirm");
    await page.click("#profiles-publish-submit");
    await page.waitForFunction(() => document.getElementById("profiles-publish-done")?.textContent === "Published Profile version 2.");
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
