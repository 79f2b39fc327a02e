// Drives the Services page in a real Chromium through the tailnet UI server stand-in, after the
// window's part: a Group is made, a Service filed into it through its row's Group menu and the
// Group deleted again, which leaves the Service Ungrouped. Prints "ok" when every check passed.
const { misfits } = require("../../../platform/webapp/testing/scripts/fit.js");
const { runSignedIn } = require("../../../platform/webapp/testing/scripts/session.js");

const [port, name, sketch, screenshot] = process.argv.slice(2);
runSignedIn(port, name, async (page, expectEqual) => {
  await page.click("#nav-services");
  await page.waitForSelector(`#services-service-${sketch}`);
  const status = (want) => page.waitForFunction((w) => document.querySelector("#services-status")?.textContent === w, want);

  await page.fill("#services-group-name-default", "Drafts");
  await page.press("#services-group-name-default", "Enter");
  await status("Created the Group Drafts.");
  const id = await (
    await page.waitForFunction(() => document.querySelector(".services-group[data-name='Drafts']")?.dataset.group || null)
  ).jsonValue();
  await page.selectOption(`#services-group-of-${sketch}`, { label: "Drafts" });
  await status("Moved Old sketch into Drafts.");
  await page.waitForSelector(`#services-group-${id} #services-service-${sketch}`);
  expectEqual(await misfits(page), "", "at 1100 x 740");
  await page.screenshot({ path: screenshot, fullPage: true });

  await page.click(`#services-group-${id} .services-group-delete`);
  await status("Deleted the Group Drafts; its Services are Ungrouped.");
  await page.waitForSelector(`#services-group-${id}`, { state: "detached" });
  expectEqual(await page.inputValue(`#services-group-of-${sketch}`), "", "the Service's Group after the delete");
});
