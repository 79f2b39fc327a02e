// The "Current figures" table of docs/performance.md, read as the web UI reads Markdown (marked,
// from frontend/, with GitHub's tables): it must be a table, one row per measure, one figure per
// cell, every row naming a section of the file and every section having a row.
//
//   node performance_table_test.mjs REPO
//
// First a few small documents that each break one rule, so the check is seen refusing them;
// then the real file. Exits 1 with one line per problem.

import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const repo = process.argv[2];
if (!repo) {
  console.error("usage: node performance_table_test.mjs REPO");
  process.exit(2);
}
const { marked } = await import(pathToFileURL(`${repo}/frontend/node_modules/marked/lib/marked.esm.js`).href);

const kColumns = ["Benchmark", "Measure", "Figure", "Reference", "Ratio", "Goal", "Met", "Load", "Date", "Reproduce"];
// A cell read at a glance; the sections hold the rest.
const kLongestCell = 100;

// A heading's title without the folders or commands it ends with in brackets.
const title = (text) => text.replace(/ \([^()]*\)$/, "");

// The cells of one raw table line, as GitHub's tables split it (an escaped bar is text).
const rawCells = (line) =>
  line
    .trim()
    .replace(/^\|/, "")
    .replace(/\|$/, "")
    .split(/(?<!\\)\|/);

function problems(text) {
  const out = [];
  const tokens = marked.lexer(text, { gfm: true });
  const sectionOf = new Map();  // a title of a "##" or "###" heading -> its "##" section
  const covered = new Map();  // "##" section -> whether a row names it
  let section = null;
  let table;
  let underFigures = false;
  for (const t of tokens) {
    if (t.type === "heading" && (t.depth === 2 || t.depth === 3)) {
      const name = title(t.text);
      underFigures = t.depth === 2 && name === "Current figures";
      if (t.depth === 2) section = underFigures ? null : name;
      if (t.depth === 2 && section) covered.set(section, false);
      if (section) sectionOf.set(name, section);
    } else if (underFigures && t.type === "table" && !table) {
      table = t;
    }
  }
  if (!table) return ["no table under \"Current figures\": a Markdown renderer reads it as text"];
  const header = table.header.map((c) => c.text);
  if (header.join("|") !== kColumns.join("|")) out.push(`the header is ${header.join(", ")}, not ${kColumns.join(", ")}`);
  const lines = table.raw.trim().split("\n");
  lines.slice(2).forEach((line, i) => {
    const n = rawCells(line).length;
    if (n !== header.length) out.push(`row ${i + 1} has ${n} cells, the header ${header.length}`);
  });
  table.rows.forEach((row, i) => {
    const cell = (name) => row[kColumns.indexOf(name)]?.text ?? "";
    const where = `row ${i + 1} (${cell("Benchmark")}, ${cell("Measure")})`;
    row.forEach((c, j) => {
      if (c.text.length > kLongestCell) out.push(`${where}: its ${kColumns[j]} runs to ${c.text.length} characters`);
    });
    for (const name of ["Figure", "Ratio"]) {
      if (/;| \/ /.test(cell(name))) out.push(`${where}: its ${name} holds more than one figure`);
    }
    if (!/^\d{4}-\d{2}-\d{2}$/.test(cell("Date"))) out.push(`${where}: no date`);
    const named = sectionOf.get(cell("Benchmark"));
    if (named === undefined) out.push(`${where}: names no section of the file`);
    else covered.set(named, true);
  });
  for (const [name, has] of covered) if (!has) out.push(`the section "${name}" has no row`);
  return out;
}

const head = `| ${kColumns.join(" | ")} |\n|${"---|".repeat(kColumns.length)}\n`;
const row = (cells) => `| ${cells.join(" | ")} |\n`;
const good = ["Parsing", "one file", "1.0 ms", "`cat`", "1.2x", "at most 2x", "met", "3", "2026-12-19", "`bench x`"];
const doc = (table, sections = "## Parsing (src/x)\n\nMethod.\n\n### Parsing: the profile\n") =>
  `# Performance\n\n## Current figures\n\nThe table.\n\n${table}\n${sections}`;
const cases = [
  ["a valid table", doc(head + row(good)), []],
  ["a row naming a subsection", doc(head + row(["Parsing: the profile", ...good.slice(1)])), []],
  // The shape that rendered as text: a header of eight cells over a delimiter row of nine.
  [
    "header and delimiter rows that differ",
    doc(`| ${kColumns.slice(0, 8).join(" | ")} |\n|${"---|".repeat(9)}\n` + row(good.slice(0, 8))),
    ['no table under "Current figures"'],
  ],
  ["a row of one cell too many", doc(head + row([...good, "extra"])), ["row 1 has 11 cells, the header 10"]],
  ["two figures in one cell", doc(head + row([good[0], good[1], "1.0 ms; 2.0 ms", ...good.slice(3)])), ["its Figure holds more than one figure"]],
  ["a history in a cell", doc(head + row([...good.slice(0, 5), "x".repeat(kLongestCell + 1), ...good.slice(6)])), ["its Goal runs to 101 characters"]],
  ["a row of no section", doc(head + row(["Gone", ...good.slice(1)])), ["names no section of the file", 'the section "Parsing" has no row']],
  ["a section without a row", doc(head + row(good), "## Parsing (src/x)\n\n## Writing (src/y)\n"), ['the section "Writing" has no row']],
];

let failed = false;
for (const [name, text, want] of cases) {
  const got = problems(text);
  const ok = want.length === 0 ? got.length === 0 : want.every((w) => got.some((g) => g.includes(w))) && got.length === want.length;
  if (!ok) {
    failed = true;
    console.error(`fixture "${name}": want ${JSON.stringify(want)}, got ${JSON.stringify(got)}`);
  }
}
for (const p of problems(readFileSync(`${repo}/docs/performance.md`, "utf8"))) {
  failed = true;
  console.error(`docs/performance.md: ${p}`);
}
process.exit(failed ? 1 : 0);
