// Drives a real Chromium through the tailnet stand-in to a chat of 300 saved Turns: scrolling
// to the top reaches the first message with only the rows near the view in the document, and
// back at the end a new Turn streams in (the fake CLI waits for the file "goL" in its folder).
// Exits 0 and prints "ok".
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

(async () => {
  const [port, name, screenshot, fakeDir, fewRows] = process.argv.slice(2);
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
  const rows = () => page.$$eval(".chat-bubble, .chat-message", (es) => es.length);
  const shown = (text) =>
    page.evaluate((t) => [...document.querySelectorAll(".chat-text")].some((e) => e.textContent.includes(t)), text);
  const waitShown = (text) =>
    page.waitForFunction(
      (t) => [...document.querySelectorAll(".chat-text")].some((e) => e.textContent.includes(t)),
      text,
      { timeout: 20000 },
    );
  const fewer = async (what) => {
    const n = await rows();
    if (!(n > 0 && n < Number(fewRows))) throw new Error(`${what}: ${n} rows in the document`);
  };
  const lastAgent = ".chat-message.agent:last-of-type .chat-text";
  const waitText = (want) =>
    page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [lastAgent, want], { timeout: 20000 });
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    await page.goto(`http://${name}/`);
    await page.click("#nav-chat", { timeout: 20000 });
    await page.waitForSelector("#chat-older");
    await waitShown("Reply 299");

    // Up through all 600 saved messages, a page at a time, to the very first one.
    await page.waitForFunction(
      () => {
        const el = document.querySelector("#chat-messages");
        el.scrollTop = 0;
        el.dispatchEvent(new Event("scroll"));
        const first = document.querySelector("#chat-history .chat-bubble .chat-text");
        return !document.querySelector("#chat-older") && first?.textContent === "Question 0";
      },
      null,
      { timeout: 60000, polling: 50 },
    );
    await fewer("at the top");
    if (await shown("Reply 299")) throw new Error("the newest reply is still in the document at the top");
    await page.screenshot({ path: screenshot });

    // Dragged to the middle, the view shows rows there, not an empty spacer.
    await page.$eval("#chat-messages", (el) => {
      el.scrollTop = el.scrollHeight / 2;
      el.dispatchEvent(new Event("scroll"));
    });
    await page.waitForFunction(
      () => {
        const view = document.querySelector("#chat-messages").getBoundingClientRect();
        const first = document.querySelector("#chat-history .chat-bubble .chat-text");
        return (
          !first?.textContent.includes("Question 0") &&
          [...document.querySelectorAll("#chat-history .chat-bubble")].some((b) => {
            const r = b.getBoundingClientRect();
            return r.bottom > view.top && r.top < view.bottom;
          })
        );
      },
      null,
      { timeout: 20000 },
    );

    // Back to the newest, and a new Turn.
    await page.click("#chat-jump");
    await waitShown("Reply 299");
    await page.fill("#chat-body", "Are you there?");
    await page.click("#chat-send");
    await waitText("Still here");
    fs.writeFileSync(path.join(fakeDir, "goL"), "");
    await waitText("Still here after all");
    await fewer("after a new Turn");
    console.log("ok");
  } catch (e) {
    throw new Error(`${e.message}\nrows: ${await rows()}\nconsole: ${logs.join("\n")}`);
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
