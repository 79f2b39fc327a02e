// The browser half of uploads_bench: a signed-in remote browser on the tailnet name over HTTPS
// (port 443 of the node, mapped to the loopback port given). For each round, once the chat page
// is open (reloaded after the first round, so each round starts from an empty composer), prints
// "waiting N" and waits for the file round-N in the gates folder; then gives the file to the
// composer's "Upload from this device" field and, once the finished upload is the composer's
// input source and its progress row is gone, prints "round N START END" (wall-clock
// milliseconds of the file handed to the page and of the upload's end). With UPLOADS_BENCH_PROFILE
// naming a file, the page's JavaScript CPU profile of the last round is written there (the
// DevTools .cpuprofile format).
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

(async () => {
  const [port, name, cookie, file, gates, rounds] = process.argv.slice(2);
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
  const chip = `#chat-sources li[data-path$="/${path.basename(file)}"]`;
  try {
    const page = context.pages()[0] || (await context.newPage());
    await context.addCookies([{ name: "tarnwick_session", value: cookie, domain: name, path: "/", secure: true }]);
    const open = async () => {
      await page.click("#nav-chat", { timeout: 20000 });
      await page.waitForSelector("#chat-body");
    };
    await page.goto(`https://${name}/`);
    await open();
    for (let r = 1; r <= Number(rounds); r++) {
      if (r > 1) {
        await page.reload();
        await open();
      }
      console.log(`waiting ${r}`);
      while (!fs.existsSync(path.join(gates, `round-${r}`))) await new Promise((res) => setTimeout(res, 5));
      await page.click("#chat-add-input");
      const profile = process.env.UPLOADS_BENCH_PROFILE && r === Number(rounds) ? await context.newCDPSession(page) : null;
      if (profile) {
        await profile.send("Profiler.enable");
        await profile.send("Profiler.start");
      }
      const start = Date.now();
      await page.setInputFiles("#chat-upload-files", [file]);
      // One poll for either end: the finished source in the composer, or a refusal shown.
      const outcome = await page.waitForFunction((sel) => {
        const err = document.querySelector(".input-source-uploads .form-error, #chat-input-error");
        if (err && err.textContent) return `failed: ${err.textContent}`;
        return !!document.querySelector(sel) && !document.querySelector(".input-source-uploads li") && "done";
      }, chip, { timeout: 15 * 60 * 1000, polling: 20 });
      const end = Date.now();
      if (profile) {
        const { profile: data } = await profile.send("Profiler.stop");
        fs.writeFileSync(process.env.UPLOADS_BENCH_PROFILE, JSON.stringify(data));
      }
      if ((await outcome.jsonValue()) !== "done") throw new Error(`the upload ${await outcome.jsonValue()}`);
      console.log(`round ${r} ${start} ${end}`);
    }
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
