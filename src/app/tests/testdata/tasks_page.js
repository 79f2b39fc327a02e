// Drives the Tasks page in a real Chromium through the tailnet UI server stand-in, after the
// window's part: the page fits both sizes, "Open folder" is not offered and is refused, a run
// started here shows up live, and a new Task's output folder is chosen in the host file browser,
// where a folder is created (Enter in its name field leaves the Task form unsent), renamed and
// deleted. Prints "ok" when every check passed.
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");
const { misfits, SMALLEST } = require("../../../platform/webapp/testing/scripts/fit.js");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

let current = null;
(async () => {
  const [port, name, screenshot] = process.argv.slice(2);
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), "tw-chromium-"));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1100, height: 740 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", `--host-resolver-rules=MAP ${name}:80 127.0.0.1:${port}`,
    ],
  });
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    const problems = [];
    const page = await context.newPage();
    current = page;
    page.setDefaultTimeout(20000);
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    const response = await page.goto(`http://${name}/`);
    if (!response || !response.ok()) throw new Error(`GET / answered ${response && response.status()}`);
    await page.click("#nav-tasks");
    await page.waitForSelector(".tasks-task[data-name='Inbox digest']");
    await page.waitForSelector(".tasks-run-row[data-id='run_earlier']");

    // Open folder is the window's: no button here, and the call itself is refused.
    await page.click(".tasks-run-row[data-id='run_earlier'] button");
    await page.waitForSelector("#task-run-view");
    expectEqual(await page.locator("#task-run-open-folder").count(), 0, "Open folder buttons");
    const refused = await page.evaluate(() =>
      window._tarnwick.call("tasks.TasksService.OpenTaskRunOutput", { profileId: "default", taskId: "x", runId: "run_earlier" }).then(
        () => "opened",
        (e) => e.message,
      ),
    );
    expectEqual(refused, "native call required", "Open folder from the browser");
    await page.click("#task-run-back");

    // A run started here shows as it goes.
    await page.click(".tasks-task[data-name='Inbox digest'] .tasks-start");
    await page.waitForFunction(() => (document.querySelector("#tasks-status")?.textContent ?? "").startsWith("Started Inbox digest"));
    await page.waitForFunction(
      () => [...document.querySelectorAll(".tasks-run-row")].filter((e) => e.textContent.includes("Inbox digest") && e.dataset.status === "succeeded").length === 2,
    );

    // A new Task's output folder from the host file browser. Only folders made in this dialog
    // can be renamed or deleted here.
    await page.click("#tasks-new");
    // A time typed digit by digit comes out as typed, the field keeping its place between them.
    await page.check("#task-form-scheduled");
    await page.selectOption("#task-form-schedule-kind", "weekly");
    await page.click("#task-form-weekly-time", { position: { x: 14, y: 12 } });
    await page.keyboard.type("0748");
    await page.keyboard.press("Tab");
    expectEqual(await page.inputValue("#task-form-weekly-time"), "07:48", "the typed weekly time");
    await page.uncheck("#task-form-scheduled");
    await page.fill("#task-form-name", "Browser output");
    await page.fill("#task-form-prompt", "Put the week's notes together.");
    await page.check("#task-form-output-folder");
    await page.click("#task-form-output-pick");
    await page.waitForFunction(() => document.querySelector("#file-browser-title")?.textContent === "Choose task output folder");
    await page.fill("#file-browser-go-path", "~/picked");
    await page.press("#file-browser-go-path", "Enter");
    await page.waitForFunction(() => document.querySelector("#file-browser-path")?.textContent === "~/picked");
    const entry = (folder) => `#file-browser-entries li[data-path$="/picked/${folder}"]`;
    await page.waitForSelector(entry("kept"));
    expectEqual(await page.$(`${entry("kept")} button[aria-label="Rename kept"]`), null, "rename of a folder made before");
    expectEqual(await page.$(`${entry("kept")} button[aria-label="Delete kept"]`), null, "delete of a folder made before");
    await page.fill("#file-browser-folder-name", "a/b");
    await page.click("#file-browser-new-folder");
    await page.waitForFunction(
      () => document.querySelector("#file-browser-failure")?.textContent === "enter a folder name without path separators");
    await page.fill("#file-browser-folder-name", "Reports");
    await page.press("#file-browser-folder-name", "Enter");
    await page.waitForSelector(`${entry("Reports")} button[aria-label="Rename Reports"]`);
    expectEqual(await page.$("#file-browser-failure"), null, "the refusal cleared");
    page.once("dialog", (d) => d.accept("Weekly reports"));
    await page.click(`${entry("Reports")} button[aria-label="Rename Reports"]`);
    await page.waitForSelector(`${entry("Weekly reports")} button[aria-label="Delete Weekly reports"]`);
    expectEqual(await page.$(entry("Reports")), null, "the old name");
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-output-folder.png") });
    await page.click(`${entry("Weekly reports")} button[aria-label="Delete Weekly reports"]`);
    await page.waitForFunction((sel) => !document.querySelector(sel), entry("Weekly reports"));
    await page.waitForSelector(entry("kept"));
    await page.fill("#file-browser-folder-name", "Out");
    await page.click("#file-browser-new-folder");
    await page.click(`${entry("Out")} button:has-text("Choose folder")`);
    await page.waitForSelector("#file-browser", { state: "detached" });
    expectEqual(await page.inputValue("#task-form-output-path"), "~/picked/Out", "the chosen output folder");
    // Enter in the dialog's fields went to the dialog, not to the Task form around it.
    expectEqual(await page.$(".tasks-task[data-name='Browser output']"), null, "a Task saved from inside the dialog");
    await page.click("#task-form-save");
    await page.waitForFunction(() => document.querySelector("#tasks-status")?.textContent === "Created Browser output.");

    expectEqual(await misfits(page), "", "at 1100 x 740");
    await page.screenshot({ path: screenshot, fullPage: true });
    await page.setViewportSize(SMALLEST);
    expectEqual(await misfits(page), "", "at the smallest size");
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-smallest.png") });
    expectEqual(problems.join("; "), "", "page problems");
    console.log("ok");
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch(async (e) => {
  console.error(e.stack || String(e));
  if (current) {
    try {
      console.error((await current.evaluate(() => document.getElementById("content")?.innerText ?? "")).slice(0, 4000));
    } catch {}
  }
  process.exit(1);
});
