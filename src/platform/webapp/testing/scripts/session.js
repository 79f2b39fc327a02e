// What most page scripts do around their checks: Debian's chromium signed in to the tailnet
// stand-in (its name mapped to 127.0.0.1:<port>, the test login's cookie set), the main UI opened
// at 1100 x 740, page errors collected, and on a failure the stack and the page's text printed
// and exit status 1. `checks(page, expectEqual)` runs the script's own steps; "ok" is printed
// when they passed and no page error came.
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

function runSignedIn(port, name, checks) {
  let current = null;
  (async () => {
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
    try {
      await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
      const problems = [];
      const page = await context.newPage();
      current = page;
      page.setDefaultTimeout(20000);
      page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
      const response = await page.goto(`http://${name}/`);
      if (!response || !response.ok()) throw new Error(`GET / answered ${response && response.status()}`);
      await checks(page, expectEqual);
      expectEqual(problems.join("; "), "", "page problems");
      console.log("ok");
    } finally {
      await context.close();
      fs.rmSync(userDir, { recursive: true, force: true });
    }
  })().catch(async (e) => {
    console.error(e.stack || String(e));
    if (current) {
      try {
        console.error((await current.evaluate(() => document.getElementById("content")?.innerText ?? "")).slice(0, 4000));
      } catch {}
    }
    process.exit(1);
  });
}

module.exports = { expectEqual, runSignedIn };
