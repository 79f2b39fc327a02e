// What a page script checks of a page at a given window size: nothing sticks out of the page's
// content sideways (unless a box of its own scrolls it), and the page scrolls inside the window
// rather than lengthening the document. `root` is the page's content (the launch screen has its
// own). Returns "" when the page fits, else what does not.
async function misfits(page, root = "main") {
  return page.evaluate((root) => {
    const main = document.querySelector(root);
    if (!main) return `no ${root}`;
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
    // Beside or below the navigation the page scrolls on its own; the launch screen, which
    // stands alone, may scroll the document.
    if (root === "main" && document.documentElement.scrollHeight > innerHeight) out.push(`document ${document.documentElement.scrollHeight} px high`);
    if (document.documentElement.scrollWidth > innerWidth) out.push(`document ${document.documentElement.scrollWidth} px wide`);
    return out.join(" ");
  }, root);
}

// The window's smallest size.
const SMALLEST = { width: 320, height: 480 };

module.exports = { misfits, SMALLEST };
