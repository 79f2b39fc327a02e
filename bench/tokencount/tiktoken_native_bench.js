// The same measurement with a native (napi) build of tiktoken's Rust core: the
// tiktoken-rs-node-linux-x64-gnu package, tiktoken-rs 0.6.0, whose encoder is its vendored copy
// of tiktoken's CoreBPE (fancy-regex split, then byte-pair merges per piece). Token count on the
// first line, MB per CPU second (user + system of the process) on the second. One call encodes
// the whole text, so the crossing into the addon is paid once per run, not per piece.
//
//   NODE_PATH=tools/npm/node_modules node bench/tokencount/tiktoken_native_bench.js FILE
const fs = require("fs");
const { getEncoding } = require("tiktoken-rs-node-linux-x64-gnu");
const text = fs.readFileSync(process.argv[2], "utf8");
// This package's encode() takes special-token text as the special token; the counter and the
// WASM benchmark take it as ordinary text. A file holding any would not compare.
for (const special of ["<|endoftext|>", "<|endofprompt|>"]) {
  if (text.includes(special)) {
    console.error(`${process.argv[2]} holds ${special}, which this package encodes as one special token`);
    process.exit(2);
  }
}
const bytes = Buffer.byteLength(text, "utf8");
const enc = getEncoding("o200k_base");
const count = enc.encode(text).length;  // warm-up
let runs = 0;
const cpu = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1e6;
};
const start = cpu();
let elapsed = 0;
do {
  if (enc.encode(text).length !== count) process.exit(1);
  runs++;
  elapsed = cpu() - start;
} while (elapsed < 2 || runs < 3);
console.log(count);
console.log(((bytes * runs) / 1e6 / elapsed).toFixed(2));
