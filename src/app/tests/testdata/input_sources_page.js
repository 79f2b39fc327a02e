// Drives a real Chromium through the tailnet stand-in to the chat composer's input sources:
// three files uploaded through the file field, the second chunk of the large one refused as a
// lost connection, a reload, the file reselected to finish it; then the host file browser with
// hidden files shown and "Add current folder". Saves a screenshot; exits 0 and prints "ok".
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

(async () => {
  const [port, name, screenshot, userDir] = process.argv.slice(2);
  const picked = path.join(userDir, "picked");
  const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), "tw-chromium-"));
  const context = await chromium.launchPersistentContext(profileDir, {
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
  const chip = (file) => `#chat-sources li[data-path$="/${file}"]`;
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    // The large file's second chunk is lost, as when the connection breaks.
    let cut = true;
    await page.route("**/tarnwick/runtime", (route) => {
      const body = route.request().postData() || "";
      if (cut && body.includes("AppendUploadChunk") && body.includes('"offset":262144')) return route.abort();
      return route.continue();
    });
    await page.goto(`http://${name}/`);
    await page.click("#nav-chat", { timeout: 20000 });
    await page.waitForSelector("#chat-body");
    await page.click("#chat-add-input");
    expectEqual(await page.textContent("#chat-browse-host"), "Browse this computer", "browse entry");
    expectEqual(await page.textContent("#chat-upload-device"), "Upload from this device", "upload entry");
    // The desktop's chooser is the window's: a browser is offered neither of its entries.
    expectEqual(await page.locator("#chat-add-files, #chat-add-folder").count(), 0, "chooser entries");

    await page.setInputFiles("#chat-upload-files", ["a.txt", "big.bin", "pic.png"].map((f) => path.join(picked, f)));
    await page.waitForSelector(chip("a.txt"), { timeout: 20000 });
    await page.waitForSelector(`${chip("pic.png")} img.chat-source-thumbnail`, { timeout: 20000 });
    // The preview itself loads (the 8 x 8 picture), not only its element.
    await page.waitForFunction((sel) => document.querySelector(sel)?.naturalWidth === 8,
      `${chip("pic.png")} img.chat-source-thumbnail`, { timeout: 20000 });
    await page.waitForSelector(".input-source-uploads li progress", { timeout: 20000 });
    await page.waitForFunction(() => !!document.querySelector(".input-source-uploads .form-error"), null, { timeout: 20000 });

    // After a reload the unfinished file waits to be reselected; then it finishes.
    cut = false;
    await page.reload();
    await page.click("#nav-chat", { timeout: 20000 });
    await page.waitForFunction(
      () => document.querySelector(".input-source-uploads li")?.textContent?.includes("Reselect this file"),
      null, { timeout: 20000 });
    await page.setInputFiles("#chat-upload-files", [path.join(picked, "big.bin")]);
    await page.waitForSelector(chip("big.bin"), { timeout: 20000 });
    await page.waitForFunction(() => !document.querySelector(".input-source-uploads li"), null, { timeout: 20000 });

    // The host file browser: hidden files on request, then the folder itself as a source.
    await page.click("#chat-add-input");
    await page.click("#chat-browse-host");
    await page.waitForSelector("#file-browser-entries li");
    expectEqual(await page.textContent("#file-browser-title"), "Browse this computer for Input sources", "title");
    expectEqual(await page.$(`#file-browser-entries li[data-path$="/.hidden-note"]`), null, "hidden at first");
    await page.click("#file-browser-show-hidden");
    await page.waitForSelector(`#file-browser-entries li[data-path$="/.hidden-note"]`);
    await page.fill("#file-browser-go-path", "~/picked");
    await page.press("#file-browser-go-path", "Enter");
    await page.waitForFunction(() => document.querySelector("#file-browser-path")?.textContent === "~/picked");
    await page.click("#file-browser-add-current");
    await page.click("#file-browser-confirm");
    await page.waitForSelector(`#chat-sources li[data-path="${fs.realpathSync(picked)}"]`, { timeout: 20000 });
    expectEqual(await page.$("#file-browser"), null, "the dialog closed");
    await page.screenshot({ path: screenshot });

    console.log("ok");
  } catch (err) {
    console.error(String(err.stack || err));
    try {
      console.error(await page.$eval(".chat-composer", (e) => e.outerHTML));
    } catch {}
    console.error(logs.join("\n"));
    try {
      await page.screenshot({ path: screenshot });
    } catch {}
    process.exitCode = 1;
  } finally {
    await context.close();
  }
})();
