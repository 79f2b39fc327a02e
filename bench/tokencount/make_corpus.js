// Writes a deterministic ~10 MB mixed-language text (prose, code, CJK, Arabic, Cyrillic,
// emoji, numbers, white-space runs) for the token counting benchmark; with "long", a text of
// mixed scripts in long runs without spaces (CJK and Thai sentences run together, base64 and
// hex blobs, compound words, rules of symbols, wide indentation), where one pre-tokenizer
// piece holds hundreds to thousands of bytes; with "scripts", running text whose characters are
// mostly of other scripts than Latin (CJK, Cyrillic, Arabic, Devanagari, Greek, Hangul, emoji
// and accented Latin, mixed within runs), in white-space-separated runs mostly of up to about
// 600 bytes, a third of them over 128 (see scriptsCorpus below). With "code", no generator: the C++ sources (.cc
// and .h) under src/ of this repository at a fixed commit, concatenated in byte order of their
// paths; files holding special-token text (<|endoftext|>, <|endofprompt|>) are left out, since
// the native tiktoken package encodes that text as one special token.
//
//   node bench/tokencount/make_corpus.js OUT [MEGABYTES] [long|scripts]
//   node bench/tokencount/make_corpus.js OUT code [COMMIT]      (COMMIT: d167529 unless given)
const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");

if (process.argv[3] === "code") {
  const repo = path.resolve(__dirname, "../..");
  const commit = process.argv[4] || "d167529";
  const git = (args, input) =>
    execFileSync("git", ["-C", repo, ...args], { input, maxBuffer: 1 << 30 });
  const entries = git(["ls-tree", "-r", "-z", commit, "--", "src"])
    .toString("utf8")
    .split("\0")
    .filter((line) => line !== "")
    .map((line) => {
      const tab = line.indexOf("\t");
      return { blob: line.slice(0, tab).split(" ")[2], file: line.slice(tab + 1) };
    })
    .filter((e) => /\.(cc|h)$/.test(e.file))
    .sort((a, b) => Buffer.compare(Buffer.from(a.file), Buffer.from(b.file)));
  // One git process answers every blob: "<sha> blob <size>\n<bytes>\n" each.
  const batch = git(["cat-file", "--batch"], entries.map((e) => e.blob).join("\n") + "\n");
  const out = [];
  let at = 0;
  let skipped = 0;
  for (const e of entries) {
    const eol = batch.indexOf(10, at);
    const size = Number(batch.subarray(at, eol).toString().split(" ")[2]);
    const body = batch.subarray(eol + 1, eol + 1 + size);
    at = eol + 1 + size + 1;
    const s = body.toString("utf8");
    if (s.includes("<|endoftext|>") || s.includes("<|endofprompt|>")) {
      skipped++;
      continue;
    }
    out.push(body);
  }
  fs.writeFileSync(process.argv[2], Buffer.concat(out));
  console.error(`${out.length} files of ${entries.length} (${skipped} with special-token text left out)`);
  process.exit(0);
}
const samples = [
  "The committee reviewed the proposal on Tuesday, and it's likely they'll approve it next week. ",
  "Don't forget: THE MEETING STARTS AT 9:30 A.M. SHARP; we've booked room 4B. ",
  "for (let i = 0; i < items.length; i++) {\n  total += items[i].price * items[i].qty;\n}\n",
  "def parse(line):\n    key, _, value = line.partition('=')\n    return key.strip(), value.strip()\n\n",
  "SELECT id, name FROM users WHERE created_at > '2026-01-01' ORDER BY id DESC LIMIT 50;\n",
  "東京は日本の首都であり、世界有数の大都市です。今日は晴れています。",
  "我们明天上午十点在会议室讨论这个项目的进展情况。",
  "한국어 문장도 조금 섞어 봅니다. 감사합니다! ",
  "مرحبا بكم في هذا الاختبار، نتمنى لكم يوما سعيدا. ",
  "Быстрая коричневая лиса прыгает через ленивую собаку. Ещё раз! ",
  "Ελληνικά: καλημέρα σας, τι κάνετε; ",
  "👍🏽 🎉🎉 👨‍👩‍👧 ❤️ 🇩🇪 ",
  "Invoice 2026-00042: 1,234.56 EUR, due 31.12.2026; ref 0x7F3A9C. ",
  "    \n\n\t\t\n   ",
  "https://example.com/api/v2/items?page=3&sort=desc#top ",
  "<div class=\"card\"><p>Hello &amp; welcome</p></div>\n",
];
// A 31-bit linear congruential generator. The product is taken in 32-bit integer arithmetic:
// as a double it exceeds 2^53 and loses its low bits, which left the sequence a handful of
// values long. The draw uses the upper bits; the low ones of such a generator cycle quickly.
let seed = 42;
function rand(n) {
  seed = (Math.imul(seed, 1103515245) + 12345) & 0x7fffffff;
  return (seed >>> 16) % n;
}
const target = (Number(process.argv[3]) || 10) * 1e6;
const long = process.argv[4] === "long";
if (process.argv[4] === "scripts") {
  scriptsCorpus();
  process.exit(0);
}
// Runs of one kind, each drawn piece by piece to a length of 50 to 3000 characters.
const runs = [
  ["東京は日本の首都であり", "世界有数の大都市です", "今日は晴れています", "我们明天上午十点", "在会议室讨论这个项目的进展情况"],
  ["ภาษาไทยไม่เว้นวรรค", "ระหว่างคำในประโยค", "วันนี้อากาศดีมาก"],
  ["QUJDREVGR0hJSktMTU5P", "UFFSU1RVVldYWVphYmNk", "ZWZnaGlqa2xtbm9wcXJz", "dHV2d3h5ejAxMjM0NTY3"],
  ["deadbeef", "0badc0de", "cafebabe", "8badf00d", "feedface"],
  ["Donaudampfschiff", "fahrtsgesellschaft", "kapitaens", "muetzen", "abzeichen"],
  ["====", "----", "~~~~", "####", "****", "=-=-"],
  ["    ", "\t", "  "],
  ["Быстраякоричневая", "лисапрыгает", "черезленивую", "собаку"],
];
const parts = [];
let size = 0;
while (size < target) {
  let s;
  if (long && rand(4) !== 0) {
    const kind = runs[rand(runs.length)];
    const want = 50 + rand(2950);
    s = "";
    while (s.length < want) s += kind[rand(kind.length)];
    s += rand(2) ? " " : "\n";
  } else {
    s = samples[rand(samples.length)];
  }
  parts.push(s);
  size += Buffer.byteLength(s, "utf8");
}
fs.writeFileSync(process.argv[2], parts.join(""));

// Running text in many scripts, as users' notes and chats in their own languages are: words of
// each script drawn from a lexicon of its own with a Zipf-like skew (common words repeat, rare
// ones do not), joined into white-space-separated runs with or without punctuation between
// them, the script changing now and then inside a run. Run lengths: two in three up to 128
// bytes, the rest 129 to 600, one in twenty of those up to 1,500. Prints the shares it reached
// to standard error.
function scriptsCorpus() {
  const range = (lo, hi) => {
    const out = [];
    for (let c = lo; c <= hi; c++) out.push(String.fromCodePoint(c));
    return out;
  };
  const pick = (list) => list[rand(list.length)];
  // A Zipf-like index into n: small indices far more often.
  const skewed = (n) => {
    const u = rand(1 << 15) / (1 << 15);
    return Math.min(n - 1, Math.floor(n * u * u * u));
  };
  const cjkPool = [];
  for (let i = 0; i < 3000; i++) cjkPool.push(String.fromCodePoint(0x4e00 + rand(0x5200)));
  const hangul = [];
  for (let i = 0; i < 1200; i++) hangul.push(String.fromCodePoint(0xac00 + rand(11172)));
  const cyrLower = range(0x430, 0x44f).concat(["ё"]);
  const greekLower = range(0x3b1, 0x3c9).concat(["ά", "έ", "ή", "ί", "ό", "ύ", "ώ"]);
  const arabic = range(0x627, 0x64a);
  const arabicMarks = range(0x64e, 0x652);
  const devaConsonants = range(0x915, 0x939);
  const devaSigns = range(0x93e, 0x94c).concat(["\u094d", "\u0902"]);
  const latinAccented = "éèêëàâçîïôûùüÿœæäöüßñáíóúãõåøčšžłąęőűđơưạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹ";
  const asciiLower = "abcdefghijklmnopqrstuvwxyz";
  const emoji = ["😀", "😂", "🙏", "👍🏽", "🎉", "❤️", "🔥", "✨", "🤔", "👨‍👩‍👧", "🇯🇵", "🇩🇪", "🚀", "✅", "😅", "🙌🏾"];
  // A word of min to min + spread - 1 characters, each drawn by letter().
  const spell = (min, spread, letter) => {
    let w = "";
    const n = min + rand(spread);
    for (let i = 0; i < n; i++) w += letter();
    return w;
  };
  const capitalized = (w, odds) => (rand(odds) ? w : w[0].toUpperCase() + w.slice(1));
  const word = {
    cjk: () => spell(1, 4, () => cjkPool[skewed(cjkPool.length)]),
    kana: () => {
      const n = 2 + rand(5);
      const set = rand(2) ? range(0x3041, 0x3093) : range(0x30a1, 0x30f3);
      let w = "";
      for (let i = 0; i < n; i++) w += pick(set);
      return w;
    },
    hangul: () => spell(1, 4, () => hangul[skewed(hangul.length)]),
    cyrillic: () => capitalized(spell(2, 10, () => pick(cyrLower)), 5),
    greek: () => spell(2, 9, () => pick(greekLower)),
    arabic: () => spell(2, 7, () => pick(arabic) + (rand(4) ? "" : pick(arabicMarks))),
    devanagari: () => spell(1, 5, () => pick(devaConsonants) + (rand(3) ? pick(devaSigns) : "")),
    latin: () =>
      capitalized(spell(3, 9, () => (rand(3) ? asciiLower[rand(26)] : latinAccented[rand(latinAccented.length)])), 4),
    ascii: () => spell(2, 8, () => asciiLower[rand(26)]),
    emoji: () => pick(emoji),
    digits: () => String(rand(100000)),
  };
  // Each script's lexicon: 2,000 words, drawn with the skew.
  const lexicon = {};
  for (const k of Object.keys(word)) {
    if (k === "emoji" || k === "digits") continue;
    lexicon[k] = [];
    for (let i = 0; i < 2000; i++) lexicon[k].push(word[k]());
  }
  const draw = (k) => (lexicon[k] ? lexicon[k][skewed(2000)] : word[k]());
  const scripts = ["cjk", "cjk", "kana", "hangul", "cyrillic", "cyrillic", "greek", "arabic", "devanagari",
    "latin", "latin", "ascii", "ascii", "emoji", "digits"];
  const joiners = ["", "", "", "-", "/", ",", ".", "_", "·", "—", "、", "，", "。", "(", ")", ":", "'"];
  const parts = [];
  let size = 0;
  let runs = 0;
  let over128 = 0;
  let upTo600 = 0;
  while (size < target) {
    const want = rand(3) ? 2 + rand(127) : rand(20) ? 129 + rand(472) : 601 + rand(900);
    let script = pick(scripts);
    let s = "";
    while (Buffer.byteLength(s, "utf8") < want) {
      if (s !== "") s += pick(joiners);
      if (rand(4) === 0) script = pick(scripts);
      s += draw(script);
    }
    const bytes = Buffer.byteLength(s, "utf8");
    runs++;
    if (bytes > 128) over128++;
    if (bytes <= 600) upTo600++;
    s += rand(8) ? " " : rand(3) ? "\n" : "\n\n";
    parts.push(s);
    size += Buffer.byteLength(s, "utf8");
  }
  const text = parts.join("");
  let chars = 0;
  let nonAscii = 0;
  for (const c of text) {
    chars++;
    if (c.codePointAt(0) > 0x7f) nonAscii++;
  }
  fs.writeFileSync(process.argv[2], text);
  console.error(
    `${size} bytes, ${runs} runs: ${((100 * nonAscii) / chars).toFixed(1)}% non-ASCII characters, ` +
      `${((100 * over128) / runs).toFixed(1)}% of runs over 128 bytes, ${((100 * upTo600) / runs).toFixed(1)}% up to 600`,
  );
}
