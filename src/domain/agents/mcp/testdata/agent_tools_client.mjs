// Drives the Agent tools with the MCP SDK's own client, as a CLI would: one turn of a user
// Agent and one of the assistant. Prints one line per step; the test compares the whole output.
// Usage: node agent_tools_client.mjs SDK_ESM_DIR AGENT_URL ASSISTANT_URL
const [sdk, agentURL, assistantURL] = process.argv.slice(2);
const { Client } = await import(`${sdk}/client/index.js`);
const { StreamableHTTPClientTransport } = await import(`${sdk}/client/streamableHttp.js`);

async function connect(url) {
  const client = new Client({ name: 'tarnwick-test', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  return client;
}

// Folder paths are left out: they name temporary folders.
const shown = (s) => s.split('\n').filter((l) => !l.startsWith('  path: ')).join('\n').trimEnd();
// The structured result without the text beside it.
const structured = (r) => JSON.stringify({ ...r.structuredContent, _text: undefined });

// One call: "ok" or "error", then the text the model reads.
async function call(client, label, name, args) {
  try {
    const r = await client.callTool({ name, arguments: args });
    const text = r.structuredContent?._text ?? r.content.map((c) => c.text).join('');
    console.log(`${label}: ${r.isError ? 'error' : 'ok'}: ${shown(text)}`);
    return r;
  } catch (e) {
    console.log(`${label}: protocol error: ${shown(e.message)}`);
    return null;
  }
}

const agent = await connect(agentURL);
const agentTools = (await agent.listTools()).tools;
console.log(`agent tools: ${agentTools.map((t) => t.name).join(',')}`);
console.log(`agent list_agents input: ${JSON.stringify(agentTools[0].inputSchema.properties ?? {})}`);
const listed = await call(agent, 'agent list', 'list_agents', {});
console.log(`agent list keys: ${JSON.stringify(listed.structuredContent.agents.map((a) => Object.keys(a).join(',')))}`);
await call(agent, 'agent create', 'create_agent', { id: 'x', name: 'X' });
await agent.close();

const h = await connect(assistantURL);
const tools = (await h.listTools()).tools;
console.log(`assistant tools: ${tools.map((t) => t.name).join(',')}`);
const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
console.log(`file names: ${JSON.stringify(byName.read_agent_file.inputSchema.properties.name.enum)}`);
console.log(`contexts: ${JSON.stringify(byName.create_agent.inputSchema.properties.context.enum)}`);

for (const [tool, args] of [
  ['get_agent', { agent_id: '  ' }],
  ['read_agent_file', { agent_id: ' ', name: 'SOUL.md' }],
  ['delete_agent_impact', { agent_id: '' }],
  ['delete_agent', { agent_id: '\t', confirmation_name: 'x' }],
]) {
  await call(h, `blank ${tool}`, tool, args);
}
await call(h, 'file outside the enum', 'read_agent_file', { agent_id: 'main', name: 'secrets.txt' });
await call(h, 'context outside the enum', 'create_agent', { id: 'x', name: 'X', context: 'work' });
await call(h, 'write to assistant', 'write_agent_file', { agent_id: 'assistant', name: 'SOUL.md', body: 'x', expected_mtime: 0 });
await call(h, 'delete main', 'delete_agent', { agent_id: 'main', confirmation_name: 'Main' });
await call(h, 'delete assistant', 'delete_agent', { agent_id: 'assistant', confirmation_name: 'Halvor' });
await call(h, 'unknown Profile', 'list_agents', { profile_id: 'gone' });
await call(h, 'missing id', 'create_agent', { name: 'Nameless' });
await call(h, 'unknown tool', 'drop_everything', {});

const made = await call(h, 'create', 'create_agent', { id: 'scout', name: 'Scout' });
console.log(`create result: ${structured(made)}`);
const upd = await call(h, 'update role only', 'update_agent', { id: 'scout', role: 'Looks around' });
console.log(`update result: ${structured(upd)}`);
await call(h, 'create again', 'create_agent', { id: 'scout', name: 'Scout' });
const read = await h.callTool({ name: 'read_agent_file', arguments: { agent_id: 'scout', name: 'SOUL.md' } });
const mtime = read.structuredContent.mtime;
console.log(`read: mtime ${mtime > 0 ? 'set' : 'missing'}, body ${read.structuredContent.body.length > 0 ? 'default' : 'empty'}`);
await call(h, 'write', 'write_agent_file', { agent_id: 'scout', name: 'SOUL.md', body: 'Calm.', expected_mtime: mtime });
await call(h, 'write with the old mtime', 'write_agent_file', { agent_id: 'scout', name: 'SOUL.md', body: 'Loud.', expected_mtime: mtime - 5000 });
await call(h, 'own record', 'get_agent', { agent_id: 'assistant' });
await call(h, 'other Profile', 'list_agents', { profile_id: 'work' });
await call(h, 'wrong confirmation', 'delete_agent', { agent_id: 'scout', confirmation_name: 'Wrong' });
await call(h, 'delete', 'delete_agent', { agent_id: 'scout', confirmation_name: 'Scout' });
await call(h, 'list after', 'list_agents', {});
await h.close();
