// Drives a real Chromium through the tailnet stand-in to the chat page's attached files: a PNG
// and a folder added by path are sent and the bubble shows the PNG's thumbnail; a missing
// path is refused with a readable message; a message with the PNG queued behind a running Turn
// (which waits for the file "go2" in the fake's folder) is taken back with its chip and
// thumbnail, then sent again. Exits 0 and prints "ok".
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

(async () => {
  const [port, name, screenshot, fakeDir, png, folder, missing] = process.argv.slice(2);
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
  const chips = (where) =>
    page.$$eval(`${where} .chat-source`, (es) =>
      es.map((e) => e.dataset.kind + ":" + e.querySelector(".chat-source-path").textContent).join("|"),
    );
  const waitChips = (where, want) =>
    page.waitForFunction(
      ([w, v]) =>
        [...document.querySelectorAll(`${w} .chat-source`)]
          .map((e) => e.dataset.kind + ":" + e.querySelector(".chat-source-path").textContent)
          .join("|") === v,
      [where, want],
      { timeout: 20000 },
    );
  const waitThumbnail = (selector) =>
    page.waitForFunction(
      (s) => {
        const i = document.querySelector(s);
        return !!i && i.complete && i.naturalWidth > 0;
      },
      selector,
      { timeout: 20000 },
    );
  const attach = async (p) => {
    await page.fill("#chat-source-path", p);
    await page.press("#chat-source-path", "Enter");
  };
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    await page.goto(`http://${name}/`);
    await page.click("#nav-chat", { timeout: 20000 });
    await page.waitForSelector("#chat-source-path");
    await page.waitForSelector("#chat-empty", { state: "visible" });

    await attach(png);
    await waitChips("#chat-sources", `file:${png}`);
    expectEqual(await page.inputValue("#chat-source-path"), "", "field after adding");
    await page.click("#chat-source-add"); // nothing typed: nothing added
    await attach(folder);
    await waitChips("#chat-sources", `file:${png}|folder:${folder}`);
    await page.fill("#chat-body", "Please compare");
    await page.click("#chat-send");
    await waitChips(".chat-message.user .chat-sent-sources", `file:${png}|folder:${folder}`);
    expectEqual(await page.textContent(".chat-message.user .chat-text"), "Please compare", "sent text");
    await waitThumbnail(".chat-message.user .rf-thumbnail");
    await page.waitForSelector("#chat-sources", { state: "detached" });
    await page.waitForSelector('.chat-message.agent[data-state="completed"]', { timeout: 20000 });

    // A path that is not there.
    await attach(missing);
    await page.fill("#chat-body", "And this one");
    await page.click("#chat-send");
    await page.waitForFunction(
      () => document.querySelector("#chat-error").textContent.includes("not a file or folder that exists"),
      null,
      { timeout: 20000 },
    );
    if ((await page.textContent("#chat-error")).includes("chat:")) throw new Error("raw error shown");
    expectEqual(await chips("#chat-sources"), `file:${missing}`, "kept chip");
    await page.click("#chat-sources .chat-source-remove");
    await page.waitForSelector("#chat-sources", { state: "detached" });

    // Queued behind a running Turn, then taken back.
    await page.fill("#chat-body", "Hold on");
    await page.click("#chat-send");
    await page.waitForSelector("#chat-stop", { timeout: 20000 });
    await attach(png);
    await page.fill("#chat-body", "With the chart");
    await page.click("#chat-send");
    await waitChips("#chat-queued-sources", `file:${png}`);
    await page.click("#chat-take-back");
    await page.waitForSelector("#chat-queued", { state: "detached" });
    await waitChips("#chat-sources", `file:${png}`);
    await waitThumbnail("#chat-sources .chat-source-thumbnail");
    expectEqual(await page.inputValue("#chat-body"), "With the chart", "body taken back");
    await page.screenshot({ path: screenshot, fullPage: true });
    fs.writeFileSync(path.join(fakeDir, "go2"), "");
    await page.waitForSelector("#chat-stop", { state: "detached", timeout: 20000 });
    await page.click("#chat-send");
    await page.waitForFunction(() => document.querySelectorAll(".chat-message.user").length === 3, null, {
      timeout: 20000,
    });
    await page.waitForSelector("#chat-stop", { state: "detached", timeout: 20000 });
    console.log("ok");
  } catch (e) {
    throw new Error(`${e.message}\npage: ${(await page.content()).slice(0, 3000)}\nconsole: ${logs.join("\n")}`);
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
