// The browser half of chat_bench: a signed-in remote browser on the tailnet name over HTTPS
// (port 443 of the node, mapped to the loopback port given). Waits for the file round-N in the
// gates folder, then presses Send on the chat page and, once the Turn has completed, prints
// "stamp N SENT PAINTED IN_DOCUMENT FIRST_FRAME": wall-clock milliseconds of Send pressed, of the
// reply's first text painted, of that text first in the document, and of the start of the frame
// that draws it (stamp.js).
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");
// The page's stamps of one round, the same as the window's.
const stamp = fs.readFileSync(path.join(__dirname, "stamp.js"), "utf8");

(async () => {
  const [port, name, gates, rounds] = process.argv.slice(2);
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), "tw-bench-"));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1100, height: 900 },
    // The stand-in node's certificate is self-signed; the handshake is the same as with a real one.
    ignoreHTTPSErrors: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", `--host-resolver-rules=MAP ${name}:443 127.0.0.1:${port}`,
    ],
  });
  try {
    const page = context.pages()[0] || (await context.newPage());
    await context.addCookies([{ name: "tarnwick_session", value: "bench", domain: name, path: "/", secure: true }]);
    await page.goto(`https://${name}/`);
    await page.click("#nav-chat", { timeout: 20000 });
    await page.waitForSelector("#chat-body");
    for (let r = 1; r <= Number(rounds); r++) {
      while (!fs.existsSync(path.join(gates, `round-${r}`))) await new Promise((res) => setTimeout(res, 5));
      // The session reset between rounds reloads the history, which then holds the finished
      // messages; the round starts once the visit's own list is empty again.
      await page.waitForFunction(() => document.querySelectorAll(".chat-message").length === 0, null, {
        timeout: 60000,
        polling: 20,
      });
      await page.evaluate(`(${stamp})(${r})`);
      await page.waitForFunction(
        () => window.__bench.t1 > 0 && window.__bench.reply()?.dataset.state === "completed",
        null,
        { timeout: 60000, polling: 20 },
      );
      const [sent, painted, inDocument, firstFrame] = await page.evaluate(() => [
        performance.timeOrigin + window.__bench.t0,
        performance.timeOrigin + window.__bench.t1,
        performance.timeOrigin + window.__bench.tm,
        performance.timeOrigin + window.__bench.tf,
      ]);
      console.log(
        `stamp ${r} ${sent.toFixed(3)} ${painted.toFixed(3)} ${inDocument.toFixed(3)} ${firstFrame.toFixed(3)}`,
      );
    }
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
