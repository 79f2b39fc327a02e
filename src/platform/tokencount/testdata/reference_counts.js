// Reference token counts from the tiktoken npm package: reads a JSON array of Base64 texts
// (argv[2]) and prints one o200k_base count per line. Special-token texts count as ordinary
// text. Exit status 3 when the package is not installed.
const fs = require("fs");
let tiktoken;
try {
  tiktoken = require("tiktoken");
} catch (e) {
  process.stderr.write("tiktoken npm package not installed\n");
  process.exit(3);
}
const enc = tiktoken.get_encoding("o200k_base");
const texts = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const out = [];
for (const b64 of texts) {
  const text = Buffer.from(b64, "base64").toString("utf8");
  out.push(String(enc.encode(text, [], []).length));
}
enc.free();
process.stdout.write(out.join("\n") + "\n");
