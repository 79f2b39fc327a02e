// Drives a real Chromium through the tailnet stand-in to the Usage page over recorded rows,
// checks what it shows, and saves a screenshot. Exits 0 on success and prints "ok".
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");
const { misfits, SMALLEST } = require("../../../platform/webapp/testing/scripts/fit.js");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

(async () => {
  const [port, name, screenshot] = process.argv.slice(2);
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
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    const page = context.pages()[0] || (await context.newPage());
    // The browser's clock at the views' instant, so the present bucket can be told.
    await page.clock.setFixedTime(new Date("2026-03-11T12:00:00Z"));
    const logs = [];
    page.on("console", (m) => logs.push(m.text()));
    page.on("pageerror", (e) => logs.push(String(e)));
    await page.goto(`http://${name}/`);
    try {
      await page.click("#nav-usage", { timeout: 20000 });
    } catch (e) {
      throw new Error(`${e.message}\npage: ${(await page.content()).slice(0, 2000)}\nconsole: ${logs.join("\n")}`);
    }
    const text = (sel) => page.$eval(sel, (e) => e.textContent);
    await page.waitForFunction(() => !!document.querySelector("#usage-tile-week"), null, { timeout: 15000 });
    expectEqual(await text("#usage-tile-week"), "This week415k~$3.00+315% on last week", "week tile");
    expectEqual(await text("#usage-tile-month"), "March515k~$3.50None in February", "month tile");
    await page.waitForFunction(() => document.querySelectorAll("#usage-chart .usage-column").length === 7);
    const columns = await page.$$eval("#usage-chart .usage-column", (gs) =>
      gs.map((g) => g.dataset.label + "=" + g.dataset.total).join(" "));
    expectEqual(columns, "Mon 9=55000 Tue 10=150000 Wed 11=210000 Thu 12=0 Fri 13=0 Sat 14=0 Sun 15=0", "columns");
    const current = await page.$$eval("#usage-chart .usage-column.current", (gs) => gs.map((g) => g.dataset.label).join(","));
    expectEqual(current, "Wed 11", "present bucket");
    // The hover text of a segment.
    const hover = await page.$eval('#usage-chart .usage-column[data-label="Wed 11"] rect title', (t) => t.textContent);
    expectEqual(hover, "gpt-5.5 \u00b7 Wed 11\n210k tokens \u00b7 ~$1.30\nin 200k \u00b7 out 10k \u00b7 cached 0", "hover");

    // By Agent: their names and colours, and the Agent without usage named apart.
    await page.selectOption("#usage-group", "agent");
    await page.waitForFunction(() =>
      [...document.querySelectorAll("#usage-keys .usage-key")].map((b) => b.dataset.key).join(",") === "Scout,Main,Halvor");
    const fills = await page.$$eval("#usage-chart .usage-segment", (rs) =>
      [...new Set(rs.map((r) => r.dataset.key + "=" + r.getAttribute("fill")))].sort().join(","));
    expectEqual(fills, "Halvor=#fcd34d,Main=#e15759,Scout=#59a14f", "Agent colours");
    expectEqual(await text("#usage-unused"), "Agents without usage: Idle Hands", "Agents without usage");

    await page.selectOption("#usage-group", "role");
    await page.waitForFunction(() =>
      [...document.querySelectorAll("#usage-keys .usage-key")].map((b) => b.dataset.key).join(",") === "agent,assistant");
    await page.click('#usage-keys .usage-key[data-key="assistant"]');
    await page.waitForFunction(() => document.querySelector("#usage-totals").textContent === "50k in5k out0 cached");
    await page.click("#usage-tile-year");
    await page.waitForFunction(() => document.querySelector("#usage-title").textContent === "2026");
    expectEqual(await page.$$eval("#usage-chart .usage-column", (gs) => gs.length), 12, "year columns");
    expectEqual(await page.$$eval("#usage-chart .usage-column.current", (gs) => gs.map((g) => g.dataset.label).join(",")),
                "Mar", "present month");
    expectEqual(await misfits(page), "", "at 1100 x 740");
    await page.screenshot({ path: screenshot, fullPage: true });
    await page.setViewportSize(SMALLEST);
    expectEqual(await misfits(page), "", "at the smallest size");
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-smallest.png") });
    await page.setViewportSize({ width: 1100, height: 740 });

    // The page asks for the window's Profile: a window on the second Profile shows its own
    // (empty) figures, and by Agent Halvor without usage.
    await page.evaluate(() =>
      sessionStorage.setItem("tarnwick.profile-selection", JSON.stringify({ profileId: "work", agentId: "" })));
    // The Profile switcher's answer (here a failure: this home serves no Profiles) is held back in
    // the page until the pointer is down on Usage, and shown before the pointer comes up: the
    // navigation must not move under a pressed pointer, or the click lands on no page. The
    // switcher then says in its picker that there are none to choose from.
    await page.addInitScript(() => {
      const real = window.fetch.bind(window);
      let release;
      const released = new Promise((resolve) => (release = resolve));
      window.__releaseProfiles = release;
      window.fetch = (input, init) => {
        const answer = real(input, init);
        if (typeof init?.body !== "string" || !init.body.includes("ListProfiles")) return answer;
        return answer.then(async (r) => {
          const body = await r.text();
          await released;
          return new Response(body, { status: r.status, headers: r.headers });
        });
      };
    });
    await page.reload();
    const usage = await page.waitForSelector("#nav-usage", { timeout: 20000 });
    const box = await usage.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.evaluate(() => window.__releaseProfiles());
    await page.waitForFunction(() => document.querySelector("#profile-switcher-box").textContent !== "");
    await page.mouse.up();
    await page.waitForFunction(() => document.querySelector("#usage-tile-week")?.textContent === "This week0$0.00No use yet",
      null, { timeout: 15000 });
    expectEqual(await text("#profile-switcher-box"), "Unavailable", "switcher without Profiles");
    await page.selectOption("#usage-group", "agent");
    await page.waitForFunction(() => document.querySelector("#usage-unused")?.textContent ===
      "Agents without usage: Halvor");
    expectEqual(await page.$("#usage-chart .usage-segment"), null, "segments of the second Profile");

    // A window on a Profile this home does not know is shown none of the default Profile's figures.
    await page.evaluate(() =>
      sessionStorage.setItem("tarnwick.profile-selection", JSON.stringify({ profileId: "nosuch", agentId: "" })));
    await page.reload();
    await page.click("#nav-usage", { timeout: 20000 });
    await page.waitForFunction(() => !!document.querySelector("#usage-error"), null, { timeout: 15000 });
    expectEqual(await page.$("#usage-tile-week"), null, "week tile of another Profile");
    expectEqual(await page.$("#usage-chart .usage-segment"), null, "segments of another Profile");
    console.log("ok");
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
