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
// The same function renders every chunk of a streaming reply, so a half-written reply already
// looks like the finished one (marked closes an open fence at the end of the text).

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
import { useMemo, useState } from "preact/hooks";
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

// A streaming reply renders its whole text at every chunk; past this size a block stays plain so
// that a huge paste does not make each chunk slow.
const COLOUR_LIMIT = 64 * 1024;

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

export function Markdown({ text, files, className }: { text: string; files: ReferencedFilesProjection | null; className?: string }) {
  const html = useMemo(() => renderMarkdown(text, files), [text, files]);
  return (
    <div
      className={`markdown${className ? " " + className : ""}`}
      onClick={(e) => onClick(e, files)}
      // Middle clicks and keyboard activation of links come as auxclick and click as well.
      onAuxClick={(e) => {
        if ((e.target as Element | null)?.closest("a")) e.preventDefault();
      }}
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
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
