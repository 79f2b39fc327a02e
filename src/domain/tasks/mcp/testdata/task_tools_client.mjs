// Drives the Task tools with the MCP SDK's own client, as a CLI would: a user Agent's turn and
// the assistant's, over the access table and the tools' texts and records. Prints one line per
// step; ids made at run time print as their first-seen labels (task#1, run#1, group#1), and
// the Profile root as <root>. The test compares the whole output.
// Usage: node task_tools_client.mjs SDK_ESM_DIR AGENT_URL ASSISTANT_URL FIXTURE_JSON
const [sdk, agentURL, assistantURL, fixtureJSON] = process.argv.slice(2);
const { Client } = await import(`${sdk}/client/index.js`);
const { StreamableHTTPClientTransport } = await import(`${sdk}/client/streamableHttp.js`);
const fixture = JSON.parse(fixtureJSON);

const labels = new Map(Object.entries(fixture.names));
const counts = {};
function label(id) {
  if (!labels.has(id)) {
    const kind = id.split('_')[0];
    counts[kind] = (counts[kind] ?? 0) + 1;
    labels.set(id, `${kind}#${counts[kind]}`);
  }
  return labels.get(id);
}
const plain = (s) =>
  s
    .replaceAll(fixture.home, '<home>')
    .replaceAll(fixture.root, '<root>')
    .replace(/\d+ bytes on disk/g, 'N bytes on disk')
    .replace(/\b(task|run|group)_[0-9a-f]{8,}\b/g, (id) => label(id))
    .replace(/\d{4}-\d\d-\d\dT[0-9:.]+(Z|[+-]\d\d:\d\d)/g, '<time>');

async function connect(url) {
  const client = new Client({ name: 'tarnwick-test', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  return client;
}

// One call: "ok" or "error", then the text the model reads.
async function call(client, label, name, args) {
  try {
    const r = await client.callTool({ name, arguments: args });
    const text = r.structuredContent?._text ?? r.content.map((c) => c.text).join('');
    console.log(`${label}: ${r.isError ? 'error' : 'ok'}: ${plain(text)}`);
    return r;
  } catch (e) {
    console.log(`${label}: protocol error: ${plain(e.message)}`);
    return null;
  }
}
// The structured result without the text beside it; times and sizes as placeholders.
function structured(r) {
  const copy = { ...r.structuredContent };
  delete copy._text;
  return plain(
    JSON.stringify(copy, (k, v) => (/_at$|^disk_bytes$/.test(k) && typeof v === 'number' && v > 0 ? 'N' : v)),
  );
}
const idOf = (r, key) => r?.structuredContent?.[key]?.id;

const { mine, theirs, work, runMine, runScout } = fixture.ids;

// ---- the Agent "main" in Profile p1 ----
const a = await connect(agentURL);
const agentTools = (await a.listTools()).tools;
console.log(`agent tools: ${agentTools.map((t) => t.name).join(',')}`);
const schema = Object.fromEntries(agentTools.map((t) => [t.name, t]));
console.log(`run statuses: ${JSON.stringify(schema.list_task_runs.inputSchema.properties.status.enum)}`);
console.log(`units: ${JSON.stringify(schema.create_task.inputSchema.properties.schedule.properties?.interval?.properties?.unit?.enum ?? 'see $defs')}`);
console.log(`update_task hints: ${JSON.stringify(schema.update_task.annotations)}`);

await call(a, 'list own', 'list_tasks', {});
await call(a, 'list own id padded', 'list_tasks', { agent_id: ' main ' });
await call(a, 'list other Agent', 'list_tasks', { agent_id: 'scout' });
await call(a, 'list turn Profile by id', 'list_tasks', { profile_id: ' p1 ' });
await call(a, 'list other Profile', 'list_tasks', { profile_id: 'work' });
await call(a, 'blank id in other Profile', 'get_task', { id: ' ', profile_id: 'work' });
await call(a, 'blank id', 'get_task', { id: ' ' });
await call(a, 'get own', 'get_task', { id: mine });
await call(a, 'get other Agent', 'get_task', { id: theirs });
await call(a, 'get with ..', 'get_task', { id: '../x' });
await call(a, 'get with /', 'get_task', { id: 'task_a/b' });
await call(a, 'missing id', 'get_task', {});
await call(a, 'mistyped id', 'get_task', { id: 5 });
await call(a, 'own run', 'get_task_run', { task_id: mine, run_id: runMine });
await call(a, 'run another Agent ran', 'get_task_run', { task_id: mine, run_id: runScout });
await call(a, 'blank run id', 'get_task_run', { task_id: mine, run_id: '' });
await call(a, 'own runs', 'list_task_runs', {});
await call(a, 'runs of another Agent', 'list_task_runs', { agent_id: 'scout' });
await call(a, "runs of another Agent's Task", 'list_task_runs', { task_id: theirs });
await call(a, 'runs by an unknown status', 'list_task_runs', { status: 'lost' });
await call(a, 'runs in an empty range', 'list_task_runs', { time_range: { from: '', before: '' } });
await call(a, 'runs in a bad range', 'list_task_runs', { time_range: { from: 'soon' } });
const ranged = await call(a, 'runs since 2000', 'list_task_runs', { time_range: { from: '2000-01-01' } });
console.log(`range: ${structured(ranged).includes('"time_range":{"from":"<time>"}')}`);
const unranged = await call(a, 'runs again', 'list_task_runs', { task_id: mine });
console.log(`no range: ${JSON.stringify(unranged.structuredContent.time_range)}`);

await call(a, 'create for another Agent', 'create_task', { name: 'Fresh', prompt: 'Do it', agent_id: 'scout' });
await call(a, 'create in another Profile', 'create_task', { name: 'Fresh', prompt: 'Do it', profile_id: 'work' });
await call(a, 'create blank', 'create_task', { name: ' ', prompt: '' });
await call(a, 'create schedule out of range', 'create_task', {
  name: 'Fresh', prompt: 'Do it', schedule_enabled: true,
  schedule: { kind: 'weekly', weekly: { every: 1, weekdays: [], time: '09:00' } },
});
await call(a, 'create schedule without schedule', 'create_task', { name: 'Fresh', prompt: 'Do it', schedule_enabled: true });
await call(a, 'create unit outside the enum', 'create_task', {
  name: 'Fresh', prompt: 'Do it', schedule: { kind: 'interval', interval: { every: 1, unit: 'weeks' } },
});
const made = await call(a, 'create', 'create_task', {
  name: 'Fresh', prompt: 'Do it', input_paths: ['', fixture.input],
  schedule_enabled: true, schedule: { kind: 'weekly', weekly: { every: 1, weekdays: [1, 3], time: '09:00' } },
});
console.log(`created: ${structured(made)}`);
const fresh = idOf(made, 'task');

// update_task: a missing or null key keeps the value, any other value replaces it.
for (const [what, args] of [
  ['name null', { name: null }],
  ['agent_id empty', { agent_id: '' }],
  ['input_paths empty', { input_paths: [] }],
  ['prompt empty', { prompt: '' }],
  ['schedule_enabled false', { schedule_enabled: false }],
  ['agent_id of another Agent', { agent_id: 'scout' }],
]) {
  const r = await call(a, `update ${what}`, 'update_task', { id: fresh, ...args });
  if (r && !r.isError) {
    const t = r.structuredContent.task;
    console.log(`  now: ${t.name} [${t.agent_id}] sources=${t.input_sources.length} scheduled=${t.schedule_enabled}`);
  }
}
await call(a, 'update other Agent', 'update_task', { id: theirs, name: 'Mine now' });
await call(a, 'impact', 'delete_task_impact', { id: mine });
await call(a, 'impact other Agent', 'delete_task_impact', { id: theirs });
await call(a, 'delete wrong case', 'delete_task', { id: fresh, confirmation_name: 'fresh' });
await call(a, 'delete with blanks', 'delete_task', { id: fresh, confirmation_name: ' Fresh ' });
await call(a, 'delete other Agent', 'delete_task', { id: theirs, confirmation_name: 'Theirs' });
await call(a, 'delete', 'delete_task', { id: fresh, confirmation_name: 'Fresh' });
await call(a, 'get deleted', 'get_task', { id: fresh });
const started = await call(a, 'start', 'start_task_run', { id: mine });
const again = await call(a, 'start again', 'start_task_run', { id: mine });
console.log(`same run: ${idOf(started, 'run') === idOf(again, 'run')}`);
await call(a, 'start other Agent', 'start_task_run', { id: theirs });
await call(a, 'update while queued, with a Group', 'update_task', { id: mine, group: 'Queued', prompt: 'Changed' });
await call(a, 'cancel blank run', 'cancel_task_run', { task_id: mine, run_id: ' ' });
await call(a, 'cancel other Agent', 'cancel_task_run', { task_id: theirs, run_id: 'run_x' });
await call(a, 'cancel', 'cancel_task_run', { task_id: mine, run_id: idOf(started, 'run') });
await call(a, 'cancel again', 'cancel_task_run', { task_id: mine, run_id: idOf(started, 'run') });
await call(a, 'group tool', 'create_task_group', { name: 'Nope' });
await a.close();

// ---- the assistant, with p1 as its turn Profile ----
const h = await connect(assistantURL);
console.log(`assistant tools: ${(await h.listTools()).tools.map((t) => t.name).join(',')}`);
await call(h, 'list every Agent', 'list_tasks', {});
await call(h, 'list one Agent', 'list_tasks', { agent_id: 'scout' });
await call(h, 'list other Profile', 'list_tasks', { profile_id: 'work' });
await call(h, 'list unknown Profile', 'list_tasks', { profile_id: 'gone' });
await call(h, 'get other Agent', 'get_task', { id: theirs });
await call(h, 'get other Profile', 'get_task', { id: work, profile_id: 'work' });
await call(h, 'run another Agent ran', 'get_task_run', { task_id: mine, run_id: runScout });
await call(h, 'create without Agent', 'create_task', { name: 'Halvor made', prompt: 'Do it' });
const grouped = await call(h, 'create in a new Group', 'create_task', {
  name: 'Halvor made', prompt: 'Do it', agent_id: 'scout', group: 'Reports',
});
console.log(`  group: ${plain(grouped.structuredContent.task.group_id ?? 'none')}`);
const again2 = await call(h, 'create in the Group by other case', 'create_task', {
  name: 'Second', prompt: 'Do it', agent_id: 'scout', group: 'reports',
});
console.log(`  group: ${plain(again2.structuredContent.task.group_id ?? 'none')}`);
await call(h, 'groups listed', 'list_tasks', { agent_id: 'nobody' });
console.log(`  groups: ${structured(await h.callTool({ name: 'list_tasks', arguments: { agent_id: 'nobody' } }))}`);
await call(h, 'move to Ungrouped', 'update_task', { id: idOf(again2, 'task'), group: '' });
await h.callTool({ name: 'start_task_run', arguments: { id: mine } });
await call(h, 'update with a Group while queued', 'update_task', { id: mine, group: 'Busy', prompt: 'Changed again' });
const afterBusy = await h.callTool({ name: 'get_task', arguments: { id: mine } });
console.log(`  after: group ${plain(afterBusy.structuredContent.task.group_id ?? 'none')}, prompt ${afterBusy.structuredContent.task.prompt}`);
const g = await call(h, 'create group', 'create_task_group', { name: 'Weekly' });
console.log(`  record: ${structured(g)}`);
await call(h, 'create group taken', 'create_task_group', { name: 'weekly' });
await call(h, 'rename group', 'rename_task_group', { id: idOf(g, 'group'), name: 'Weekly reports' });
await call(h, 'delete unknown group', 'delete_task_group', { id: 'group_0000000000000000' });
await call(h, 'delete group', 'delete_task_group', { id: idOf(g, 'group') });
await call(h, 'create in other Profile', 'create_task', { name: 'Elsewhere', prompt: 'Do it', agent_id: 'main', profile_id: 'work' });
await call(h, 'list other Profile after', 'list_tasks', { profile_id: 'work' });
await h.close();
