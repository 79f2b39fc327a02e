// A remote browser against the real remote-access login, through the tailnet stand-in: it signs
// in through the login page (the session cookie never reaches page scripts), finds the Settings
// cards read-only, signs in to a tailnet Service at a deep link and lands there, visits a Service
// page that plants cookies, frames the main UI and posts to it (nothing changes), then holds the
// main UI's event socket and a Service websocket open, tells the test it is ready (a file) and
// reports when both closed after "Sign out all browsers" in the window. Prints the close times
// as "closed <events ms> <service ms>" and "ok".
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");
const { misfits, SMALLEST } = require("../../../platform/webapp/testing/scripts/fit.js");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

(async () => {
  const [port, name, servicePort, password, readyFile, screenshot] = process.argv.slice(2);
  const main = `http://${name}`;
  const service = `http://${name}:${servicePort}`;
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), "tw-chromium-"));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1100, height: 740 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run",
      `--host-resolver-rules=MAP ${name}:80 127.0.0.1:${port}, MAP ${name}:${servicePort} 127.0.0.2:${servicePort}`,
    ],
  });
  const logs = [];
  let page;
  const step = async (what, fn) => {
    try {
      return await fn();
    } catch (e) {
      const body = page ? (await page.evaluate(() => document.body.innerText).catch(() => "?")).slice(0, 2000) : "";
      throw new Error(`${what}: ${e.message}\npage: ${body}\nconsole: ${logs.join("\n")}`);
    }
  };
  const sessionCookies = async () => (await context.cookies(main)).filter((c) => c.name === "tarnwick_session");
  try {
    page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(20000);
    page.on("console", (m) => logs.push(m.text()));
    page.on("pageerror", (e) => logs.push(String(e)));

    // Signed out, any page of the main UI is the login page; a wrong password says so.
    await page.goto(`${main}/some/page`);
    await step("login page", () => page.waitForSelector("#password"));
    expectEqual(await page.title(), "Tarnwick Remote access", "login page title");
    await page.fill("#password", "not the password at all");
    await page.click("button[type=submit]");
    await step("wrong password", () => page.waitForFunction(() => document.body.innerText.includes("Incorrect password")));
    await page.fill("#password", password);
    await page.click("button[type=submit]");
    await step("signed in", () => page.waitForSelector("nav.nav #nav-settings"));
    expectEqual(new URL(page.url()).pathname, "/", "landing path");
    const cookies = await sessionCookies();
    expectEqual(cookies.length, 1, "session cookies");
    expectEqual(cookies[0].httpOnly, true, "HttpOnly");
    expectEqual(cookies[0].sameSite, "Lax", "SameSite");
    expectEqual(await page.evaluate(() => document.cookie.includes("tarnwick_session")), false, "cookie seen by scripts");

    // The Settings cards: what is set, but nothing a remote browser could change.
    await page.click("#nav-settings");
    await step("password card", () => page.waitForSelector("#password-remote"));
    await step("tailscale card", () => page.waitForSelector("#tailscale-remote"));
    await step("tailscale state", () =>
      page.waitForFunction(() => document.querySelector("#tailscale-state")?.textContent === "Connected"));
    for (const id of ["#tailscale-connect", "#tailscale-disconnect", "#tailscale-sign-out", "#tailscale-name",
      "#tailscale-sign-in", "#password-save", "#password-sign-out-all"]) {
      expectEqual(await page.$(id), null, `${id} for a remote browser`);
    }
    expectEqual(await page.$eval("#tailscale-meaning", (e) => e.textContent), "On your tailnet as tarnwick.tailnet.test (100.64.0.7).", "tailscale meaning");
    expectEqual(await page.$("#password-sign-out button") !== null, true, "own sign-out");
    // Asked directly, the service refuses too.
    const refusal = await page.evaluate(() =>
      window._tarnwick.call("tailscale.TailscaleService.Connect").then(() => "connected", (e) => e.message));
    expectEqual(refusal, "manage Tailscale from the native app or local Tarnwick address", "remote Connect");
    await page.evaluate(() => document.querySelector("#tailscale-section").scrollIntoView());
    await page.screenshot({ path: screenshot });
    expectEqual(await misfits(page), "", "settings at 1100 x 740");
    await page.setViewportSize(SMALLEST);
    expectEqual(await misfits(page), "", "settings at the smallest size");
    await page.evaluate(() => document.querySelector("#tailscale-section").scrollIntoView());
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-smallest.png") });
    await page.setViewportSize({ width: 1100, height: 740 });

    // A Service login begun at a deep link returns there.
    const shop = await context.newPage();
    await shop.goto(`${service}/shop/cart?id=7`);
    await step("service login", () => shop.waitForSelector("#password"));
    expectEqual(await shop.$("img[alt='Tarnwick logo']"), null, "no icon on a Service login");
    await shop.fill("#password", password);
    await shop.click("button[type=submit]");
    await step("cart", () => shop.waitForFunction(() => document.body.innerText.startsWith("cart id=7")));
    expectEqual(new URL(shop.url()).pathname + new URL(shop.url()).search, "/shop/cart?id=7", "return path");

    // A Service page plants cookies, frames the main UI and posts to it.
    await shop.goto(`${service}/evil`);
    await step("evil page done", () => shop.waitForFunction(() => window.__done === true));
    for (const f of shop.frames()) {
      if (f === shop.mainFrame()) continue;
      const framed = await f.evaluate(() => !!document.querySelector("nav.nav")).catch(() => false);
      expectEqual(framed, false, `main UI framed in ${f.url()}`);
    }
    expectEqual((await context.cookies()).some((c) => c.value === "planted-by-service" && c.path === "/tarnwick"), true, "planted cookie stored");

    // The main UI goes on as before, the planted cookie sent along.
    await page.goto(`${main}/`);
    await page.click("#nav-settings");
    await step("still signed in", () => page.waitForSelector("#password-remote"));

    // Hold the event socket and a proxied Service websocket; tell the test; wait for both to close.
    let eventsClosed = 0;
    page.on("websocket", (ws) => {
      if (ws.url().includes("/tarnwick/events")) ws.on("close", () => (eventsClosed = eventsClosed || Date.now()));
    });
    // Marks the page's own event socket open, whichever script opens it.
    await page.addInitScript(() => {
      const Native = window.WebSocket;
      window.WebSocket = class extends Native {
        constructor(...args) {
          super(...args);
          if (String(args[0]).includes("/tarnwick/events")) this.addEventListener("open", () => (window.__eventsOpen = true));
        }
      };
    });
    await page.reload();
    await step("events connected", () => page.waitForFunction(() => window.__eventsOpen === true));
    await shop.goto(`${service}/shop/cart?id=8`);
    await step("service socket", () =>
      shop.evaluate(
        (url) =>
          new Promise((resolve, reject) => {
            const ws = new WebSocket(url);
            ws.onopen = () => ws.send("ping");
            ws.onmessage = (m) => (m.data === "ping" ? resolve() : reject(new Error(`echo ${m.data}`)));
            ws.onerror = () => reject(new Error("service websocket failed"));
            ws.onclose = () => (window.__closedAt = Date.now());
          }),
        `ws://${name}:${servicePort}/echo`,
      ),
    );
    fs.writeFileSync(readyFile, "ready");
    await step("sockets closed", () =>
      shop.waitForFunction(() => window.__closedAt > 0, null, { timeout: 30000 }));
    await step("events closed", async () => {
      for (let i = 0; i < 300 && !eventsClosed; i++) await page.waitForTimeout(100);
      if (!eventsClosed) throw new Error("the event socket stayed open");
    });
    const serviceClosed = await shop.evaluate(() => window.__closedAt);
    console.log(`closed ${eventsClosed} ${serviceClosed}`);

    // The next request is the login page again, on both. A page whose event socket was closed may
    // be reloading itself already, which detaches a reload begun at the same moment: ask again.
    const loadAgain = async (p, url) => {
      for (let i = 0; ; i++) {
        try {
          await p.goto(url);
          return;
        } catch (e) {
          if (i === 4) throw e;
          await p.waitForTimeout(200);
        }
      }
    };
    await loadAgain(page, `${main}/`);
    await step("main signed out", () => page.waitForSelector("#password"));
    await loadAgain(shop, `${service}/shop/cart?id=8`);
    await step("service signed out", () => shop.waitForSelector("#password"));
    console.log("ok");
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
