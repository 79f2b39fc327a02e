// The same measurement with the tiktoken npm package: token count on the first line, MB per
// CPU second (user + system of the process) on the second.
//
//   NODE_PATH=tools/npm/node_modules node bench/tokencount/tiktoken_bench.js FILE
const fs = require("fs");
const { get_encoding } = require("tiktoken");
const text = fs.readFileSync(process.argv[2], "utf8");
const bytes = Buffer.byteLength(text, "utf8");
const enc = get_encoding("o200k_base");
const count = enc.encode(text, [], []).length;  // warm-up
let runs = 0;
const cpu = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1e6;
};
const start = cpu();
let elapsed = 0;
do {
  if (enc.encode(text, [], []).length !== count) process.exit(1);
  runs++;
  elapsed = cpu() - start;
} while (elapsed < 2 || runs < 3);
console.log(count);
console.log(((bytes * runs) / 1e6 / elapsed).toFixed(2));
enc.free();
