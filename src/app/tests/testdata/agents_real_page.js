// Drives a real Chromium through the tailnet stand-in while the real Claude Code CLI talks to the
// scripted model server: the user asks Halvor on the chat page for a research scout, Halvor's
// reply shows its create_agent call, and the Agents page then lists the new Agent. Saves a
// screenshot; exits 0 and prints "ok".
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

(async () => {
  const [port, name, screenshot] = process.argv.slice(2);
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
  // The tab had chosen Halvor before (the chat page's Agent list comes from the dashboard,
  // which this world does not serve).
  await context.addInitScript(() =>
    window.sessionStorage.setItem("tarnwick.profile-selection", JSON.stringify({ profileId: "default", agentId: "assistant" })),
  );
  const page = context.pages()[0] || (await context.newPage());
  const logs = [];
  page.on("console", (m) => logs.push(m.text()));
  page.on("pageerror", (e) => logs.push(String(e)));
  const last = ".chat-message.agent:last-of-type";
  const wait = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 90000 });
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    await page.goto(`http://${name}/`);
    await page.click("#nav-chat", { timeout: 20000 });
    await page.waitForSelector("#chat-body");
    expectEqual(await page.$eval("#chat-agent", (e) => e.value), "assistant", "chat Agent");

    await page.fill("#chat-body", "Make me a research scout, please.");
    await page.click("#chat-send");
    await wait((s) => document.querySelector(s)?.dataset.state === "completed", last);
    expectEqual(await page.$eval(`${last} .chat-text`, (e) => e.textContent), "Scout is ready.", "Halvor's reply");
    expectEqual(await page.$eval(`${last} .chat-tool-name`, (e) => e.textContent), "create_agent", "tool row");

    await page.click("#nav-agents");
    await page.waitForSelector("#agents-node-agent-scout", { timeout: 20000 });
    const row = (part) => page.$eval(`#agents-node-agent-scout .agents-entry-${part}`, (e) => e.textContent);
    expectEqual(await row("name"), "Scout", "listed name");
    expectEqual(await row("sub"), "Finds sources", "listed role");
    await page.screenshot({ path: screenshot, fullPage: true });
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
