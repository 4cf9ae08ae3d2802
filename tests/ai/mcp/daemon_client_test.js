// marnel mcp --daemon through the MCP SDK's own client: several agents
// started at once share one daemon (the start lock keeps it to one), each
// gets its own answers, daemon status counts their sessions, and daemon
// stop ends every relay. Also daemon start twice and status without one.
// Usage: node daemon_client_test.js <marnel>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const marnel = process.argv[2] && path.resolve(process.argv[2]);
if (!marnel) throw new Error('usage: node daemon_client_test.js <marnel>');

const made = [];
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  made.push(dir);
  return dir;
}

function setup() {
  const root = tempDir('marnel-daemon-root-');
  fs.writeFileSync(path.join(root, 'a.cpp'), 'int a() { return 1; }\n');
  const cache = tempDir('marnel-daemon-cache-');
  return { root, env: { ...process.env, MARNEL_CACHE_DIR: cache } };
}

function marnelSync(env, ...args) {
  const ran = spawnSync(marnel, args, { encoding: 'utf8', env, timeout: 90000 });
  return { code: ran.status, out: ran.stdout, err: ran.stderr };
}

async function agent({ root, env }) {
  const transport = new StdioClientTransport({
    command: marnel,
    args: ['mcp', '--daemon', '--root', root, '--engine', 'none'],
    env,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (d) => { stderr += d; });
  const closed = new Promise((resolve) => { transport.onclose = resolve; });
  const client = new Client({ name: 'marnel-daemon-tests', version: '1.0.0' });
  await client.connect(transport);
  return { client, closed, stderr: () => stderr };
}

test('three agents at once share one daemon until it is stopped', { timeout: 200000 }, async () => {
  const place = setup();
  const agents = await Promise.all([agent(place), agent(place), agent(place)]);
  try {
    // Each gets its own answers over the shared kernel.
    const outlines = await Promise.all(agents.map(({ client }) =>
      client.callTool({ name: 'cxx_outline', arguments: { file: 'a.cpp' } }, undefined, { timeout: 120000 })));
    for (const result of outlines) assert.ok(result.content[0].text.length > 0);
    for (const { client } of agents) assert.deepEqual(client.getServerVersion(), { name: 'marnel', title: 'marnel-server', version: '0.25.0' });

    const status = marnelSync(place.env, 'daemon', 'status', '--root', place.root);
    assert.equal(status.code, 0, status.err);
    const reply = JSON.parse(status.out);
    assert.equal(reply.sessions, 3);
    assert.equal(reply.root, fs.realpathSync(place.root));

    // One daemon: a second start finds it.
    const again = marnelSync(place.env, 'daemon', 'start', '--root', place.root, '--engine', 'none');
    assert.equal(again.code, 0, again.err);
    assert.equal(JSON.parse(again.out).started, false);

    const stop = marnelSync(place.env, 'daemon', 'stop', '--root', place.root);
    assert.equal(stop.code, 0, stop.err);
    assert.deepEqual(JSON.parse(stop.out), { ok: true });
    // Every relay ends.
    await Promise.all(agents.map((a) => a.closed));
  } finally {
    await Promise.all(agents.map(({ client }) => client.close().catch(() => {})));
  }
  const none = marnelSync(place.env, 'daemon', 'status', '--root', place.root);
  assert.equal(none.code, 1);
  assert.equal(none.err, `no daemon serves ${place.root}\n`);
});

test('daemon start twice, then stop', { timeout: 120000 }, () => {
  const place = setup();
  const first = marnelSync(place.env, 'daemon', 'start', '--root', place.root, '--engine', 'none');
  assert.equal(first.code, 0, first.err);
  assert.equal(JSON.parse(first.out).started, true);
  const second = marnelSync(place.env, 'daemon', 'start', '--root', place.root, '--engine', 'none');
  assert.equal(second.code, 0, second.err);
  const parsed = JSON.parse(second.out);
  assert.equal(parsed.started, false);
  assert.equal(parsed.port, JSON.parse(first.out).port);
  assert.equal(marnelSync(place.env, 'daemon', 'stop', '--root', place.root).code, 0);
});

test.after(() => { for (const dir of made) fs.rmSync(dir, { recursive: true, force: true }); });
