// Drives the Profile tools with the MCP SDK's own client, as a CLI would. Usage:
//   node profile_tools_client.mjs SDK_ESM_DIR STEPS_JSON
// STEPS_JSON: {"urls": {NAME: URL}, "steps": [STEP]}; a step either lists the tools of one
// Turn ({"label", "turn", "list": true}) or calls one ({"label", "turn", "name", "args",
// "show": [dotted paths into a successful structured result]}). Prints one line per finding.
const [sdk, runText] = process.argv.slice(2);
const { Client } = await import(`${sdk}/client/index.js`);
const { StreamableHTTPClientTransport } = await import(`${sdk}/client/streamableHttp.js`);
const run = JSON.parse(runText);

const clients = {};
async function client(turn) {
  if (!clients[turn]) {
    const c = new Client({ name: 'tarnwick-test', version: '1.0.0' });
    await c.connect(new StreamableHTTPClientTransport(new URL(run.urls[turn])));
    clients[turn] = c;
  }
  return clients[turn];
}

const at = (value, path) => path.split('.').reduce((v, k) => (v == null ? undefined : v[k]), value);

for (const step of run.steps) {
  const c = await client(step.turn);
  if (step.list) {
    const tools = (await c.listTools()).tools;
    console.log(`${step.label}: ${tools.map((t) => t.name).join(',')}`);
    for (const t of tools) {
      const props = Object.keys(t.inputSchema.properties ?? {}).join(',');
      const required = (t.inputSchema.required ?? []).join(',');
      console.log(`  ${t.name}(${props}) required [${required}] ${JSON.stringify(t.annotations ?? {})}`);
    }
    continue;
  }
  try {
    const r = await c.callTool({ name: step.name, arguments: step.args });
    const text = r.structuredContent?._text ?? r.content.map((x) => x.text).join('');
    console.log(`${step.label}: ${r.isError ? 'error' : 'ok'}: ${text}`);
    if (!r.isError) for (const path of step.show ?? []) console.log(`  ${path} = ${JSON.stringify(at(r.structuredContent, path))}`);
  } catch (e) {
    console.log(`${step.label}: protocol error: ${e.message}`);
  }
}
for (const c of Object.values(clients)) await c.close();
