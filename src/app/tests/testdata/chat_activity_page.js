// Drives a real Chromium through the tailnet stand-in to the activity on the chat page: a saved
// reply's tree folded to its count and opened; a card-only bubble with its Service link; a card
// recorded while a Turn runs (the test records it when "record-card" appears in the fake's
// folder), shown live and again after a reload. Exits 0 and prints "ok".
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
  const waitText = (sel, want) =>
    page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want], { timeout: 20000 });
  const openChat = async () => {
    await page.click("#nav-chat", { timeout: 20000 });
    await page.waitForSelector("#chat-body");
  };
  const tree = '#chat-history .chat-bubble[data-turn="trn-tree"]';
  const card = '#chat-history .chat-bubble[data-turn="trn-card"]';
  const live = ".chat-message.agent:last-of-type";
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    await page.goto(`http://${name}/`);
    await openChat();

    await waitText(`${tree} .chat-activity-summary`, "3 activities");
    expectEqual(await page.$eval(`${tree} details`, (d) => d.open), false, "folded");
    await page.click(`${tree} .chat-activity-summary`);
    expectEqual(await page.$eval(`${tree} details`, (d) => d.open), true, "opened");
    const kinds = await page.$$eval(`${tree} .chat-step`, (es) => es.map((e) => e.dataset.kind).join(","));
    expectEqual(kinds, "thinking,tool,message,message", "rows");
    expectEqual(await page.textContent(`${tree} .chat-step.tool .chat-step-detail`), " <notes.txt>", "tool input");
    await waitText(`${card} .chat-service-name`, "Blog");
    expectEqual(await page.getAttribute(`${card} a.chat-service-url`, "href"), "http://127.0.0.1:4000/", "link");
    await page.screenshot({ path: screenshot, fullPage: true });

    await page.fill("#chat-body", "Start the shop");
    await page.click("#chat-send");
    await waitText(`${live} .chat-text`, "Starting the shop");
    fs.writeFileSync(path.join(fakeDir, "record-card"), "");
    await waitText(`${live} .chat-service-name`, "Shop");
    expectEqual(await page.$eval(`${live} .chat-activity`, (e) => e.dataset.running), "true", "running");
    fs.writeFileSync(path.join(fakeDir, "goS"), "");
    await waitText(`${live} .chat-text`, "The shop runs");
    await page.waitForFunction((s) => document.querySelector(s)?.dataset.running === "false", `${live} .chat-activity`, {
      timeout: 20000,
    });
    await page.reload();
    await openChat();
    await page.waitForFunction(
      () =>
        [...document.querySelectorAll("#chat-history .chat-bubble")].some(
          (b) => b.textContent.includes("The shop runs") && b.querySelector(".chat-service-name")?.textContent === "Shop",
        ),
      null,
      { timeout: 20000 },
    );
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
