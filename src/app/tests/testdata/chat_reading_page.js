// Drives a real Chromium through the tailnet stand-in to the chat page: a Markdown reply that
// streams while the fake CLI waits for the file this script writes into its folder, renders as
// its elements and runs none of its script; Copy goes to a recording clipboard; the reply's
// link opens a new tab of the browser and leaves the application's page where it was. Saves a
// screenshot at 1100 x 740; exits 0 and prints "ok".
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");
const { misfits, SMALLEST } = require("../../../platform/webapp/testing/scripts/fit.js");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

(async () => {
  const [port, name, screenshot, fakeDir] = process.argv.slice(2);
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
  const page = context.pages()[0] || (await context.newPage());
  const logs = [];
  page.on("console", (m) => logs.push(m.text()));
  page.on("pageerror", (e) => logs.push(String(e)));
  const reply = ".chat-message.agent:last-of-type .markdown";
  const count = (sel) => page.$$eval(sel, (es) => es.length);
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    await page.goto(`http://${name}/`);
    await page.click("#nav-chat", { timeout: 20000 });
    await page.waitForSelector("#chat-body");
    await page.evaluate(() => {
      Object.defineProperty(navigator, "clipboard", {
        configurable: true,
        value: { writeText: (t) => ((window.copied = t), Promise.resolve()) },
      });
    });
    const startedAt = page.url();
    await page.fill("#chat-body", "Show me **everything**");
    await page.press("#chat-body", "Enter");
    await page.waitForFunction(() => document.querySelector(".chat-message.user .chat-text")?.innerHTML === "Show me **everything**");

    await page.waitForFunction((r) => document.querySelector(`${r} h2`)?.textContent === "A heading", reply, { timeout: 20000 });
    expectEqual(await page.textContent(`${reply} .md-code-lang`), "python", "language while streaming");
    fs.writeFileSync(path.join(fakeDir, "go"), "");
    await page.waitForFunction(() => document.querySelector(".chat-message.agent:last-of-type")?.dataset.state === "completed");

    expectEqual(await count(`${reply} ul > li`), 2, "list items");
    expectEqual(await page.textContent(`${reply} pre code`), 'print("hi")\n', "code block");
    expectEqual(await page.textContent(`${reply} pre code.hljs .hljs-string`), '"hi"', "coloured string");
    expectEqual(await count(`${reply} pre code.hljs .hljs-tag`), 1, "coloured markup as text");
    expectEqual(await count(`${reply} table th`), 2, "table head");
    expectEqual((await page.textContent(`${reply} blockquote`)).trim(), "quoted", "quote");
    expectEqual(await count(`${reply} a`), 1, "links left");
    expectEqual(await page.getAttribute(`${reply} a`, "href"), "https://example.org/docs", "link");
    expectEqual(await count(`${reply} script, ${reply} [onerror], ${reply} img`), 0, "script, handler, image");
    expectEqual(await page.evaluate(() => typeof window.__pwned), "undefined", "nothing ran");
    expectEqual(await misfits(page), "", "at 1100 x 740");
    await page.screenshot({ path: screenshot });
    // At the window's smallest size the reply and the composer still fit.
    await page.setViewportSize(SMALLEST);
    expectEqual(await misfits(page), "", "at the smallest size");
    expectEqual(await page.evaluate(() => document.querySelector("#chat-body").getBoundingClientRect().bottom <= innerHeight), true,
      "the composer on screen at the smallest size");
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-smallest.png") });
    await page.setViewportSize({ width: 1100, height: 740 });

    await page.click(`${reply} .md-copy`);
    await page.waitForFunction(() => window.copied === 'print("hi")');
    await page.click(".chat-message.agent:last-of-type .chat-copy");
    await page.waitForFunction(() => (window.copied ?? "").startsWith("## A heading"));

    const popup = context.waitForEvent("page", { timeout: 10000 });
    await page.click(`${reply} a`);
    const tab = await popup;
    await tab.close();
    expectEqual(page.url(), startedAt, "the application's page");
    expectEqual(await page.evaluate(() => typeof window.__pwned), "undefined", "nothing ran after the clicks");
    console.log("ok");
  } catch (e) {
    const body = (await page.evaluate(() => document.body.innerText).catch(() => "?")).slice(0, 2000);
    throw new Error(`${e.message}\npage: ${body}\nconsole: ${logs.join("\n")}`);
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
