// Drives a real Chromium through the tailnet stand-in to the chat page while the real Claude
// Code CLI talks to the scripted model server: a reply that pauses until this script writes a
// gate file, the tool row, a resumed Turn with a queued message behind it, the file items of a
// reply (both files downloaded, then the images' archive), and a stopped reply. Saves
// screenshots into the output folder; exits 0 and prints "ok".
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

(async () => {
  const [port, name, outDir, gates] = process.argv.slice(2);
  const go = (file) => fs.writeFileSync(path.join(gates, file), "");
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
  const page = context.pages()[0] || (await context.newPage());
  const logs = [];
  page.on("console", (m) => logs.push(m.text()));
  page.on("pageerror", (e) => logs.push(String(e)));
  const last = ".chat-message.agent:last-of-type";
  const textOf = (sel) => page.$eval(sel, (e) => e.textContent);
  const wait = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 60000 });
  const waitText = (sel, want) => wait(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want]);
  const waitState = (want) => wait(([s, w]) => document.querySelector(s)?.dataset.state === w, [last, want]);
  const send = async (text) => {
    await page.fill("#chat-body", text);
    await page.click("#chat-send");
  };
  const save = async (click) => {
    const [d] = await Promise.all([page.waitForEvent("download", { timeout: 20000 }), click()]);
    return { name: d.suggestedFilename(), body: fs.readFileSync(await d.path()) };
  };
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    await page.goto(`http://${name}/`);
    await page.click("#nav-chat", { timeout: 20000 });
    await page.waitForSelector("#chat-body");

    // The first chunk while the model holds its reply, then the tool row and the clean reply.
    await send("What is the weather?");
    await waitText(`${last} .chat-text`, "Let me look. ");
    expectEqual(await page.$(".chat-tool-name"), null, "tool row before the tool use");
    go("go1");
    await waitText(".chat-tool-name", "get_topic");
    if (!(await textOf(".chat-tool-input")).includes("chat")) throw new Error("tool input preview");
    // "running" until the tool's result arrives, then its time.
    await wait(() => /^\d+ ms$/.test(document.querySelector(".chat-tool-ms")?.textContent ?? ""));
    await waitState("completed");
    const reply = await textOf(`${last} .chat-text`);
    if (!reply.includes("The topic came through.") || reply.includes("kept back") || reply.includes("<tarnwick")) {
      throw new Error("clean reply: " + JSON.stringify(reply));
    }
    await page.screenshot({ path: path.join(outDir, "chat-real-chromium-tool.png"), fullPage: true });

    // A resumed Turn with another message queued behind it.
    await send("And tomorrow?");
    await waitText(`${last} .chat-text`, "Still sunny ");
    await send("One more thing");
    await waitText("#chat-queued-body", "One more thing");
    go("go2");
    await page.waitForSelector("#chat-queued", { state: "detached", timeout: 60000 });
    await waitText(`${last} .chat-text`, "Noted.");
    await waitState("completed");

    // The file items of a reply: thumbnail and preview; both download, then the archive.
    await send("Make me a chart");
    await wait((s) => {
      const i = document.querySelector(`${s} img.rf-thumbnail`);
      return !!i && i.complete && i.naturalWidth > 0;
    }, last);
    await waitText(`${last} .rf-kind-text .rf-text`, "hello notes\n");
    await page.screenshot({ path: path.join(outDir, "chat-real-chromium-files.png"), fullPage: true });
    const image = await save(() => page.click(`${last} .rf-kind-image .rf-download`));
    expectEqual(image.name, "chart.png", "image download name");
    expectEqual(image.body.subarray(1, 4).toString("latin1"), "PNG", "image download body");
    const text = await save(() => page.click(`${last} .rf-kind-text .rf-download`));
    expectEqual(text.name, "notes.txt", "text download name");
    expectEqual(text.body.toString("utf8"), "hello notes\n", "text download body");
    // One image: the page offers no "Download all"; the archive route answers it all the same.
    const capability = await page.$eval(`${last} .rf-kind-image`, (e) => e.dataset.capability);
    const zip = await save(() =>
      page.evaluate((c) => {
        const a = document.createElement("a");
        a.href = "/referenced-files/images.zip?capability=" + encodeURIComponent(c);
        a.download = "images.zip";
        document.body.appendChild(a);
        a.click();
        a.remove();
      }, capability),
    );
    expectEqual(zip.name, "images.zip", "archive name");
    expectEqual(zip.body.subarray(0, 4).toString("latin1"), "PK\x03\x04", "archive signature");
    if (!zip.body.includes(Buffer.from("chart.png"))) throw new Error("archive lacks chart.png");

    // Stop keeps the partial reply.
    await send("Tell me more");
    await waitText(`${last} .chat-text`, "A partial answer");
    await page.click("#chat-stop");
    await waitState("canceled");
    expectEqual(await textOf(`${last} .chat-text`), "A partial answer", "partial reply");
    console.log("ok");
  } catch (e) {
    throw new Error(`${e.message}\npage: ${(await page.content()).slice(0, 4000)}\nconsole: ${logs.join("\n")}`);
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
