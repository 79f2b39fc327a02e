// Drives a real Chromium through the tailnet stand-in to the chat page: a reply that streams
// while the fake CLI waits for the files this script writes into its folder, a queued message
// taken back, and a stopped reply. Saves a screenshot; exits 0 and prints "ok".
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

(async () => {
  const [port, name, screenshot, fakeDir] = process.argv.slice(2);
  const go = (file) => fs.writeFileSync(path.join(fakeDir, file), "");
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), "tw-chromium-"));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1100, height: 900 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", `--host-resolver-rules=MAP ${name}:80 127.0.0.1:${port}`,
    ],
  });
  const page = context.pages()[0] || (await context.newPage());
  const logs = [];
  page.on("console", (m) => logs.push(m.text()));
  page.on("pageerror", (e) => logs.push(String(e)));
  const lastAgent = ".chat-message.agent:last-of-type";
  const textOf = (sel) => page.$eval(sel, (e) => e.textContent);
  const waitText = (sel, want) =>
    page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want], { timeout: 20000 });
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    // The answer to a take-back comes 300 ms late, after the queue's change, as on a busy machine.
    await page.addInitScript(() => {
      const real = window.fetch.bind(window);
      window.fetch = async (input, init) => {
        const answer = await real(input, init);
        if (typeof init?.body === "string" && init.body.includes("DequeueQueuedMessage"))
          await new Promise((resolve) => setTimeout(resolve, 300));
        return answer;
      };
    });
    await page.goto(`http://${name}/`);
    await page.click("#nav-chat", { timeout: 20000 });
    await page.waitForSelector("#chat-body");

    // Enter sends; the first chunk shows while the CLI waits.
    await page.fill("#chat-body", "What is the weather?");
    await page.press("#chat-body", "Enter");
    await waitText(".chat-message.user .chat-text", "What is the weather?");
    await waitText(`${lastAgent} .chat-text`, "Let me look. ");
    await page.waitForSelector("#chat-stop");

    // A second message queues behind it and is taken back into the composer.
    await page.fill("#chat-body", "Second thoughts");
    await page.click("#chat-send");
    await waitText("#chat-queued-body", "Second thoughts");
    await page.click("#chat-take-back");
    await page.waitForSelector("#chat-queued", { state: "detached" });
    // The queue's change can come before the answer that puts the text back in the composer.
    await page.waitForFunction(() => document.querySelector("#chat-body").value === "Second thoughts", null, {
      timeout: 20000,
    });
    await page.fill("#chat-body", "");

    // The tool row and the text before a possible marker; then the clean reply.
    go("go1");
    await waitText(".chat-tool-name", "get_topic");
    await waitText(`${lastAgent} .chat-text`, "Let me look. It is sunny.");
    if (!(await textOf(".chat-tool-input")).includes("weather")) throw new Error("tool input preview");
    if (!/^\d+ ms$/.test(await textOf(".chat-tool-ms"))) throw new Error("tool ms: " + (await textOf(".chat-tool-ms")));
    go("go2");
    await page.waitForFunction((s) => document.querySelector(s)?.dataset.state === "completed", lastAgent);
    expectEqual(await textOf(`${lastAgent} .chat-text`), "Let me look. It is sunny.", "clean reply");
    // The reply just finished shows its figures without leaving the chat.
    await page.waitForFunction((s) => (document.querySelector(s)?.textContent ?? "").includes("7 in · 5 out"), `${lastAgent} .chat-meta`);
    await page.waitForSelector("#chat-stop", { state: "detached" });
    await page.screenshot({ path: screenshot, fullPage: true });

    // Stop keeps the partial reply.
    await page.fill("#chat-body", "Tell me more");
    await page.click("#chat-send");
    await waitText(`${lastAgent} .chat-text`, "A partial answer");
    await page.click("#chat-stop");
    await page.waitForFunction((s) => document.querySelector(s)?.dataset.state === "canceled", lastAgent);
    expectEqual(await textOf(`${lastAgent} .chat-text`), "A partial answer", "partial reply");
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
