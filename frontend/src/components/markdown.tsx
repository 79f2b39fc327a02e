// An Agent's reply as GitHub-flavoured Markdown. The reply is the model's text, so it is
// untrusted: the HTML that marked makes is sanitised before it reaches the page (no script, no
// event handler, no style, no id that could stand in for one of the application's own), and what
// is left is rewritten here:
//
// - web and mail links open in the user's browser (the window never navigates away from the
//   application); a "file:" link that the message's referenced files know acts as a file link
//   (reveal on the desktop, download in a browser); every other link is plain text;
// - images come only from the referenced-files routes: a "file:" image that the message's
//   projection previews is shown through its capability; any other image is its alt text;
// - fenced code gets a head with its language and a Copy button, and is coloured when its
//   language is one of the common ones registered below (the colouring works on the code's text
//   and yields escaped HTML, so it cannot bring back markup the purifier took out).
//
// A long reply is cut into pieces at block boundaries, and each piece is rendered and kept on its
// own: a streaming reply renders only its last piece at each chunk, so a half-written reply already
// looks like the finished one (marked closes an open fence at the end of the text) at a cost of
// the chunk, not of the whole reply. A reply too long to render at once shows its first part and
// the rest a part at a time, on demand.

import DOMPurify from "dompurify";
import hljs from "highlight.js/lib/core";
import bash from "highlight.js/lib/languages/bash";
import c from "highlight.js/lib/languages/c";
import cpp from "highlight.js/lib/languages/cpp";
import csharp from "highlight.js/lib/languages/csharp";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import go from "highlight.js/lib/languages/go";
import java from "highlight.js/lib/languages/java";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import kotlin from "highlight.js/lib/languages/kotlin";
import markdown from "highlight.js/lib/languages/markdown";
import python from "highlight.js/lib/languages/python";
import ruby from "highlight.js/lib/languages/ruby";
import rust from "highlight.js/lib/languages/rust";
import shell from "highlight.js/lib/languages/shell";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";
import { marked } from "marked";
import { useEffect, useRef, useState } from "preact/hooks";
import { call, isNativeWindow } from "../runtime";
import { followReferencedLink, previewUrl, type ReferencedFilesProjection } from "./referenced-files";

// A purifier of its own, so its hooks leave the release notes' one alone.
const purifier = DOMPurify(window);
purifier.addHook("uponSanitizeAttribute", (node, data) => {
  // Only the code language marked writes keeps a class.
  if (data.attrName === "class") {
    data.keepAttr = node.nodeName === "CODE" && /^language-[\w+#.-]{1,40}$/.test(data.attrValue);
  }
});

const PURIFY: Parameters<typeof purifier.sanitize>[1] & { IN_PLACE: true } = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "option", "iframe", "frame", "object", "embed", "video", "audio", "source", "picture", "svg", "math", "base", "link", "meta"],
  FORBID_ATTR: ["style", "id", "name", "srcset", "target", "form", "formaction", "action", "ping"],
  // file: stays so that referenced-file links and images can be recognised below; they never
  // reach the page with that address.
  ALLOWED_URI_REGEXP: /^(?:(?:https?|mailto|file):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i,
  // The HTML is parsed into an inert template's content and cleaned there (below): a streaming
  // reply renders at every frame, and a parse of its own would make a new document each time.
  IN_PLACE: true,
};
// Parsed once: the configuration stays for every call.
purifier.setConfig(PURIFY);

// The element that holds the HTML while it is cleaned. It belongs to a template's content
// document, which runs no script and loads nothing (as a parsed document would not), and it is
// the same element at every call.
const scratch = document.createElement("template").content.ownerDocument.createElement("div");

const WEB = /^(?:https?:\/\/|mailto:)/i;

for (const [name, lang] of Object.entries({ bash, c, cpp, csharp, css, diff, go, java, javascript, json, kotlin, markdown, python, ruby, rust, shell, sql, typescript, xml, yaml })) {
  hljs.registerLanguage(name, lang);
}

// marked's block and inline rules start with "^" and are run on the whole rest of the text at
// every token. WebKit's regular-expression engine does not stop such a rule at the first
// position, so each try costs the rest of the text and a long reply costs its length squared
// (a 0.25 MB reply of short lines took seconds, a megabyte minutes). A sticky copy of the rule
// only ever tries the start, which is all that "^" allows anyway. A sticky expression starts at
// its lastIndex, so each call starts it from 0; expressions that others derive from one (split,
// matchAll) are ordinary ones.
class StartAnchored extends RegExp {
  static get [Symbol.species]() {
    return RegExp;
  }
  exec(text: string): RegExpExecArray | null {
    this.lastIndex = 0;
    return super.exec(text);
  }
}

function anchorMarkedRules() {
  const rules = marked.Lexer.rules as unknown as Record<"block" | "inline", Record<string, Record<string, unknown>>>;
  for (const group of [rules.block, rules.inline]) {
    for (const set of Object.values(group)) {
      for (const [name, rule] of Object.entries(set)) {
        if (rule instanceof RegExp && !rule.global && !rule.sticky && !rule.multiline && rule.source.startsWith("^")) {
          set[name] = new StartAnchored(rule.source, rule.flags + "y");
        }
      }
    }
  }
  // The setext heading rule scans its whole paragraph lazily, a character at a time, at every
  // block; it can only match when an underline line comes before the paragraph's end, which a
  // plain search finds at once. false hands the text to marked's own rule.
  marked.use({
    tokenizer: {
      lheading(src: string) {
        const end = src.search(/\n[ \t]*\n/);
        const paragraph = end < 0 ? src : src.slice(0, end);
        return /\n {0,3}(?:=+|-+)[ \t]*(?:\n|$)/.test(paragraph) ? false : undefined;
      },
    },
  });
}
anchorMarkedRules();

// Past this size a code block (or the piece of one a long reply is cut into) stays plain:
// colouring costs several times the plain render, and one piece is coloured in one go.
const COLOUR_LIMIT = 16 * 1024;

function colour(code: Element, lang: string) {
  const text = code.textContent ?? "";
  if (!lang || text.length > COLOUR_LIMIT || !hljs.getLanguage(lang)) return;
  code.innerHTML = hljs.highlight(text, { language: lang, ignoreIllegals: true }).value;
  code.classList.add("hljs");
}

function decoded(href: string): string {
  try {
    return decodeURI(href);
  } catch {
    return href;
  }
}

function plain(el: Element, text: string) {
  const span = document.createElement("span");
  span.textContent = text;
  el.replaceWith(span);
}

// A word longer than this gets a break opportunity every WORD_STEP characters.
const LONG_WORD = 128;
const WORD_STEP = 64;
const LONG_RUN = new RegExp(`\\S{${LONG_WORD},}`, "g");

// WebKit lays out a word that has to break anywhere in time of its length squared (a 0.25 MB
// word took seconds), so long runs without a space, outside code blocks, get <wbr> elements:
// they break the line where the run would break anyway and add nothing to the copied text.
function breakLongWords(root: Element) {
  const walker = root.ownerDocument.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const long: Text[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node as Text;
    if (text.data.length >= LONG_WORD && !text.parentElement?.closest("pre")) {
      LONG_RUN.lastIndex = 0;
      if (LONG_RUN.test(text.data)) long.push(text);
    }
  }
  for (const text of long) {
    const doc = text.ownerDocument;
    const parts = doc.createDocumentFragment();
    const data = text.data;
    let from = 0;
    LONG_RUN.lastIndex = 0;
    for (let m = LONG_RUN.exec(data); m; m = LONG_RUN.exec(data)) {
      const end = m.index + m[0].length;
      for (let at = m.index + WORD_STEP; at < end; at += WORD_STEP) {
        // Never between the two halves of a character beyond the 16-bit range.
        const cut = isLowSurrogate(data.charCodeAt(at)) ? at + 1 : at;
        if (cut >= end || cut <= from) continue;
        parts.append(data.slice(from, cut), doc.createElement("wbr"));
        from = cut;
      }
    }
    parts.append(data.slice(from));
    text.replaceWith(parts);
  }
}

function isLowSurrogate(code: number): boolean {
  return code >= 0xdc00 && code <= 0xdfff;
}

// The sanitised, rewritten HTML of `markdown`.
export function renderMarkdown(markdown: string, files: ReferencedFilesProjection | null): string {
  const html = marked.parse(markdown, { async: false, gfm: true, breaks: false }) as string;
  const root = scratch;
  root.innerHTML = html;
  purifier.sanitize(root);
  const links = files?.links ?? [];
  const items = files?.items ?? [];

  root.querySelectorAll("a").forEach((a) => {
    const href = a.getAttribute("href") ?? "";
    const link = links.find((l) => l.href === href || decoded(l.href) === decoded(href));
    if (link) {
      a.setAttribute("href", link.downloadUrl);
      a.setAttribute("data-file-link", String(links.indexOf(link)));
      a.classList.add("md-file-link");
      if (!link.available) a.classList.add("unavailable");
      a.title = link.referencePath;
    } else if (WEB.test(href)) {
      a.setAttribute("target", "_blank");
      a.setAttribute("rel", "noopener noreferrer");
      a.setAttribute("data-external", "");
      a.title = href;
    } else {
      plain(a, a.textContent ?? "");
    }
  });

  root.querySelectorAll("img").forEach((img) => {
    const src = img.getAttribute("src") ?? "";
    const alt = img.getAttribute("alt") ?? "";
    const link = links.find((l) => l.href === src || decoded(l.href) === decoded(src));
    const item = link && items.find((i) => i.capability === link.capability);
    if (item && item.kind === "image" && item.previewEligible) {
      img.setAttribute("src", previewUrl(item, "inline"));
      img.setAttribute("loading", "lazy");
      img.classList.add("md-image");
    } else {
      plain(img, alt ? `[${alt}]` : "");
    }
  });

  root.querySelectorAll("pre").forEach((pre) => {
    const code = pre.querySelector("code");
    const lang = /language-([\w+#.-]+)/.exec(code?.className ?? "")?.[1] ?? "";
    const box = document.createElement("div");
    box.className = "md-code";
    const head = document.createElement("div");
    head.className = "md-code-head";
    const label = document.createElement("span");
    label.className = "md-code-lang";
    label.textContent = lang || "text";
    const copy = document.createElement("button");
    copy.type = "button";
    copy.className = "md-copy";
    copy.textContent = "Copy";
    head.append(label, copy);
    if (code) colour(code, lang.toLowerCase());
    pre.replaceWith(box);
    box.append(head, pre);
  });

  breakLongWords(root);

  // Tables scroll on their own instead of widening the bubble.
  root.querySelectorAll("table").forEach((table) => {
    const box = document.createElement("div");
    box.className = "md-table";
    table.replaceWith(box);
    box.append(table);
  });

  const out = root.innerHTML.trim();
  root.textContent = "";
  return out;
}

// Puts `text` on the clipboard: the asynchronous clipboard where the page may use it, else the
// copy command over a hidden text field (a page served from the application's own scheme or a
// plain-HTTP browser address has no asynchronous clipboard).
export async function copyText(text: string): Promise<void> {
  const clip = navigator.clipboard;
  if (clip && typeof clip.writeText === "function") {
    await clip.writeText(text);
    return;
  }
  const field = document.createElement("textarea");
  field.value = text;
  field.setAttribute("readonly", "");
  field.style.position = "fixed";
  field.style.opacity = "0";
  document.body.appendChild(field);
  field.select();
  const done = document.execCommand("copy");
  field.remove();
  if (!done) throw new Error("copy refused");
}

// Opens a web or mail address in the user's browser: the desktop's default one from the window,
// a new tab from a browser.
export function openExternal(url: string): void {
  if (!WEB.test(url)) return;
  if (isNativeWindow()) {
    call("windowhost.WindowService", "OpenExternal", url).catch(() => {});
  } else {
    window.open(url, "_blank", "noopener,noreferrer");
  }
}

// Clicks inside rendered Markdown: links never navigate this page, Copy copies its block.
function onClick(e: MouseEvent, files: ReferencedFilesProjection | null) {
  const target = e.target as Element | null;
  const copy = target?.closest(".md-copy") as HTMLButtonElement | null;
  if (copy) {
    e.preventDefault();
    const code = copy.closest(".md-code")?.querySelector("pre")?.textContent ?? "";
    copyText(code.replace(/\n$/, "")).then(
      () => {
        copy.textContent = "Copied";
        setTimeout(() => (copy.textContent = "Copy"), 1500);
      },
      () => (copy.textContent = "Copy failed"),
    );
    return;
  }
  const a = target?.closest("a") as HTMLAnchorElement | null;
  if (!a) return;
  e.preventDefault();
  const index = a.getAttribute("data-file-link");
  if (index !== null) {
    const link = files?.links?.[Number(index)];
    if (link && link.available) followReferencedLink(link).catch(() => {});
    return;
  }
  if (a.hasAttribute("data-external")) openExternal(a.getAttribute("href") ?? "");
}

// A piece of a long reply: the source from `start` to `end`, as the Markdown that renders it on
// its own (a code block cut in two is closed at the end of the first piece and opened again at
// the start of the next), and the fence open at `end`, if any.
export interface Piece {
  start: number;
  end: number;
  markdown: string;
  fenceAfter: Fence | null;
  rest?: boolean; // the text from `start` on, not cut yet
  html?: string;
  stale?: string; // the HTML shown in its place until `html` is rendered
}

interface Fence {
  line: string; // the opening line, given again to a piece that starts inside the block
  mark: string; // the run of backticks or tildes that opened it
}

// A piece ends at the first blank line outside a code block once it holds PIECE characters; a
// paragraph or code block without one is cut at a line's end once the piece holds PIECE_HARD,
// and a line longer than that is cut inside (at a space near the cut when it has one).
export const PIECE = 16 * 1024;
export const PIECE_HARD = 64 * 1024;
// What the first render of a reply shows, and each "Show more" after it.
export const SHOWN_AT_ONCE = 256 * 1024;

const FENCE = /^[ \t]*(`{3,}|~{3,})([^\n]*)/;

// Cuts `text` into pieces from `from`, where `fence` is open. Every piece but the last is final:
// where it ends depends only on the text before its end, so a reply that grows by appending
// keeps them, and only the last is cut again (nextPieces).
function cutPieces(text: string, from: number, fence: Fence | null, until: number): Piece[] {
  const pieces: Piece[] = [];
  let start = from;
  let open = fence;
  let opening = fence;
  let pos = from;
  const push = (end: number, inLine: boolean) => {
    let markdown = text.slice(start, end);
    if (opening) markdown = opening.line + "\n" + markdown;
    if (open && end < text.length) markdown += (inLine ? "\n" : "") + open.mark + "\n";
    pieces.push({ start, end, markdown, fenceAfter: open });
    start = end;
    opening = open;
  };
  let nl = -2; // the next line break at or after pos (-1: none), found once per line
  while (pos < text.length) {
    if (nl !== -1 && nl < pos) nl = text.indexOf("\n", pos);
    const lineEnd = nl < 0 ? text.length : nl + 1;
    if (lineEnd - start > PIECE_HARD && pos - start < PIECE_HARD && lineEnd - pos > PIECE_HARD / 4) {
      // A line long enough to be cut inside; short lines end their piece at their end below.
      let cut = start + PIECE_HARD;
      const near = Math.max(pos, cut - 1024);
      const space = text.slice(near, cut + 1).lastIndexOf(" ");
      if (space > 0) cut = near + space + 1;
      if (isLowSurrogate(text.charCodeAt(cut))) cut++;
      push(cut, true);
      pos = cut;
      if (start >= until) break;
      continue;
    }
    const complete = nl >= 0;
    const line = text.slice(pos, complete ? nl : lineEnd);
    const f = FENCE.exec(line);
    if (f && complete) {
      if (!open) {
        if (!(f[1][0] === "`" && f[2].includes("`"))) open = { line: line, mark: f[1] };
      } else if (f[1][0] === open.mark[0] && f[1].length >= open.mark.length && f[2].trim() === "") {
        open = null;
      }
    }
    pos = lineEnd;
    if (!complete) break;
    const size = pos - start;
    if ((!open && size >= PIECE && line.trim() === "") || size >= PIECE_HARD) {
      push(pos, false);
      // Past what is shown the text stays uncut (a 20 MB reply would take a second to cut).
      if (start >= until) break;
    }
  }
  if (start < text.length || pieces.length === 0) {
    push(text.length, false);
    pieces[pieces.length - 1].rest = pos < text.length;
  }
  return pieces;
}

// Whether a piece's HTML can depend on the message's referenced files: only a link or an image
// (which need "[" or "<") can name one.
function mayReferenceFiles(markdown: string): boolean {
  return markdown.includes("[") || markdown.includes("<");
}

interface Rendered {
  text: string;
  files: ReferencedFilesProjection | null;
  pieces: Piece[];
  shownEnd: number; // the pieces ending here or before are shown
}

// The pieces of `text` after `prev`, cut as far as `until`: cut again from the last piece when
// the text only grew, else from the start; a piece equal to the one in its place before keeps its
// HTML.
function nextPieces(
  text: string,
  files: ReferencedFilesProjection | null,
  prev: Rendered | null,
  until: number,
): Piece[] {
  if (!prev) return cutPieces(text, 0, null, until);
  let pieces: Piece[];
  if (text.length >= prev.text.length && text.startsWith(prev.text)) {
    const kept = prev.pieces.slice(0, -1);
    const fence = kept.length > 0 ? kept[kept.length - 1].fenceAfter : null;
    pieces = kept.concat(cutPieces(text, prev.pieces[prev.pieces.length - 1].start, fence, until));
  } else {
    pieces = cutPieces(text, 0, null, until);
  }
  return pieces.map((p, i) => {
    const old = prev.pieces[i];
    const sameFiles = files === prev.files || !mayReferenceFiles(p.markdown);
    if (old === p) return sameFiles ? p : { ...p, html: undefined, stale: p.html };
    if (old && old.html !== undefined) {
      if (old.start === p.start && old.markdown === p.markdown && sameFiles) p.html = old.html;
      else p.stale = old.html;
    }
    return p;
  });
}

// Rendering is done in slices of about this long (a slice renders at least one piece), so that
// many long replies at once never hold the page: the rest follows in later tasks, each piece
// showing its earlier HTML, if it had one, until then.
const SLICE_MS = 40;
let sliceStart = -1;

function sliceLeft(): boolean {
  const now = performance.now();
  if (sliceStart < 0) {
    sliceStart = now;
    setTimeout(() => (sliceStart = -1), 0);
    return true;
  }
  return now - sliceStart < SLICE_MS;
}

export function Markdown({ text, files, className }: { text: string; files: ReferencedFilesProjection | null; className?: string }) {
  const state = useRef<Rendered | null>(null);
  const [, repaint] = useState(0);
  const prev = state.current;
  let rendered: Rendered;
  if (prev && prev.text === text && prev.files === files) {
    rendered = prev;
    const last = rendered.pieces[rendered.pieces.length - 1];
    if (last.rest && last.start < rendered.shownEnd) {
      // "Show more" went past what was cut.
      const fence = rendered.pieces.length > 1 ? rendered.pieces[rendered.pieces.length - 2].fenceAfter : null;
      rendered.pieces = rendered.pieces.slice(0, -1).concat(cutPieces(text, last.start, fence, rendered.shownEnd));
    }
  } else {
    // A reply shown whole stays whole as it streams in and when its final text replaces the
    // streamed one; one that opens past the first part shows more only on demand.
    const whole = prev !== null && prev.shownEnd >= prev.text.length;
    const shownEnd = Math.max(SHOWN_AT_ONCE, prev?.shownEnd ?? 0, whole ? text.length : 0);
    rendered = { text, files, pieces: nextPieces(text, files, prev, shownEnd), shownEnd };
    state.current = rendered;
  }
  const { pieces } = rendered;
  let count = 1;
  while (count < pieces.length && pieces[count].end <= rendered.shownEnd) count++;
  let pending = false;
  for (let i = 0; i < count; i++) {
    const p = pieces[i];
    if (p.html !== undefined) continue;
    if (!sliceLeft()) {
      pending = true;
      continue;
    }
    p.html = renderMarkdown(p.markdown, files);
    p.stale = undefined;
  }
  useEffect(() => {
    if (!pending) return;
    const t = setTimeout(() => repaint((n) => n + 1), 0);
    return () => clearTimeout(t);
  });
  const left = text.length - pieces[count - 1].end;
  const whole = count === 1 && left === 0;
  const html = (p: Piece) => p.html ?? p.stale ?? "";
  return (
    <div
      className={`markdown${className ? " " + className : ""}`}
      onClick={(e) => onClick(e, files)}
      // Middle clicks and keyboard activation of links come as auxclick and click as well.
      onAuxClick={(e) => {
        if ((e.target as Element | null)?.closest("a")) e.preventDefault();
      }}
      dangerouslySetInnerHTML={whole ? { __html: html(pieces[0]) } : undefined}
    >
      {!whole && pieces.slice(0, count).map((p, i) => <div key={i} className="md-piece" dangerouslySetInnerHTML={{ __html: html(p) }} />)}
      {left > 0 && (
        <button
          type="button"
          className="link md-more"
          onClick={() => {
            rendered.shownEnd = pieces[count - 1].end + SHOWN_AT_ONCE;
            repaint((n) => n + 1);
          }}
        >
          Show more of this reply ({sizeText(left)} left)
        </button>
      )}
    </div>
  );
}

function sizeText(chars: number): string {
  if (chars >= 1024 * 1024) return `${(chars / (1024 * 1024)).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(chars / 1024))} KB`;
}

// The Copy action of a reply: its Markdown source.
export function CopyReply({ text, id }: { text: string; id?: string }) {
  const [done, setDone] = useState("");
  if (text.trim() === "") return null;
  return (
    <button
      type="button"
      className="link chat-copy"
      id={id}
      title="Copy this reply as Markdown"
      onClick={() =>
        copyText(text).then(
          () => setDone("Copied"),
          () => setDone("Copy failed"),
        )
      }
      onBlur={() => setDone("")}
    >
      {done || "Copy"}
    </button>
  );
}
