// Opens each address given, as it is written (no resolver rules, as a user pastes it into a
// browser on the same machine), and checks that the app answers there. The stand-in's own
// certificate is not one a browser trusts: its warning is accepted, as a user would. Prints "ok".
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

(async () => {
  const urls = process.argv.slice(2);
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), "tw-chromium-"));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    ignoreHTTPSErrors: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  try {
    const page = context.pages()[0] || (await context.newPage());
    for (const url of urls) {
      const res = await page.goto(url);
      const text = await page.evaluate(() => document.body.innerText);
      if (!res || res.status() !== 200 || !text.includes("served here")) {
        throw new Error(`${url}: status ${res && res.status()} at ${page.url()}: ${text.slice(0, 200)}`);
      }
    }
    console.log("ok");
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
