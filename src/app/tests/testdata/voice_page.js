// Drives the Voice panel and dictation in a real Chromium through the tailnet UI server stand-in,
// with a fake microphone that plays the given WAV file once: Ctrl+D before dictation is on opens
// Settings, the model downloads, then Ctrl+D (the focus outside the composer) records the whole
// sound and Enter finishes; the chat box shows the text the speech library gave. The panel fits
// 1100 x 740 and the smallest window. Exits 0 and prints "ok".
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");
const { misfits, SMALLEST } = require("../../../platform/webapp/testing/scripts/fit.js");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

let current = null;
(async () => {
  const [port, name, wav, playMs, shown, screenshot] = process.argv.slice(2);
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), "tw-chromium-"));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1100, height: 740 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", `--host-resolver-rules=MAP ${name}:80 127.0.0.1:${port}`,
      // The microphone: the sound file, played once, and no prompt. The page is plain HTTP on
      // a tailnet name here (HTTPS in use), so the browser is told to treat it as secure.
      "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
      `--use-file-for-fake-audio-capture=${wav}%noloop`, `--unsafely-treat-insecure-origin-as-secure=http://${name}`,
      "--autoplay-policy=no-user-gesture-required",
    ],
  });
  // Console lines are shown, not judged: the test host binds only what these pages use. A
  // script error fails the run.
  const problems = [];
  const scriptErrors = [];
  const page = await context.newPage();
  current = page;
  page.setDefaultTimeout(20000);
  page.on("console", (m) => m.type() === "error" && problems.push(`console: ${m.text()}`));
  page.on("pageerror", (e) => scriptErrors.push(`page error: ${e.message}`));
  const value = (sel) => page.evaluate((s) => document.querySelector(s)?.value ?? null, sel);
  const waitText = (sel, want) =>
    page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want]);
  const blur = () => page.evaluate(() => document.activeElement?.blur());
  // The dictation control's state: idle, starting, recording or finishing. Its label reads
  // "Dictate" while it finishes too.
  const waitDictation = (want) =>
    page.waitForFunction((w) => document.getElementById("chat-dictate")?.dataset.dictation === w, want);
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    const response = await page.goto(`http://${name}/`);
    if (!response || !response.ok()) throw new Error(`GET / answered ${response && response.status()}`);

    // Dictation is off: the shortcut says why where it was pressed; its link opens Settings at Voice.
    await page.click("#nav-chat");
    await page.waitForSelector("#chat-body");
    await blur();
    await page.keyboard.press("Control+d");
    await waitText("#chat-dictation-unready", "Dictation needs a speech model, and none is downloaded yet. Open Settings › Voice");
    await page.click("#chat-dictation-settings");
    await page.waitForSelector("#settings-voice-section");

    await page.check("#settings-voice-enabled");
    await page.click("#settings-voice-download");
    await waitText("#settings-voice-ready", "Tiny test model is ready for dictation.");
    await page.locator("#settings-voice-section").scrollIntoViewIfNeeded();
    expectEqual(await misfits(page), "", "Settings at 1100 x 740");
    await page.locator("#settings-voice-section").screenshot({ path: screenshot.replace(/\.png$/, "-panel.png") });
    await page.setViewportSize(SMALLEST);
    expectEqual(await misfits(page), "", "Settings at the smallest size");
    await page.locator("#settings-voice-section").scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-panel-smallest.png") });
    await page.setViewportSize({ width: 1100, height: 740 });

    // The sentence, recorded from start to end, then Enter.
    await page.click("#nav-chat");
    await page.waitForSelector("#chat-body");
    await blur();
    await page.keyboard.press("Control+d");
    await waitDictation("recording");
    await waitText("#chat-dictate", "Stop dictation");
    await page.waitForTimeout(Number(playMs) + 700);
    await page.keyboard.press("Enter");
    await waitDictation("idle");
    await waitText("#chat-dictate", "Dictate");
    await page.waitForFunction((w) => document.getElementById("chat-body").value === w, shown);
    expectEqual(await page.evaluate(() => document.querySelectorAll(".chat-message.user").length), 0, "sent messages");
    expectEqual(await value("#chat-body"), shown, "the chat box");
    await page.screenshot({ path: screenshot });
    if (scriptErrors.length) throw new Error(scriptErrors.join("\n"));
    if (problems.length) console.error(problems.join("\n"));
    console.log("ok");
  } catch (e) {
    const content = current ? (await current.content()).slice(0, 3000) : "";
    throw new Error(`${e.message}\npage: ${content}\n${problems.join("\n")}`);
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
