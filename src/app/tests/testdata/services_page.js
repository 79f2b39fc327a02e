// Drives the Services page in a real Chromium through the tailnet UI server stand-in: a Group
// dragged before another with the mouse, a static site started and opened from its link in a
// tab of its own at the Service's browser port, where it reloads itself within 2 s of its file
// changing; its access switched to the tailnet and back, a program's output, and a bulk removal
// of two running Services refused with two form errors. Fits 1100 x 740 and the smallest window.
// Exits 0 and prints "ok".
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
  const [port, name, docs, worker, sketch, web, backend, siteFile, screenshot] = process.argv.slice(2);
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
  // Console lines are shown, not judged: the test host binds only the services this page uses,
  // and the calls of the other pages' widgets fail. A script error fails the run.
  const problems = [];
  const scriptErrors = [];
  const watch = (page, label) => {
    page.setDefaultTimeout(20000);
    page.on("console", (m) => m.type() === "error" && problems.push(`${label} console: ${m.text()}`));
    page.on("pageerror", (e) => scriptErrors.push(`${label} page error: ${e.message}`));
  };
  const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
  const waitText = (page, sel, want) =>
    page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want]);
  const groups = (page) =>
    page.evaluate(() =>
      [...document.querySelectorAll("#services-profile-default .services-group")].map((g) => g.dataset.group || "-").join(","),
    );
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    const page = await context.newPage();
    current = page;
    watch(page, "page");
    const response = await page.goto(`http://${name}/`);
    if (!response || !response.ok()) throw new Error(`GET / answered ${response && response.status()}`);
    await page.click("#nav-services");
    await page.waitForSelector(`#services-service-${docs}`);
    expectEqual(await groups(page), `${web},${backend},-`, "the Groups at first");

    // The mouse drags Backend before Web.
    await page.dragAndDrop(`#services-group-head-${backend}`, `#services-group-head-${web}`);
    await page.waitForFunction((want) =>
      [...document.querySelectorAll("#services-profile-default .services-group")].map((g) => g.dataset.group || "-").join(",") === want,
      `${backend},${web},-`);
    await waitText(page, "#services-status", "Moved Backend.");

    // The site starts; its link opens a tab at the Service's browser port.
    await page.click(`#services-start-${docs}`);
    await waitText(page, `#services-state-${docs}`, "Running");
    await page.waitForSelector(`#services-open-${docs}`);
    const href = await page.getAttribute(`#services-open-${docs}`, "href");
    if (!/^http:\/\/127\.0\.0\.1:\d+\/$/.test(href)) throw new Error(`open link ${href}`);
    const [site] = await Promise.all([context.waitForEvent("page"), page.click(`#services-open-${docs}`)]);
    watch(site, "site");
    await site.waitForURL(href);
    // "Running" means the program was started, not that it listens yet: until it does, the
    // browser port answers "Service is not responding", and a user reloads, as this does.
    for (let until = Date.now() + 10000; Date.now() < until; ) {
      if ((await site.locator("#v").count()) > 0) break;
      if (!(await site.content()).includes("Service is not responding")) {
        await new Promise((r) => setTimeout(r, 100));
        continue;
      }
      await new Promise((r) => setTimeout(r, 200));
      await site.reload().catch(() => {});
    }
    await site.waitForSelector("#v").catch(async (e) => {
      throw new Error(`${e.message}\nthe tab at ${site.url()}: ${(await site.content()).slice(0, 500)}`);
    });
    expectEqual(await text(site, "#v"), "first", "the site");

    // Its file changes: the tab reloads itself within 2 s.
    await new Promise((r) => setTimeout(r, 1200));  // the reload stream's first look has been taken
    const reloaded = site.waitForEvent("load", { timeout: 5000 });
    const changedAt = Date.now();
    fs.writeFileSync(siteFile, "<!doctype html><title>Docs</title><h1 id=v>second</h1>");
    await reloaded;
    const took = Date.now() - changedAt;
    expectEqual(await text(site, "#v"), "second", "the site after the change");
    if (took > 2500) throw new Error(`reloaded after ${took} ms`);
    console.log(`reloaded ${took} ms after the change`);
    await site.close();

    // To the tailnet and back.
    await page.selectOption(`#services-access-${docs}`, "tailscale");
    await page.waitForSelector(`#services-open-problem-${docs}`);
    expectEqual(await page.locator(`#services-open-${docs}`).count(), 0, "a link while on the tailnet");
    await page.selectOption(`#services-access-${docs}`, "local");
    await page.waitForSelector(`#services-open-${docs}`);

    // A program's output.
    await page.click(`#services-start-${worker}`);
    await waitText(page, `#services-state-${worker}`, "Running");
    await page.click(`#services-output-${worker}`);
    await page.waitForFunction(() =>
      (document.getElementById("services-output-text")?.textContent ?? "").includes("worker listening on the queue"));

    // Two running Services cannot be removed: two form errors, and both stay.
    await page.check(`#services-select-${worker}`);
    await page.check(`#services-select-${docs}`);
    await waitText(page, "#services-bulk-count", "2 Services selected");
    await page.click("#services-remove-selected");
    await page.waitForFunction(() => document.getElementById("services-bulk-errors")?.children.length === 2);
    const refused = await text(page, "#services-bulk-errors");
    for (const n of ["Worker queue", "Docs preview"]) {
      if (!refused.includes(`${n} is running. Stop it before removing it.`)) throw new Error(`errors: ${refused}`);
    }
    await page.waitForSelector(`#services-service-${sketch}`);

    expectEqual(await misfits(page), "", "at 1100 x 740");
    await page.screenshot({ path: screenshot, fullPage: true });
    await page.setViewportSize(SMALLEST);
    expectEqual(await misfits(page), "", "at the smallest size");
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-smallest.png") });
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
