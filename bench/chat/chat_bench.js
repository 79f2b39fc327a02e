// The browser half of chat_bench: a signed-in remote browser on the tailnet name over HTTPS
// (port 443 of the node, mapped to the loopback port given). Waits for the file round-N in the
// gates folder, then presses Send on the chat page and, once the Turn has completed, prints
// "stamp N SENT PAINTED IN_DOCUMENT FIRST_FRAME": wall-clock milliseconds of Send pressed, of the
// first frame drawn after the reply's first chunk, of that chunk's text first in the document,
// and of the first animation frame after that.
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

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
      await page.evaluate((round) => {
        // The new reply is the agent message of a Turn not on the page before Send.
        const turns = () => [...document.querySelectorAll(".chat-message.agent")];
        const before = new Set(turns().map((m) => m.dataset.turn));
        const b = (window.__bench = { t0: 0, t1: 0, tm: 0, tf: 0, reply: () => turns().find((m) => !before.has(m.dataset.turn)) });
        const seen = () => {
          const m = b.reply();
          const t = m && m.querySelector(".chat-text");
          return !!t && t.textContent.length > 0;
        };
        const obs = new MutationObserver(() => {
          if (b.t1 || !seen()) return;
          obs.disconnect();
          b.t1 = -1;
          b.tm = performance.now();
          requestAnimationFrame(() => {
            b.tf = performance.now();
            requestAnimationFrame(() => (b.t1 = performance.now()));
          });
        });
        obs.observe(document.body, { subtree: true, childList: true, characterData: true });
        document.querySelector("#chat-body").value = `Bench round ${round}`;
        b.t0 = performance.now();
        document.querySelector("#chat-send").click();
      }, r);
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
