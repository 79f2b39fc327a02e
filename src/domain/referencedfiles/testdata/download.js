// Opens a referenced file's download URL in a real Chromium: it must be saved as a download
// with its own name and never rendered as a page. Prints "ok" and exits 0 on success.
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

(async () => {
  const [url, wantName, wantBody] = process.argv.slice(2);
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), "tw-chromium-"));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    acceptDownloads: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  try {
    const page = context.pages()[0] || (await context.newPage());
    let ran = false;
    page.on("dialog", async (d) => {
      ran = true;
      await d.dismiss();
    });
    const downloaded = page.waitForEvent("download", { timeout: 20000 });
    await page.goto(url).catch(() => {});  // "Download is starting" when it is saved
    const d = await downloaded;
    if (d.suggestedFilename() !== wantName) throw new Error(`name: ${d.suggestedFilename()}`);
    const body = fs.readFileSync(await d.path(), "utf8");
    if (body !== wantBody) throw new Error(`body: ${body}`);
    if (ran) throw new Error("the page's script ran");
    console.log("ok");
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
