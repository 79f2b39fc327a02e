// One round's stamps on the chat page, the same in the window and in chromium: fills the
// composer, presses Send and stamps (performance.now()) Send, the new reply's first text in the
// document, the start of the frame that draws it and the start of the frame after that one,
// when the first has been drawn ("painted"). The new reply is the agent message of a Turn not on
// the page before Send: counting messages would race the history's reload, which takes finished
// messages off the visit's list.
//
// The page applies a reply's chunks inside an animation frame's callbacks; text put into the
// document there is drawn by that same frame, so it is painted when the next frame starts. Text
// put in by any other task is drawn by the next frame, and painted when the one after starts.
// To tell the two apart, every callback the page asks for marks the frame's work as running
// until a message posted from it is handled, which is after the frame.
(round) => {
  const turns = () => [...document.querySelectorAll(".chat-message.agent")];
  const before = new Set(turns().map((m) => m.dataset.turn));
  const b = (window.__bench = { t0: 0, t1: 0, tm: 0, tf: 0, reply: () => turns().find((m) => !before.has(m.dataset.turn)) });
  const seen = () => {
    const m = b.reply();
    const t = m && m.querySelector(".chat-text");
    return !!t && t.textContent.length > 0;
  };
  const frames = (window.__benchFrames ??= (() => {
    const raf = window.requestAnimationFrame.bind(window);
    const s = { raf, inFrame: false };
    const after = new MessageChannel();
    after.port1.onmessage = () => {
      s.inFrame = false;
    };
    window.requestAnimationFrame = (cb) =>
      raf((t) => {
        if (!s.inFrame) {
          s.inFrame = true;
          after.port2.postMessage(0);
        }
        cb(t);
      });
    return s;
  })());
  const obs = new MutationObserver(() => {
    if (b.t1 || !seen()) return;
    obs.disconnect();
    b.t1 = -1;
    b.tm = performance.now();
    if (frames.inFrame) {
      b.tf = b.tm;
      frames.raf(() => (b.t1 = performance.now()));
      return;
    }
    frames.raf(() => {
      b.tf = performance.now();
      frames.raf(() => (b.t1 = performance.now()));
    });
  });
  obs.observe(document.body, { subtree: true, childList: true, characterData: true });
  document.querySelector("#chat-body").value = `Bench round ${round}`;
  b.t0 = performance.now();
  document.querySelector("#chat-send").click();
  return 1;
}
