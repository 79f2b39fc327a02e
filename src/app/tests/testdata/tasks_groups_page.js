// Drives the Tasks page in a real Chromium through the tailnet UI server stand-in, after the
// window's part: a Group is renamed here, and the run history of three days is narrowed to
// today, to the last 7 days and to a range of days with no runs. Prints "ok" when every check
// passed.
const { misfits } = require("../../../platform/webapp/testing/scripts/fit.js");
const { runSignedIn } = require("../../../platform/webapp/testing/scripts/session.js");

const [port, name, screenshot] = process.argv.slice(2);
runSignedIn(port, name, async (page, expectEqual) => {
  await page.click("#nav-tasks");
  const waitRuns = (want) =>
    page.waitForFunction((w) => [...document.querySelectorAll(".tasks-run-row")].map((e) => e.dataset.id).join(" ") === w, want);
  await waitRuns("run_day0 run_day1 run_day2");

  // The Group the window renamed, renamed again here.
  await page.click(".tasks-group[data-name='Weekly reports'] .tasks-group-rename");
  await page.fill("#tasks-group-rename-name", "Reports 2026");
  await page.press("#tasks-group-rename-name", "Enter");
  await page.waitForFunction(() => document.querySelector("#tasks-status")?.textContent === "Renamed the Group Weekly reports to Reports 2026.");
  await page.waitForSelector(".tasks-group[data-name='Reports 2026']");

  await page.selectOption("#task-runs-when", "today");
  await waitRuns("run_day0");
  expectEqual(await page.locator("#task-runs-from").count(), 0, "day fields without a custom range");
  await page.selectOption("#task-runs-when", "week");
  await waitRuns("run_day0 run_day1 run_day2");
  await page.selectOption("#task-runs-when", "custom");
  await page.fill("#task-runs-from", "2001-01-01");
  await page.fill("#task-runs-to", "2001-01-02");
  await page.waitForFunction(() => document.querySelectorAll(".tasks-run-row").length === 0);
  expectEqual(await page.textContent(".tasks-history .tasks-empty"), "No runs match.", "an empty range");
  await page.selectOption("#task-runs-when", "today");
  await waitRuns("run_day0");

  expectEqual(await misfits(page), "", "at 1100 x 740");
  await page.screenshot({ path: screenshot, fullPage: true });
});
