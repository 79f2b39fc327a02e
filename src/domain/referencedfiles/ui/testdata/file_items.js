// Drives a real Chromium through the tailnet stand-in to the test page of the chat's file
// items: thumbnails, the automatic text preview, the detail view, downloads one by one and
// as the images' archive, and no desktop actions. Exits 0 on success and prints "ok".
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

(async () => {
  const [port, name, screenshot] = process.argv.slice(2);
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), "tw-chromium-"));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    acceptDownloads: true,
    viewport: { width: 1100, height: 900 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", `--host-resolver-rules=MAP ${name}:80 127.0.0.1:${port}`,
    ],
  });
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    const page = context.pages()[0] || (await context.newPage());
    const logs = [];
    const errors = [];
    page.on("console", (m) => logs.push(m.text()));
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(`http://${name}/`);
    try {
      await page.waitForFunction(() => window.rfReady === true, null, { timeout: 20000 });
    } catch (e) {
      throw new Error(`${e.message}\npage: ${(await page.content()).slice(0, 2000)}\nconsole: ${logs.join("\n")}`);
    }
    expectEqual(await page.$$eval(".rf-item", (l) => l.length), 20, "items");
    expectEqual(await page.$eval(".rf-omitted", (e) => e.textContent), "and 2 more files", "omitted");
    try {
      await page.waitForFunction(() =>
        [...document.querySelectorAll("img.rf-thumbnail")].filter((i) => i.complete && i.naturalWidth > 0).length === 2,
        null, { timeout: 15000 });
    } catch (e) {
      const src = await page.$eval("img.rf-thumbnail", (i) => i.src);
      const r = await page.evaluate((u) => fetch(u).then((r) => r.status + " " + r.headers.get("content-type")), src);
      throw new Error(`${e.message}\nthumbnail ${src}: ${r}\nconsole: ${logs.join("\n")}`);
    }
    try {
      await page.waitForFunction(() => document.querySelector(".rf-kind-text .rf-text")?.textContent === "hello notes\n",
        null, { timeout: 15000 });
    } catch (e) {
      const item = await page.$eval(".rf-kind-text", (i) => i.outerHTML);
      throw new Error(`${e.message}\ntext item: ${item}\nconsole: ${logs.join("\n")}`);
    }
    const counts = await page.evaluate(() => [".rf-open", ".rf-reveal", ".rf-download", ".rf-download-all"]
      .map((s) => document.querySelectorAll(s).length).join());
    expectEqual(counts, "0,0,20,1", "open, reveal, download, download all");

    await page.click('img.rf-thumbnail[alt="a.png"]');
    await page.waitForFunction(() => {
      const i = document.querySelector(".rf-detail img");
      return !!i && i.complete && i.naturalWidth > 0;
    }, null, { timeout: 15000 });
    await page.screenshot({ path: screenshot });
    await page.click(".rf-detail");

    // One file, then the archive of both images.
    const save = async (selector) => {
      const [d] = await Promise.all([page.waitForEvent("download", { timeout: 20000 }), page.click(selector)]);
      return { name: d.suggestedFilename(), body: fs.readFileSync(await d.path()) };
    };
    const text = await save(".rf-kind-text .rf-download");
    expectEqual(text.name, "notes.txt", "text download name");
    expectEqual(text.body.toString("utf8"), "hello notes\n", "text download body");
    const zip = await save(".rf-download-all");
    expectEqual(zip.name, "images.zip", "archive name");
    expectEqual(zip.body.subarray(0, 4).toString("latin1"), "PK\x03\x04", "archive signature");
    for (const entry of ["a.png", "b.png"]) {
      if (!zip.body.includes(Buffer.from(entry))) throw new Error(`archive lacks ${entry}`);
    }
    if (errors.length) throw new Error(`page errors: ${errors.join("\n")}`);
    console.log("ok");
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
