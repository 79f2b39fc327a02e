// Drives the Agents page in a real Chromium through the tailnet UI server stand-in: a Group, an
// Agent created with an uploaded PNG and dragged into the Group with the mouse, main's SOUL.md
// edited in two pages at once (the second page's save reaches the first as a conflict that
// overwrites nothing), a model change and a deletion after its impact. Exits 0 and prints "ok".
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
  const [port, name, picture, screenshot] = process.argv.slice(2);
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
  const problems = [];
  const watch = (page, label) => {
    page.setDefaultTimeout(20000);
    page.on("console", (m) => m.type() === "error" && problems.push(`${label} console: ${m.text()}`));
    page.on("pageerror", (e) => problems.push(`${label} page error: ${e.message}`));
  };
  const open = async (label) => {
    const page = await context.newPage();
    watch(page, label);
    const response = await page.goto(`http://${name}/`);
    if (!response || !response.ok()) throw new Error(`GET / answered ${response && response.status()}`);
    await page.click("#nav-agents");
    await page.waitForSelector("#agents-node-agent-main");
    return page;
  };
  const waitText = (page, sel, want) =>
    page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want]);
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    const page = await open("first");
    current = page;

    // A Group, then an Agent with a picture; the ID follows the name.
    await page.click("#agents-new-group");
    await page.fill("#agents-group-form-name", "Crew");
    await page.click("#agents-group-form-save");
    await page.waitForSelector("#agents-group-crew");
    await page.click("#agents-new");
    await page.fill("#agents-form-name", "Scout");
    await page.waitForFunction(() => document.getElementById("agents-form-agentId").value === "scout");
    await page.setInputFiles("#agents-form-picture", picture);
    await page.waitForFunction(() => document.getElementById("agents-form-picture-status").dataset.uploadId.length > 0);
    await page.click("#agents-form-save");
    await page.waitForSelector("#agents-node-agent-scout");
    await page.waitForFunction(() => document.querySelector("#agents-node-agent-scout img")?.naturalWidth === 24);

    // The mouse drags it into the Group.
    await page.dragAndDrop("#agents-node-agent-scout > .agents-entry", "#agents-group-crew");
    await page.waitForFunction(() => document.getElementById("agents-node-agent-scout")?.dataset.parent === "crew");

    // main's page in two tabs; the folder button is the native window's only.
    await page.click("#agents-open-main");
    await page.waitForSelector("#agent-file-soul[data-loaded='true']");
    expectEqual(await page.locator("#agent-open-folder").count(), 0, "Open folder in a browser");
    const second = await open("second");
    await second.click("#agents-open-main");
    await second.waitForSelector("#agent-file-soul[data-loaded='true']");
    await page.fill("#agent-file-soul-body", "From the first page");
    await second.fill("#agent-file-soul-body", "From the second page");
    await second.click("#agent-file-soul-save");
    await waitText(second, "#agent-file-soul-status", "Saved.");
    await page.waitForSelector("#agent-file-soul-conflict");
    await waitText(page, "#agent-file-soul-newer", "From the second page");
    expectEqual(await page.inputValue("#agent-file-soul-body"), "From the first page", "the first page's text");
    await page.click("#agent-file-soul-take-newer");
    expectEqual(await page.inputValue("#agent-file-soul-body"), "From the second page", "the newer text");
    await second.close();

    // A model change.
    await page.selectOption("#agent-model-agent", "claude/anthropic/claude-opus-5");
    await page.click("#agent-pipeline-save");
    await waitText(page, "#agent-pipeline-status", "Saved.");
    await page.waitForFunction(() => document.getElementById("agent-stage-agent-effective").textContent.includes("Opus 5"));
    expectEqual(await misfits(page), "", "at 1100 x 740");
    await page.screenshot({ path: screenshot, fullPage: true });
    await page.setViewportSize(SMALLEST);
    expectEqual(await misfits(page), "", "at the smallest size");
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-smallest.png") });
    await page.setViewportSize({ width: 1100, height: 740 });

    // Deleting Scout: the impact first, then the exact name.
    await page.click("#agent-back");
    await page.click("#agents-open-scout");
    await page.click("#agent-delete-open");
    await page.waitForSelector("#agent-delete-impact");
    expectEqual(await page.isDisabled("#agent-delete-submit"), true, "delete before the name");
    await page.fill("#agent-delete-confirm", "Scout");
    await page.click("#agent-delete-submit");
    await page.waitForSelector("#agents-tree");
    await page.waitForSelector("#agents-node-agent-scout", { state: "detached" });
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
