// Two tabs of one remote browser on a build without an update feed: the tab that checks is told
// so in one sentence, with no error chain; the other tab, which hears the same result, shows
// nothing. Writes a screenshot of the first tab to argv[4]. Exits 0 on success.
const { runSignedIn } = require("../../../../platform/webapp/testing/scripts/session.js");

const [port, name, screenshot] = process.argv.slice(2);
runSignedIn(port, name, async (asking) => {
  const other = await asking.context().newPage();
  await other.goto(`http://${name}/`);
  for (const p of [asking, other]) await p.waitForSelector("#updates-open", { timeout: 20000 });
  await asking.click("#updates-open");
  await asking.waitForFunction(
    () => document.querySelector("#updates-dialog-description")?.textContent === "This build has no update feed.",
    null,
    { timeout: 20000 },
  );
  const shown = await asking.evaluate(() => ({
    detail: !!document.querySelector("#updates-detail, #updates-error"),
    actions: Array.from(document.querySelectorAll("#updates-dialog .actions button"), (b) => b.textContent),
    text: document.querySelector("#updates-dialog").textContent,
  }));
  if (shown.detail || /invalid|resolve/i.test(shown.text)) throw new Error("an error chain is shown: " + shown.text);
  if (JSON.stringify(shown.actions) !== JSON.stringify(["Close"])) throw new Error("actions: " + shown.actions);
  await asking.bringToFront();
  await asking.screenshot({ path: screenshot });
  // The other tab heard the result before the answer of a call it makes now (one connection,
  // in order): it still shows no dialog.
  await other.evaluate(() => window._tarnwick.call("appupdates.ApplicationUpdateService.GetStatus"));
  if (await other.evaluate(() => !!document.querySelector("#updates-dialog"))) {
    throw new Error("the tab that did not ask shows the check's dialog");
  }
  await asking.click("#updates-primary");
  await asking.waitForSelector("#updates-dialog", { state: "detached", timeout: 20000 });
});
