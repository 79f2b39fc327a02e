// Writes a deterministic ~10 MB mixed-language text (prose, code, CJK, Arabic, Cyrillic,
// emoji, numbers, white-space runs) for the token counting benchmark.
//
//   node bench/tokencount/make_corpus.js OUT [MEGABYTES]
const fs = require("fs");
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
let seed = 42;
function rand(n) {
  seed = (seed * 1103515245 + 12345) & 0x7fffffff;
  return seed % n;
}
const target = (Number(process.argv[3]) || 10) * 1e6;
const parts = [];
let size = 0;
while (size < target) {
  const s = samples[rand(samples.length)];
  parts.push(s);
  size += Buffer.byteLength(s, "utf8");
}
fs.writeFileSync(process.argv[2], parts.join(""));
