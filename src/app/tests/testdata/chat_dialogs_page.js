// Drives a real Chromium through the tailnet stand-in to the chat page's dialogs: the fake
// CLI's Edit is denied with a message, its questions are answered after one refused try, and
// a secret question (asked once this script writes "ask-secret" into the fake's folder) takes
// a password field. Saves a screenshot; exits 0 and prints "ok".
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

(async () => {
  const [port, name, screenshot, fakeDir] = process.argv.slice(2);
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), "tw-chromium-"));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1100, height: 1000 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", `--host-resolver-rules=MAP ${name}:80 127.0.0.1:${port}`,
    ],
  });
  const page = context.pages()[0] || (await context.newPage());
  const logs = [];
  page.on("console", (m) => logs.push(m.text()));
  page.on("pageerror", (e) => logs.push(String(e)));
  const textOf = (sel) => page.$eval(sel, (e) => e.textContent);
  const waitText = (sel, want) =>
    page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want], { timeout: 20000 });
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    await page.goto(`http://${name}/`);
    await page.click("#nav-chat", { timeout: 20000 });
    await page.fill("#chat-body", "Tidy my notes");
    await page.click("#chat-send");

    // The permission dialog, denied with a message.
    await waitText("#chat-permission-title", "The Agent wants to change a file");
    expectEqual(await textOf("#chat-permission dd[data-field=file]"), "/notes/todo.txt", "file");
    expectEqual(await textOf("#chat-permission-diff .del"), "- old line", "diff");
    expectEqual(await page.$("#chat-permission-always"), null, "always allow offered");
    await page.screenshot({ path: screenshot, fullPage: true });
    await page.fill("#chat-permission-message", "  not that file  ");
    await page.click("#chat-permission-deny");

    // The questions: one refused try, then an answer.
    await waitText("#chat-question-1 legend", "Colour");
    await page.check("#chat-question-0-option-0");
    await page.check("#chat-question-0-option-1");
    await page.fill("#chat-question-other-0", " Wed ");
    await page.click("#chat-question-answer");
    await waitText("#chat-question-error", "Answer \u201cColour?\u201d.");
    await page.check("#chat-question-1-option-0");
    await page.click("#chat-question-answer");
    await page.waitForSelector("#chat-question", { state: "detached" });
    await page.waitForFunction(() => document.querySelector(".chat-message.agent")?.dataset.state === "completed");
    const users = await page.$$eval(".chat-message.user .chat-text", (els) => els.map((e) => e.textContent));
    expectEqual(users.join("|"), "Tidy my notes|> Which days?\n\nMon, Tue, Wed\n\n> Colour?\n\nRed", "answer bubble");

    // The secret question.
    fs.writeFileSync(path.join(fakeDir, "ask-secret"), "");
    await page.waitForSelector("#chat-question-other-0[type=password]", { timeout: 20000 });
    await page.fill("#chat-question-other-0", "hunter2");
    await page.click("#chat-question-answer");
    await waitText(".chat-message.user:last-of-type .chat-text", "> API token?\n\n(answer hidden)");
    if ((await page.content()).includes("hunter2")) throw new Error("the secret shows on the page");
    console.log("ok");
  } catch (e) {
    throw new Error(`${e.message}\npage: ${(await page.content()).slice(0, 3000)}\nconsole: ${logs.join("\n")}`);
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
