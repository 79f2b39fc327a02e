// Drives the Skill tools with the MCP SDK's own client, as a CLI would: a user Agent's turn
// and the assistant's. Prints one line per step; the test compares the whole output.
// Usage: node skill_tools_client.mjs SDK_ESM_DIR AGENT_URL ASSISTANT_URL DEFAULT_ROOT WORK_ROOT
const [sdk, agentURL, assistantURL, defaultRoot, workRoot] = process.argv.slice(2);
const { Client } = await import(`${sdk}/client/index.js`);
const { StreamableHTTPClientTransport } = await import(`${sdk}/client/streamableHttp.js`);

async function connect(url) {
  const client = new Client({ name: 'tarnwick-test', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  return client;
}

// The Profiles' temporary folders read as <default> and <work>.
const shown = (s) => s.split(defaultRoot).join('<default>').split(workRoot).join('<work>').trimEnd();
const structured = (r) => shown(JSON.stringify({ ...r.structuredContent, _text: undefined }));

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
for (const t of agentTools) console.log(`agent ${t.name} input: ${Object.keys(t.inputSchema.properties ?? {}).join(',')}`);
await call(agent, 'agent list, none yet', 'list_skills', {});
await call(agent, 'agent create, blank', 'create_skill', { name: ' ' });
await call(agent, 'agent create in a folder', 'create_skill', { name: 'Mine', folder: 'team' });
const own = await call(agent, 'agent create', 'create_skill', { name: 'My Notes', description: 'Notes of mine' });
console.log(`agent create result: ${structured(own)}`);
await call(agent, 'agent list', 'list_skills', {});
await agent.close();

const h = await connect(assistantURL);
const tools = (await h.listTools()).tools;
console.log(`assistant tools: ${tools.map((t) => t.name).join(',')}`);
await call(h, 'list an empty Profile', 'list_skills', { profile_id: 'work' });
const empty = await h.callTool({ name: 'list_skills', arguments: { profile_id: 'work' } });
console.log(`empty skills: ${JSON.stringify(empty.structuredContent.skills)}`);
for (const [tool, args] of [
  ['find_skill_references', { name: ' ' }],
  ['create_skill', { name: '' }],
  ['rename_skill', { id: ' ', new_name: 'x' }],
  ['rename_skill', { id: 'tarvo-x', new_name: '\t' }],
  ['move_skill', { id: '', new_folder: '' }],
  ['delete_skill', { id: ' ', confirmation_id: ' ' }],
  ['set_skill_assignment', { id: '', global: true }],
  ['copy_skill', { source_profile_id: 'default', source_skill_id: ' ', destination_profile_id: 'work', destination_name: 'x', global: true }],
]) {
  await call(h, `blank ${tool}`, tool, args);
}
await call(h, 'copy without a name', 'copy_skill', { source_profile_id: 'default', source_skill_id: 'tarvo-pdf', destination_profile_id: 'work', global: true });
await call(h, 'unknown Profile', 'list_skills', { profile_id: 'gone' });

const group = await call(h, 'create group', 'create_skill_group', { name: 'Release Notes' });
console.log(`group result: ${structured(group)}`);
const made = await call(h, 'create into it', 'create_skill', {
  name: 'Changelog', folder: 'release-notes', description: 'Writes the changelog',
  assignment: { global: false, agent_ids: ['main'] },
});
console.log(`create result: ${structured(made)}`);
await call(h, 'create again', 'create_skill', { name: 'Changelog', folder: 'release-notes' });
await call(h, 'references', 'find_skill_references', { name: 'tarvo-pdf' });
await call(h, 'no references', 'find_skill_references', { name: 'tarvo-nothing' });
await call(h, 'move to the same folder', 'move_skill', { id: 'tarvo-pdf', new_folder: '' });
await call(h, 'move', 'move_skill', { id: 'tarvo-pdf', new_folder: 'release-notes' });
await call(h, 'move back', 'move_skill', { id: 'tarvo-release-notes-pdf', new_folder: '' });
await call(h, 'rename', 'rename_skill', { id: 'tarvo-pdf', new_name: 'PDF Tools 2' });
const assigned = await call(h, 'assign', 'set_skill_assignment', { id: 'tarvo-pdf-tools-2', global: false, agent_ids: ['ann', 'ann'] });
console.log(`assign result: ${structured(assigned)}`);
await call(h, 'assign to a gone Agent', 'set_skill_assignment', { id: 'tarvo-pdf-tools-2', global: false, agent_ids: ['gone'] });
await call(h, 'list for ann', 'list_skills', { agent_id: 'ann' });
await call(h, 'list', 'list_skills', {});
await call(h, 'reconcile', 'reconcile_skills', {});
await call(h, 'reconcile again', 'reconcile_skills', {});
await call(h, 'copy', 'copy_skill', {
  source_profile_id: 'default', source_skill_id: 'tarvo-pdf-tools-2', destination_profile_id: 'work',
  destination_name: 'PDF', destination_folder: 'docs', global: false, agent_ids: ['main'],
});
await call(h, 'copy to an Agent the destination lacks', 'copy_skill', {
  source_profile_id: 'default', source_skill_id: 'tarvo-pdf-tools-2', destination_profile_id: 'work',
  destination_name: 'PDF 2', global: false, agent_ids: ['ann'],
});
await call(h, 'copy into the same Profile', 'copy_skill', {
  source_profile_id: 'default', source_skill_id: 'tarvo-pdf-tools-2', destination_profile_id: 'default',
  destination_name: 'Twin', global: true,
});
await call(h, 'list other Profile', 'list_skills', { profile_id: 'work' });
await call(h, 'rename group', 'rename_skill_group', { folder: 'release-notes', name: 'Releases' });
await call(h, 'rename group blank', 'rename_skill_group', { folder: 'releases', name: ' ' });
await call(h, 'delete group', 'delete_skill_group', { folder: 'releases' });
await call(h, 'delete group again', 'delete_skill_group', { folder: 'releases' });
await call(h, 'delete with another case', 'delete_skill', { id: 'tarvo-changelog', confirmation_id: 'TARVO-CHANGELOG' });
await call(h, 'delete with blanks', 'delete_skill', { id: 'tarvo-changelog', confirmation_id: ' tarvo-changelog' });
await call(h, 'delete', 'delete_skill', { id: 'tarvo-changelog', confirmation_id: 'tarvo-changelog' });
await h.close();
