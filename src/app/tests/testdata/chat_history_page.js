// Drives a real Chromium through the tailnet stand-in to the chat page's history: the newest
// page of a saved transcript with its divider, failed replies and a priced reply; older
// entries on scrolling to the top; "Start fresh"; a reload while a Turn runs, whose reply's text
// comes when the fake CLI finds the file "goR" in its folder, and another after that text but
// before the Turn is saved (the CLI exits on "goE"); a Turn (waiting for "goS") that ends while the
// reopened chat's history is held back. Exits 0 and prints "ok".
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const fs = require("fs");
const os = require("os");
const path = require("path");

function expectEqual(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

(async () => {
  const [port, name, screenshot, fakeDir] = process.argv.slice(2);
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
  const count = () =>
    page.$$eval("#chat-history .chat-bubble, #chat-history .chat-divider", (es) => es.length);
  const waitCount = (sel, n) =>
    page.waitForFunction(([s, w]) => document.querySelectorAll(s).length === w, [sel, n], { timeout: 20000 });
  const all = "#chat-history .chat-bubble, #chat-history .chat-divider";
  const lastAgent = ".chat-message.agent:last-of-type .chat-text";
  const waitText = (sel, want) =>
    page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want], { timeout: 20000 });
  const openChat = async () => {
    await page.click("#nav-chat", { timeout: 20000 });
    await page.waitForSelector("#chat-body");
  };
  try {
    await context.addCookies([{ name: "tarnwick_session", value: "e2e", domain: name, path: "/" }]);
    await page.goto(`http://${name}/`);
    await openChat();

    await waitCount(all, 50);
    await page.waitForSelector("#chat-older");
    expectEqual(await page.$$eval("#chat-history .chat-divider", (es) => es.length), 1, "dividers");
    const failed = await page.$$eval("#chat-history .chat-bubble.failed :is(.chat-text, .chat-failed)", (es) =>
      es.map((e) => e.textContent),
    );
    expectEqual(
      failed.join("|"),
      "Couldn't reply because sign-in needs attention.|Couldn't reply because of an error.|Not answered: Tarnwick closed before the reply.",
      "failed replies",
    );
    // The model's name comes with the catalog, which may answer after the history.
    const metaSelector = '#chat-history .chat-bubble[data-turn="trn-meta"][data-role="agent"] .chat-meta';
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.startsWith("Claude Opus 5.5"), metaSelector);
    const meta = await page.textContent(metaSelector);
    for (const part of ["Claude Opus 5.5", "1200 in", "80 out", "$0.0123", "2.5s"]) {
      if (!meta.includes(part)) throw new Error(`meta ${JSON.stringify(meta)} lacks ${part}`);
    }

    // Scrolling to the top brings the older entries.
    await page.$eval("#chat-messages", (el) => { el.scrollTop = 0; el.dispatchEvent(new Event("scroll")); });
    await waitCount(all, 69);
    await page.waitForSelector("#chat-older", { state: "detached" });
    expectEqual(await page.textContent("#chat-history .chat-bubble .chat-text"), "old message 0", "oldest");

    await page.click("#chat-start-fresh");
    await waitCount("#chat-history .chat-divider", 2);
    await page.screenshot({ path: screenshot, fullPage: true });

    // A reload while the reply streams.
    await page.fill("#chat-body", "Keep going");
    await page.click("#chat-send");
    await waitText(lastAgent, "Working on it");
    await page.reload();
    await openChat();
    await page.waitForSelector("#chat-stop", { timeout: 20000 });
    fs.writeFileSync(path.join(fakeDir, "goR"), "");
    await waitText(lastAgent, "Recovered reply");
    // Reopened between the reply's text and its saving: once the Turn is over, the history holds
    // the user's message and the reply, and nothing is shown twice.
    await page.reload();
    await openChat();
    await page.waitForSelector("#chat-stop", { timeout: 20000 });
    fs.writeFileSync(path.join(fakeDir, "goE"), "");
    await page.waitForFunction(
      () =>
        [...document.querySelectorAll("#chat-history .chat-bubble")]
          .slice(-2)
          .map((b) => `${b.dataset.role}: ${b.querySelector(".chat-text")?.textContent}`)
          .join(" | ") === "user: Keep going | agent: Recovered reply" &&
        document.querySelectorAll(".chat-message").length === 0,
      null,
      { timeout: 20000 },
    );
    await page.waitForSelector("#chat-stop", { state: "detached" });
    await page.reload();
    await openChat();
    await page.waitForFunction(
      () => [...document.querySelectorAll("#chat-history .chat-bubble .chat-text")].some((e) => e.textContent === "Recovered reply"),
      null,
      { timeout: 20000 },
    );
    if ((await count()) < 2) throw new Error("history after reload");

    // A Turn that ends while the reopened chat waits for its history: the history was read while
    // the Turn ran, and its end came before the answer. The reply shows all the same.
    await page.fill("#chat-body", "One more");
    await page.click("#chat-send");
    await waitText(lastAgent, "Still working");
    // The reopened page's history answer is held back in the page until the Turn has ended.
    await page.addInitScript(() => {
      const real = window.fetch.bind(window);
      let release;
      const released = new Promise((resolve) => (release = resolve));
      window.__releaseHistory = release;
      window.fetch = (input, init) => {
        const answer = real(input, init);
        if (typeof init?.body !== "string" || !init.body.includes("OpenChat")) return answer;
        return answer.then(async (r) => {
          const body = await r.text();
          window.__historyRead = true;
          await released;
          return new Response(body, { status: r.status, headers: r.headers });
        });
      };
    });
    await page.reload();
    await openChat();
    await page.waitForFunction(() => window.__historyRead === true, null, { timeout: 20000 });
    await page.waitForSelector('#chat-page[data-state="running"]', { timeout: 20000 });
    fs.writeFileSync(path.join(fakeDir, "goS"), "");
    await page.waitForSelector('#chat-page[data-state="idle"]', { timeout: 20000 });
    await page.evaluate(() => window.__releaseHistory());
    await page.waitForFunction(
      () => [...document.querySelectorAll("#chat-history .chat-bubble .chat-text")].some((e) => e.textContent === "Second reply"),
      null,
      { timeout: 20000 },
    );
    console.log("ok");
  } catch (e) {
    // The end of the chat is what a failed wait is about: its last rows, its state and its error.
    const end = await page
      .evaluate(() =>
        JSON.stringify({
          state: document.querySelector("#chat-page")?.dataset.state,
          error: document.querySelector("#chat-history-error")?.textContent,
          last: [...document.querySelectorAll("#chat-messages .chat-bubble")]
            .slice(-6)
            .map((b) => `${b.dataset.role} ${b.dataset.turn} ${b.dataset.ts}: ${b.textContent}`),
        }),
      )
      .catch((err) => String(err));
    throw new Error(
      `${e.message}\nchat: ${end}\npage: ${(await page.content()).slice(0, 3000)}\nconsole: ${logs.join("\n")}`,
    );
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
