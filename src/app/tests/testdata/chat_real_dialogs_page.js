// Drives a real Chromium through the tailnet stand-in to the chat page while the real Claude
// Code CLI, in its default permission mode, talks to the scripted model server: a Write denied
// with a message, a command allowed once, a question answered in a password field (only
// "(answer hidden)" shows), and, after this script had the CLI's saved session removed (it
// writes "drop-session" into the gates folder and waits for "session-dropped"), a message that
// starts over behind a reset divider. Saves screenshots into the output folder; exits 0 and
// prints "ok".
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

(async () => {
  const [port, name, outDir, gates, agentDir, secret] = process.argv.slice(2);
  const question = "Which API token should I use?";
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
  const last = ".chat-message.agent:last-of-type";
  const textOf = (sel) => page.$eval(sel, (e) => e.textContent);
  const wait = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 60000 });
  const waitText = (sel, want) => wait(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want]);
  const waitState = (want) => wait(([s, w]) => document.querySelector(s)?.dataset.state === w, [last, want]);
  const send = async (text) => {
    await page.fill("#chat-body", text);
    await page.click("#chat-send");
  };
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    await page.goto(`http://${name}/`);
    await page.click("#nav-chat", { timeout: 20000 });
    await page.waitForSelector("#chat-body");

    // The Write is denied with a message; the command after it is allowed once.
    await send("Tidy my notes");
    await waitText("#chat-permission-title", "The Agent wants to change a file");
    expectEqual(await textOf("#chat-permission dd[data-field=file]"), `${agentDir}/notes.txt`, "file");
    expectEqual(await textOf("#chat-permission-diff .add"), "+ new line", "diff");
    await page.screenshot({ path: path.join(outDir, "chat-real-chromium-permission.png"), fullPage: true });
    await page.fill("#chat-permission-message", "  not that file  ");
    await page.click("#chat-permission-deny");
    await waitText("#chat-permission-title", "The Agent wants to run a command");
    expectEqual(await textOf("#chat-permission dd[data-field=command]"), `touch ${agentDir}/allowed.txt`, "command");
    await page.click("#chat-permission-allow-once");
    await page.waitForSelector("#chat-permission", { state: "detached", timeout: 60000 });
    await waitState("completed");
    await waitText(`${last} .chat-text`, "Done tidying.");

    // The question takes a password field; the chat shows only that it was answered.
    await send("I need a token");
    await page.waitForSelector("#chat-question-other-0[type=password]", { timeout: 60000 });
    await page.fill("#chat-question-other-0", secret);
    await page.click("#chat-question-answer");
    await page.waitForSelector("#chat-question", { state: "detached", timeout: 60000 });
    await waitText(`${last} .chat-text`, "Thanks, noted.");
    await waitState("completed");
    const users = await page.$$eval(".chat-message.user .chat-text", (els) => els.map((e) => e.textContent));
    expectEqual(users.pop(), `> ${question}\n\n(answer hidden)`, "answer bubble");
    if ((await page.content()).includes(secret)) throw new Error("the secret shows on the page");
    await page.screenshot({ path: path.join(outDir, "chat-real-chromium-question.png"), fullPage: true });

    // The CLI's saved session is gone: one fresh start behind a reset divider.
    fs.writeFileSync(path.join(gates, "drop-session"), "");
    for (let i = 0; i < 3000 && !fs.existsSync(path.join(gates, "session-dropped")); i++) {
      await new Promise((r) => setTimeout(r, 20));
    }
    if (!fs.existsSync(path.join(gates, "session-dropped"))) throw new Error("the session was not dropped");
    await send("Are you still there?");
    await waitText(`${last} .chat-text`, "Still here.");
    await waitState("completed");
    await wait(() => document.querySelectorAll(".chat-divider").length === 1);
    if ((await page.content()).includes("No conversation found")) throw new Error("the CLI's error shows");
    await page.screenshot({ path: path.join(outDir, "chat-real-chromium-session-reset.png"), fullPage: true });
    console.log("ok");
  } catch (e) {
    throw new Error(`${e.message}\npage: ${(await page.content()).slice(0, 4000)}\nconsole: ${logs.join("\n")}`);
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
