// The browser half of chat_bench: waits for the file round-N in the gates folder, then presses
// Send on the chat page with a stamp and prints "stamp N MS" (Send pressed to the first frame
// drawn after the reply's first chunk) once the Turn has completed.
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
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", `--host-resolver-rules=MAP ${name}:80 127.0.0.1:${port}`,
    ],
  });
  try {
    const page = context.pages()[0] || (await context.newPage());
    await page.goto(`http://${name}/`);
    await page.click("#nav-chat", { timeout: 20000 });
    await page.waitForSelector("#chat-body");
    for (let r = 1; r <= Number(rounds); r++) {
      while (!fs.existsSync(path.join(gates, `round-${r}`))) await new Promise((res) => setTimeout(res, 5));
      await page.evaluate((round) => {
        const b = (window.__bench = { t0: 0, t1: 0 });
        const n = document.querySelectorAll(".chat-message.agent").length;
        const seen = () => {
          const m = document.querySelectorAll(".chat-message.agent");
          if (m.length <= n) return false;
          const t = m[m.length - 1].querySelector(".chat-text");
          return !!t && t.textContent.length > 0;
        };
        const obs = new MutationObserver(() => {
          if (b.t1 || !seen()) return;
          obs.disconnect();
          b.t1 = -1;
          requestAnimationFrame(() => requestAnimationFrame(() => (b.t1 = performance.now())));
        });
        obs.observe(document.body, { subtree: true, childList: true, characterData: true });
        document.querySelector("#chat-body").value = `Bench round ${round}`;
        b.t0 = performance.now();
        document.querySelector("#chat-send").click();
      }, r);
      await page.waitForFunction(() => {
        const b = window.__bench;
        const m = document.querySelectorAll(".chat-message.agent");
        return b.t1 > 0 && m.length > 0 && m[m.length - 1].dataset.state === "completed";
      }, null, { timeout: 60000, polling: 20 });
      const ms = await page.evaluate(() => window.__bench.t1 - window.__bench.t0);
      console.log(`stamp ${r} ${ms.toFixed(1)}`);
    }
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
