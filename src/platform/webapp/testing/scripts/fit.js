// What a page script checks of a page at a given window size: nothing sticks out of the page's
// content sideways (unless a box of its own scrolls it), and the page scrolls inside the window
// rather than lengthening the document. Returns "" when the page fits, else what does not.
async function misfits(page) {
  return page.evaluate(() => {
    const main = document.querySelector("main");
    if (!main) return "no page content";
    const right = main.getBoundingClientRect().right;
    const scrolled = (e) => {
      for (let p = e.parentElement; p && p !== main; p = p.parentElement) {
        if (/(auto|scroll|hidden)/.test(getComputedStyle(p).overflowX)) return true;
      }
      return false;
    };
    const out = [...main.querySelectorAll("*")]
      .filter((e) => e.getBoundingClientRect().right > right + 1 && !scrolled(e))
      .slice(0, 5)
      .map((e) => e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + (e.className ? "." + e.className : ""));
    if (document.documentElement.scrollHeight > innerHeight) out.push(`document ${document.documentElement.scrollHeight} px high`);
    if (document.documentElement.scrollWidth > innerWidth) out.push(`document ${document.documentElement.scrollWidth} px wide`);
    return out.join(" ");
  });
}

// The window's smallest size.
const SMALLEST = { width: 320, height: 480 };

module.exports = { misfits, SMALLEST };
