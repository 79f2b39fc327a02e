// Drives the Skills page in a real Chromium through the tailnet UI server stand-in, after the
// window's part: Open folder is refused here, a Skill is dragged out of its Group, the Group is
// renamed after its references are shown, a Skill is copied into the second Profile, one is
// created (its missing name refused first) and edited with access for one Agent, three are
// moved to Ungrouped, a bulk delete stops part-way, a broken Skill is removed by its typed id,
// and a second page follows the first's changes. Prints "ok" when every check passed.
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");
const { misfits, SMALLEST } = require("../../../platform/webapp/testing/scripts/fit.js");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}
async function waitText(page, selector, text) {
  await page.waitForFunction(
    ([s, t]) => (document.querySelector(s)?.textContent ?? "").includes(t),
    [selector, text],
  );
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
    const open = async (ready) => {
      const page = await context.newPage();
      page.setDefaultTimeout(20000);
      page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
      const response = await page.goto(`http://${name}/`);
      if (!response || !response.ok()) throw new Error(`GET / answered ${response && response.status()}`);
      await page.click("#nav-skills");
      await page.waitForSelector(ready);
      return page;
    };
    const page = await open("[data-group='crew']");
    current = page;

    // Open folder is the window's: no button here, and the call itself is refused.
    expectEqual(await page.locator(".skills-open").count(), 0, "Open folder buttons");
    const refused = await page.evaluate(() =>
      window._tarnwick.call("skills.SkillsService.OpenSkill", { profileId: "default", id: "tarvo-crew-one" }).then(
        () => "opened",
        (e) => e.message,
      ),
    );
    expectEqual(refused, "native call required", "Open folder from the browser");

    // Out of its Group to the end of the top level, by dragging.
    await page.dragAndDrop("[data-id='tarvo-crew-two']", "#skills-drop-end");
    await page.waitForSelector("[data-id='tarvo-two']");

    // The rename shows the references first.
    await page.click("#skills-group-rename-crew");
    await waitText(page, "#skill-group-references", "No other Skill names the Skills of this Group.");
    await page.fill("#skill-group-name", "Gang");
    await page.click("#skill-group-save");
    await waitText(page, "#skills-status", "Renamed the Group Crew to Gang.");
    await page.waitForSelector("[data-id='tarvo-gang-one']");

    // A copy into the second Profile.
    await page.click("[data-id='tarvo-two'] .skills-copy");
    await page.waitForSelector("#skill-copy-pick-agent-wes");
    await page.click("#skill-copy-save");
    await waitText(page, "#skills-status", "Copied two to Work as two.");

    // A Skill made here as in the window: without a name the error stands under the field.
    await page.click("#skills-create");
    await page.click("#skill-form-save");
    await waitText(page, "#skill-form-name-error", "Give the Skill a name.");
    await page.fill("#skill-form-name", "From Chromium");
    await page.fill("#skill-form-description", "Made in the browser");
    await page.click("#skill-form-save");
    await waitText(page, "#skills-status", "Created From Chromium.");
    await page.waitForSelector("[data-id='tarvo-from-chromium']");

    // Edited: a quote and a line break in the description, and access for ann alone.
    await page.click("[data-id='tarvo-from-chromium'] .skills-row-actions button:first-child");
    await page.waitForFunction(() => document.getElementById("skill-form-name")?.value === "From Chromium");
    await page.fill("#skill-form-description", 'Says "hi"\nthen');
    await page.waitForFunction(() => document.getElementById("skill-form-pick-all")?.checked === true);
    await page.click("#skill-form-pick-all");
    await page.waitForFunction(
      () => !document.getElementById("skill-form-pick-all").checked && !document.getElementById("skill-form-picker").dataset.busy,
    );
    await page.click("#skill-form-pick-agent-ann");
    await page.waitForFunction(() => document.getElementById("skill-form-pick-agent-ann").checked);
    await page.click("#skill-form-save");
    await waitText(page, "#skills-status", "Saved From Chromium.");
    await waitText(page, "[data-id='tarvo-from-chromium'] .skills-access", "Assigned to ann");

    // The three Skills of a Group moved to Ungrouped at once.
    const select = async (id) => page.check(`[data-id='${id}'] input[type=checkbox]`);
    for (const id of ["tarvo-batch-red", "tarvo-batch-green", "tarvo-batch-blue"]) await select(id);
    await waitText(page, "#skills-bulk-count", "3 Skills selected");
    await page.selectOption("#skills-bulk-folder", "");
    await page.click("#skills-bulk-move");
    await waitText(page, "#skills-status", "Moved 3 Skills.");
    await page.waitForSelector("[data-id='tarvo-blue']");

    // A bulk delete whose third folder cannot be removed stops there and says so.
    for (const id of ["tarvo-red", "tarvo-green", "tarvo-blue"]) await select(id);
    await waitText(page, "#skills-bulk-count", "3 Skills selected");
    await page.click("#skills-bulk-delete");
    await waitText(page, "#skills-status", "stopped after applying changes to 2 of 3");
    await page.waitForFunction(
      () => !!document.querySelector("[data-id='tarvo-blue']") && !document.querySelector("[data-id='tarvo-red']"),
    );

    // A broken Skill removed by typing its id; a near miss is refused under the field.
    await page.click("[data-id='tarvo-wreck'] .skills-row-actions button:first-child");
    await page.waitForSelector("#skill-remove-confirmation");
    await page.fill("#skill-remove-confirmation", "TARVO-WRECK");
    await page.click("#skill-remove-submit");
    await waitText(page, "#skill-remove-confirmation-error", "Enter the Skill ID exactly to confirm removal.");
    await page.fill("#skill-remove-confirmation", "tarvo-wreck");
    await page.click("#skill-remove-submit");
    await waitText(page, "#skills-status", "Removed tarvo-wreck.");
    await page.waitForFunction(() => !document.querySelector("[data-id='tarvo-wreck']"));

    expectEqual(await misfits(page), "", "at 1100 x 740");
    await page.screenshot({ path: screenshot, fullPage: true });
    await page.setViewportSize(SMALLEST);
    expectEqual(await misfits(page), "", "at the smallest size");
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-smallest.png") });
    await page.setViewportSize({ width: 1100, height: 740 });

    // A second page follows the first's changes through "skills:changed".
    const second = await open("[data-group='gang']");
    await page.click("#skills-create-group");
    await page.fill("#skill-group-name", "Later");
    await page.click("#skill-group-save");
    await second.waitForSelector("[data-group='later']");
    await second.close();
    if (problems.length) throw new Error(problems.join("\n"));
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
