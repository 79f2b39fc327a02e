// Drives the Profiles page in a real Chromium through the tailnet UI server stand-in: create a
// Profile with an uploaded PNG, edit it, switch to it, remove it. Exits 0 on success.
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

let current = null;
(async () => {
  const [port, name, picture] = process.argv.slice(2);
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
    page.setDefaultTimeout(20000);
    const problems = [];
    page.on("console", (m) => m.type() === "error" && problems.push(`console: ${m.text()}`));
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    page.on("response", (r) => r.status() >= 400 && problems.push(`${r.status()} ${r.url()}`));
    process.on("exit", () => problems.length && console.error(problems.join("\n")));
    const response = await page.goto(`http://${name}/`);
    current = page;
    if (!response || !response.ok()) throw new Error(`GET / answered ${response && response.status()}: ${await page.content()}`);
    await page.click("#nav-profiles");
    await page.waitForSelector("#profiles-row-default");

    // Create with an uploaded PNG; the ID is suggested from the name.
    await page.click("#profiles-new");
    await page.fill("#profiles-name", "Book Club");
    await page.waitForFunction(() => document.getElementById("profiles-id").value === "book-club");
    await page.fill("#profiles-id", "club");
    await page.setInputFiles("#profiles-image", picture);
    await page.waitForFunction(() => document.getElementById("profiles-image-status").dataset.uploadId.length > 0);
    await page.fill("#profiles-color", "#aa3300");
    await page.click("#profiles-save");
    await page.waitForSelector("#profiles-row-club img");
    await page.waitForFunction(() => document.querySelector("#profiles-row-club img").naturalWidth === 24);

    // Edit.
    await page.click("#profiles-edit-club");
    await page.fill("#profiles-emoji", "\u{1F4DA}");
    await page.click("#profiles-save");
    await page.waitForFunction(() =>
      (document.querySelector("#profiles-row-club .profile-name")?.textContent ?? "").startsWith("\u{1F4DA}"));

    // Switch.
    await page.selectOption("#profile-switcher", "club");
    await page.waitForFunction(() => document.getElementById("profiles-row-club").dataset.selected === "true");

    // Remove after typing the name.
    await page.click("#profiles-remove-club");
    await page.waitForSelector("#profiles-removal-impact");
    if (!(await page.isDisabled("#profiles-removal-submit"))) throw new Error("removal enabled before confirmation");
    await page.fill("#profiles-removal-confirm", "Book Club");
    await page.click("#profiles-removal-submit");
    await page.waitForFunction(() => !document.getElementById("profiles-row-club"));
    await page.waitForFunction(() => document.getElementById("profile-switcher").value === "default");
    console.log("ok");
  } catch (e) {
    if (current) {
      console.error("page text:", await current.evaluate(() => document.body.innerText).catch(() => "?"));
      console.error("a call:", await current.evaluate(() =>
        window._tarnwick.call("desktoplifecycle.Service.GetState").then((v) => JSON.stringify(v), (e) => `${e.message} ${e.status} ${JSON.stringify(e.data)}`)).catch((e) => `${e}`));
    }
    throw e;
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
