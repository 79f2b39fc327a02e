// A stand-in for the pi CLI, driven by a scenario file (FAKE_PI_SCENARIO). It logs every
// invocation (argv, the variables the adapter sets, working folder) as one JSON line to
// scenario.log, then plays the scenario:
//   --version            prints scenario.version
//   auth ...             prints scenario.auth.stdout (or .repeat bytes of "x"), exits .code
//   remove ...           removes scenario.remove.delete (a path) when given, exits .code;
//                        .startedMarker is written first, .waitFor is waited for
//   --mode rpc           answers commands from scenario.on[KEY], where KEY is the command's
//                        type, or "prompt:" + its id; each step is a record (written as one
//                        JSON line), a raw string line, or {"$exit": code}, {"$hang": true},
//                        {"$ignoreTerm": true}, {"$stderr": text}, {"$stderrRepeat": [text, n]}. Without an entry,
//                        get_commands, get_state and the preflight get sound answers.
// Strings may hold ${EXT}, ${SESSION}, ${PROVIDER}, ${MODEL}, ${THINKING}, ${MCP_URL},
// ${SERVER}, ${ID}, ${VALUE} (the last command's id and value).
import { spawn } from "node:child_process";
import fs from "node:fs";

const scenario = JSON.parse(fs.readFileSync(process.env.FAKE_PI_SCENARIO, "utf8"));
const argv = process.argv.slice(2);
const env = process.env;
if (scenario.log) {
  const seen = {};
  for (const name of ["PI_CODING_AGENT_DIR", "TARNWICK_PI_TURN", "TARNWICK_PI_MCP_URL", "TARNWICK_PI_SIGN_IN", "PI_OFFLINE"]) {
    if (env[name] !== undefined) seen[name] = env[name];
  }
  fs.appendFileSync(scenario.log, JSON.stringify({ argv, env: seen, cwd: process.cwd() }) + "\n");
}

const flag = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
};
let turn = {};
try {
  turn = JSON.parse(env.TARNWICK_PI_TURN ?? "{}");
} catch {}
const vars = {
  EXT: flag("--extension") ?? "",
  SESSION: turn.session ?? "",
  PROVIDER: turn.provider ?? flag("--provider") ?? "",
  MODEL: turn.model ?? flag("--model") ?? "",
  THINKING: turn.thinking || "off",
  MCP_URL: env.TARNWICK_PI_MCP_URL ?? "",
  SERVER: turn.server ?? "",
  ID: "",
  VALUE: "",
};
const fill = (x) => {
  if (typeof x === "string") return x.replace(/\$\{([A-Z_]+)\}/g, (_, k) => vars[k] ?? "");
  if (Array.isArray(x)) return x.map(fill);
  if (x && typeof x === "object") return Object.fromEntries(Object.entries(x).map(([k, v]) => [k, fill(v)]));
  return x;
};
const write = (line) => fs.writeSync(1, line + "\n");

if (argv[0] === "--version") {
  write(scenario.version ?? "1.6.0");
  process.exit(0);
}
if (argv[0] === "auth") {
  const a = scenario.auth ?? {};
  fs.writeSync(1, a.repeat ? "x".repeat(a.repeat) : fill(a.stdout ?? ""));
  process.exit(a.code ?? 0);
}
if (argv[0] === "remove") {
  const r = scenario.remove ?? {};
  if (r.startedMarker) fs.writeFileSync(r.startedMarker, "started");
  // Holds the removal until the test lets it go.
  while (r.waitFor && !fs.existsSync(r.waitFor)) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 10);
  if (r.delete) fs.rmSync(r.delete, { recursive: true, force: true });
  process.exit(r.code ?? 0);
}

const defaults = {
  get_commands: [
    {
      id: "${ID}",
      type: "response",
      command: "get_commands",
      success: true,
      data: {
        commands: [
          { name: "tarnwick-preflight-v1", source: "extension", sourceInfo: { path: "${EXT}" } },
          { name: "tarnwick-sign-in-v1", source: "extension", sourceInfo: { path: "${EXT}" } },
        ],
      },
    },
  ],
  get_state: [
    {
      id: "${ID}",
      type: "response",
      command: "get_state",
      success: true,
      data: { model: { provider: "${PROVIDER}", id: "${MODEL}", contextWindow: 32000 }, sessionId: "${SESSION}", thinkingLevel: "${THINKING}" },
    },
  ],
  "prompt:preflight": [{ id: "preflight", type: "response", command: "prompt", success: true, data: { disposition: "handled" } }],
};

let hanging = false;
const play = (steps) => {
  for (const step of steps ?? []) {
    if (hanging) return;
    if (typeof step === "string") {
      fs.writeSync(1, fill(step) + "\n");
    } else if (step.$exit !== undefined) {
      process.exit(step.$exit);
    } else if (step.$hang) {
      hanging = true;
      if (scenario.hangMarker) fs.writeFileSync(scenario.hangMarker, "hanging");
      setInterval(() => {}, 1000);
    } else if (step.$closeStdout) {
      fs.closeSync(1);
    } else if (step.$groupJob) {
      // A job left in Pi's process group that shrugs off SIGTERM; its pid goes to the file named.
      const job = spawn("sh", ["-c", 'trap "" TERM; sleep 300'], { stdio: "ignore" });
      fs.writeFileSync(step.$groupJob, String(job.pid));
    } else if (step.$ignoreTerm) {
      process.on("SIGTERM", () => {});
    } else if (step.$stderr !== undefined) {
      fs.writeSync(2, fill(step.$stderr));
    } else if (step.$stderrRepeat !== undefined) {
      fs.writeSync(2, fill(step.$stderrRepeat[0]).repeat(step.$stderrRepeat[1]));
    } else {
      write(JSON.stringify(fill(step)));
    }
  }
};

if (scenario.stderr) fs.writeSync(2, fill(scenario.stderr));
play(scenario.atStart);

const on = scenario.on ?? {};
let buffered = "";
process.stdin.on("data", (chunk) => {
  buffered += chunk;
  let nl;
  while ((nl = buffered.indexOf("\n")) >= 0) {
    const line = buffered.slice(0, nl);
    buffered = buffered.slice(nl + 1);
    if (scenario.inputLog) fs.appendFileSync(scenario.inputLog, line + "\n");
    if (hanging) continue;
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      continue;
    }
    vars.ID = msg.id ?? "";
    vars.VALUE = msg.value ?? "";
    const key = msg.type === "prompt" ? `prompt:${msg.id}` : msg.type;
    play(on[key] ?? defaults[key]);
  }
});
process.stdin.on("end", () => {
  if (hanging) return;
  play(scenario.atEnd);
  process.exit(scenario.exitCode ?? 0);
});
