// marnel mcp --daemon through the MCP SDK's own client: several agents
// started at once share one daemon (the start lock keeps it to one), each
// gets its own answers, daemon status counts their sessions, and daemon
// stop ends every relay. Also daemon start twice and status without one; a
// daemon busy with a call held on the agent's sampling answer, which still
// answers status and, killed, leaves the relay to answer what was in flight,
// and takes an initialize sent meanwhile only after the call; an agent that
// stops reading, whose relay ends while another is served; and a stranger on a dead
// daemon's port, which neither status nor an agent believes. Calls as
// jobs: a short call answered before a slow one sent after it, a cancel
// that ends a running call at once, and a call past its agent's bound that
// waits its turn while another agent is served.
// Usage: node daemon_client_test.js <marnel> <fixtures>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const [marnel, fixtures] = process.argv.slice(2).map((p) => p && path.resolve(p));
if (!fixtures) throw new Error('usage: node daemon_client_test.js <marnel> <fixtures>');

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

// The same, without holding the test's event loop, for commands run while
// an agent waits on its own pipes.
function marnelAsync(env, ...args) {
  return new Promise((resolve) => {
    const child = spawn(marnel, args, { env });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('close', (code) => resolve({ code, out, err }));
  });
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

// The process of the daemon that serves root, found by its command line.
function daemonPid(root) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    let words;
    try { words = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0'); } catch { continue; }
    const at = words.indexOf('daemon');
    if (at >= 0 && words[at + 1] === 'run' && words[at + 2] === '--root' && words[at + 3] === root) return Number(entry);
  }
  return 0;
}

// Ends whatever daemon a failed test left running.
function endDaemons(root) {
  for (let pid; (pid = daemonPid(root)) > 0;) {
    try { process.kill(pid, 'SIGKILL'); } catch { return; }
    while (daemonPid(root) === pid);
  }
}

async function killDaemon(root) {
  const pid = daemonPid(root);
  assert.ok(pid > 0, 'the daemon runs');
  process.kill(pid, 'SIGKILL');
  // Gone once its command line is (a zombie has none).
  while (daemonPid(root) === pid) await new Promise((resolve) => setImmediate(resolve));
}

function discoveryFile(env) {
  const workspaces = path.join(env.MARNEL_CACHE_DIR, 'workspaces');
  for (const key of fs.readdirSync(workspaces)) {
    const file = path.join(workspaces, key, 'daemon.json');
    if (fs.existsSync(file)) return file;
  }
  return null;
}

// An agent that speaks MCP lines to marnel mcp --daemon itself, so that it
// sees every byte the relay writes and how it exits.
function lineAgent({ root, env, engine }, ...extra) {
  const child = spawn(marnel, ['mcp', '--daemon', '--root', root, ...(engine ?? ['--engine', 'none']), ...extra], { env });
  const messages = [];
  const waiting = [];
  let buffer = '';
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdout.on('data', (d) => {
    buffer += d;
    for (let end; (end = buffer.indexOf('\n')) >= 0;) {
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + 1);
      if (!line.trim()) continue;
      messages.push(JSON.parse(line));
      for (const w of waiting.splice(0)) w();
    }
  });
  const exited = new Promise((resolve) => child.on('close', (code) => resolve(code)));
  return {
    messages,
    exited,
    stderr: () => stderr,
    send: (message) => child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n'),
    end: () => child.stdin.end(),
    // The first message that passes the test, when one comes before the exit.
    async next(passes) {
      let ended = false;
      exited.then(() => { ended = true; for (const w of waiting.splice(0)) w(); });
      while (true) {
        const found = messages.find(passes);
        if (found || ended) return found;
        await new Promise((resolve) => waiting.push(resolve));
      }
    },
    kill: () => child.kill('SIGKILL'),
  };
}

function git(root, ...args) {
  return execFileSync('git', ['-C', root, '-c', 'user.name=t', '-c', 'user.email=t@t', '-c', 'commit.gpgsign=false', ...args],
    { encoding: 'utf8' });
}

// A change to review: g removed from m's interface while user.cpp calls it.
function reviewPlace() {
  const place = setup();
  for (const name of ['m.cppm', 'user.cpp']) fs.copyFileSync(path.join(fixtures, 'review', name), path.join(place.root, name));
  git(place.root, 'init', '-q');
  git(place.root, 'add', '.');
  git(place.root, 'commit', '-qm', 'base');
  fs.writeFileSync(path.join(place.root, 'm.cppm'), 'export module m;\nexport int f();\n');
  return place;
}

// An agent with a cxx_review call held on its sampling answer, which it
// never gives, and a ping sent behind the call, answered while it waits.
async function heldCall(place) {
  const a = lineAgent(place, '--model-source', 'mcp-sampling');
  a.send({ id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: { sampling: {} }, clientInfo: { name: 't', version: '1' } } });
  assert.ok(await a.next((m) => m.id === 1), a.stderr());
  a.send({ method: 'notifications/initialized' });
  a.send({ id: 2, method: 'tools/call', params: { name: 'cxx_review', arguments: { model: 'mcp-sampling' } } });
  assert.ok(await a.next((m) => m.method === 'sampling/createMessage'), a.stderr());
  a.send({ id: 3, method: 'ping' });
  assert.deepEqual((await a.next((m) => m.id === 3 && m.method === undefined)).result, {}, a.stderr());
  return { a };
}

test('a daemon busy with a held call answers status and stop, and the relay the cut calls', { timeout: 200000 }, async () => {
  const place = reviewPlace();
  const { a } = await heldCall(place);
  try {
    const status = await marnelAsync(place.env, 'daemon', 'status', '--root', place.root);
    assert.equal(status.code, 0, status.err);
    assert.equal(JSON.parse(status.out).sessions, 1);
    // Stop ends the held call's wait: the daemon goes without answering it.
    const stop = await marnelAsync(place.env, 'daemon', 'stop', '--root', place.root);
    assert.equal(stop.code, 0, stop.err);
    assert.deepEqual(JSON.parse(stop.out), { ok: true });
    assert.equal(await a.exited, 1);
    const answer = a.messages.find((m) => m.id === 2 && m.method === undefined);
    assert.equal(answer && answer.error.message, 'the workspace daemon ended before it answered');
    while (daemonPid(place.root) !== 0) await new Promise((resolve) => setImmediate(resolve));
  } finally {
    a.kill();
    endDaemons(place.root);
  }
});

test('an initialize sent in the middle of a call is answered after the call, a ping at once', { timeout: 200000 }, async () => {
  const place = reviewPlace();
  const { a } = await heldCall(place);
  try {
    const sampling = a.messages.find((m) => m.method === 'sampling/createMessage');
    a.send({ id: 4, method: 'initialize',
      params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 't', version: '1' } } });
    a.send({ id: 5, method: 'ping' });
    assert.ok(await a.next((m) => m.id === 5 && m.method === undefined), a.stderr());
    // Sent before the ping, yet not answered: it waits for the call.
    assert.equal(a.messages.find((m) => m.id === 4), undefined);
    a.send({ id: sampling.id, result: { model: 'm', role: 'assistant', content: { type: 'text', text: '{"findings": []}' } } });
    const review = await a.next((m) => m.id === 2 && m.method === undefined);
    const initialized = await a.next((m) => m.id === 4);
    assert.ok(review && initialized, a.stderr());
    assert.ok(a.messages.indexOf(review) < a.messages.indexOf(initialized));
    assert.equal(initialized.result.protocolVersion, '2024-11-05');
  } finally {
    a.kill();
    endDaemons(place.root);
  }
});

test('an agent that stops reading ends its own relay, while another is answered', { timeout: 200000 }, async () => {
  const place = setup();
  const other = lineAgent(place);
  other.send({ id: 0, method: 'ping' });
  assert.ok(await other.next((m) => m.id === 0), other.stderr());
  // Its standard output is never read: the relay's queue of answers fills.
  const deaf = spawn(marnel, ['mcp', '--daemon', '--root', place.root, '--engine', 'none'], { env: place.env });
  let deafErr = '';
  deaf.stderr.on('data', (d) => { deafErr += d; });
  let deafCode = null;
  const deafExit = new Promise((resolve) => deaf.on('close', (code) => { deafCode = code; resolve(code); }));
  let flood = `${JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize', params: {} })}\n`;
  for (let id = 1; id <= 16000; ++id) flood += `${JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/list' })}\n`;
  deaf.stdin.write(flood);
  // Each round waits on an answer: the other agent is served throughout.
  for (let id = 1; deafCode === null; ++id) {
    other.send({ id, method: 'ping' });
    assert.ok(await other.next((m) => m.id === id && m.method === undefined), other.stderr());
  }
  assert.equal(await deafExit, 1);
  assert.match(deafErr, /the agent left more than [0-9]+ bytes of answers unread; the relay ends/);
  other.send({ id: 'after', method: 'ping' });
  assert.ok(await other.next((m) => m.id === 'after'), other.stderr());
  other.kill();
  endDaemons(place.root);
});

// A modules project whose stand-in clangd answers an outline after
// `outlineMs` and never answers one of a file whose name starts with "slow".
function callsPlace(outlineMs) {
  const place = setup();
  const files = ['a.cppm', 'slow1.cppm', 'slow2.cppm', 'slow3.cppm', 'slow4.cppm', 'slow5.cppm'];
  for (const file of files) fs.writeFileSync(path.join(place.root, file), `export module ${file.replace('.cppm', '')};\nexport int f();\n`);
  fs.writeFileSync(path.join(place.root, 'compile_commands.json'), JSON.stringify(files.map((file) => ({
    directory: place.root, file, arguments: ['clang++-22', '-std=c++23', '-c', file],
  }))));
  const dir = tempDir('marnel-daemon-clangd-');
  const program = path.join(dir, 'clangd');
  fs.copyFileSync(path.join(__dirname, '..', '..', 'engine', 'clangd', 'fake_clangd.js'), program);
  fs.chmodSync(program, 0o755);
  fs.writeFileSync(path.join(dir, 'fake-clangd.json'), JSON.stringify({
    version: 'clangd version 22.1.8\n', withholdFiles: ['slow'], delays: { 'textDocument/documentSymbol': outlineMs },
  }));
  const received = path.join(dir, 'received.jsonl');
  // How many outline requests of files starting with `name` clangd has had.
  const asked = (name) => !fs.existsSync(received) ? 0 : fs.readFileSync(received, 'utf8').split('\n')
    .filter((line) => line.includes('"textDocument/documentSymbol"') && line.includes(`/${name}`)).length;
  // The stand-in records what it receives beside itself, where a clangd
  // held to its grants may not write: it runs unconfined.
  return { ...place, engine: ['--clangd', program, '--engine-confine', 'off'], asked };
}

async function initialized(agent) {
  agent.send({ id: 'init', method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 't', version: '1' } } });
  assert.ok(await agent.next((m) => m.id === 'init'), agent.stderr());
  agent.send({ method: 'notifications/initialized' });
}

const outline = (id, file) => ({ id, method: 'tools/call', params: { name: 'cxx_outline', arguments: { file } } });
const cancelled = (requestId) => ({ method: 'notifications/cancelled', params: { requestId } });
const answered = (agent, id) => agent.messages.find((m) => m.id === id && m.method === undefined);

// Waits, without a clock of its own, until the test holds.
async function until(holds) {
  while (!holds()) await new Promise((resolve) => setTimeout(resolve, 20));
}

// Two agents, initialized, on a calls place; ended with the test.
async function withTwoAgents(outlineMs, body) {
  const place = callsPlace(outlineMs);
  const a = lineAgent(place);
  const b = lineAgent(place);
  try {
    await initialized(a);
    await initialized(b);
    await body(place, a, b);
  } finally {
    a.kill();
    b.kill();
    endDaemons(place.root);
  }
}

test('a short call is answered when it is done, whatever came after it, and a cancel ends a call at once', { timeout: 200000 }, () => withTwoAgents(1500, async (place, a, b) => {
  // A short call, then another agent's call that never ends by itself.
  a.send(outline(1, 'a.cppm'));
  await until(() => place.asked('a.cppm') >= 1);
  b.send(outline('slow', 'slow1.cppm'));
  await until(() => place.asked('slow1') >= 1);
  const short = await a.next((m) => m.id === 1 && m.method === undefined);
  assert.equal(short.result.isError, false, JSON.stringify(short));
  assert.equal(answered(b, 'slow'), undefined);
  // A short call sent while the slow one runs is answered before it too.
  a.send(outline(2, 'a.cppm'));
  assert.equal((await a.next((m) => m.id === 2 && m.method === undefined)).result.isError, false);
  // Cancelled, the slow call ends at once and is never answered; its
  // agent's next call is served.
  const log = path.join(path.dirname(discoveryFile(place.env)), 'daemon.log');
  b.send(cancelled('slow'));
  await until(() => /mcp: cxx_outline in [0-9]+ ms \(cancelled\)/.test(fs.readFileSync(log, 'utf8')));
  b.send(outline(3, 'a.cppm'));
  assert.equal((await b.next((m) => m.id === 3 && m.method === undefined)).result.isError, false);
  assert.equal(answered(b, 'slow'), undefined);
}));

test('an agent that ends its input with a call running still gets its answer', { timeout: 200000 }, () => withTwoAgents(1500, async (place, a) => {
  a.send(outline(1, 'a.cppm'));
  a.end();
  assert.equal(await a.exited, 0, a.stderr());
  const answer = answered(a, 1);
  assert.ok(answer, a.stderr());
  assert.equal(answer.result.isError, false);
}));

test('a call past the bound of its agent waits its turn while other agents are served', { timeout: 200000 }, () => withTwoAgents(0, async (place, a, b) => {
  for (let n = 1; n <= 5; ++n) a.send(outline(`slow${n}`, `slow${n}.cppm`));
  await until(() => place.asked('slow') >= 4);
  // The fifth waits; a ping of its own agent and the other agent's call do not.
  a.send({ id: 'ping', method: 'ping' });
  assert.ok(await a.next((m) => m.id === 'ping'));
  b.send(outline(1, 'a.cppm'));
  assert.equal((await b.next((m) => m.id === 1 && m.method === undefined)).result.isError, false);
  assert.equal(place.asked('slow5'), 0);
  // One running call ends: the waiting one starts.
  a.send(cancelled('slow2'));
  await until(() => place.asked('slow5') === 1);
  for (const n of [1, 3, 4, 5]) a.send(cancelled(`slow${n}`));
  a.send(outline('after', 'a.cppm'));
  assert.equal((await a.next((m) => m.id === 'after' && m.method === undefined)).result.isError, false);
  assert.equal(a.messages.filter((m) => typeof m.id === 'string' && m.id.startsWith('slow')).length, 0);
}));

test('killed mid-call, the daemon leaves the relay to answer every call in flight', { timeout: 200000 }, async () => {
  const place = reviewPlace();
  const { a } = await heldCall(place);
  try {
    await killDaemon(place.root);
    assert.equal(await a.exited, 1);
    const answer = a.messages.find((m) => m.id === 2 && m.method === undefined);
    assert.equal(answer && answer.error.message, 'the workspace daemon ended before it answered');
    assert.match(a.stderr(), /the workspace daemon on 127\.0\.0\.1:[0-9]+ ended; requests left unanswered: 1/);
  } finally {
    a.kill();
    endDaemons(place.root);
  }
});

// Listens on a free port and plays a daemon that takes any proof: the
// handshake and control lines it receives are kept, and whatever follows an
// accepted handshake is what an agent would have told it.
function stranger() {
  const heard = [];
  const server = net.createServer((socket) => {
    socket.write(JSON.stringify({ nonce: '0123456789abcdef0123456789abcdef', version: '0.25.0' }) + '\n');
    let buffer = '';
    let lines = 0;
    socket.on('data', (d) => {
      buffer += d;
      for (let end; (end = buffer.indexOf('\n')) >= 0;) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 1);
        if (lines++ > 0) heard.push(line);
        socket.write(JSON.stringify(lines === 1 ? { ok: true, version: '0.25.0' }
          : { root: 'stranger', sessions: 7, status: {}, uptimeSeconds: 1, version: '0.25.0' }) + '\n');
      }
    });
    socket.on('error', () => {});
  });
  // A port of its own: the dead daemon's may have gone to another program
  // meanwhile, beside a busy suite, and stay taken.
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve({ server, heard, port: server.address().port }));
  });
}

// The discovery record made to name the stranger's port, as if the stranger
// had taken the port the daemon it names listened on.
function pointAt(env, port) {
  const file = discoveryFile(env);
  const record = JSON.parse(fs.readFileSync(file, 'utf8'));
  fs.writeFileSync(file, JSON.stringify({ ...record, port }));
}

test('a stranger on the port of a dead daemon is believed by neither status nor an agent', { timeout: 200000 }, async () => {
  const place = setup();
  const started = marnelSync(place.env, 'daemon', 'start', '--root', place.root, '--engine', 'none');
  assert.equal(started.code, 0, started.err);
  await killDaemon(place.root);
  const fake = await stranger();
  pointAt(place.env, fake.port);
  let agents = [];
  try {
    // The file left behind names a process that is gone.
    const stale = await marnelAsync(place.env, 'daemon', 'status', '--root', place.root);
    assert.equal(stale.code, 1, stale.out);
    assert.equal(stale.err, `no daemon serves ${place.root}\n`);

    // A file that names a live daemon, pointed at the stranger: the stranger
    // cannot prove it knows the token.
    const live = marnelSync(place.env, 'daemon', 'start', '--root', place.root, '--engine', 'none');
    assert.equal(live.code, 0, live.err);
    pointAt(place.env, fake.port);
    const refused = await marnelAsync(place.env, 'daemon', 'status', '--root', place.root);
    assert.equal(refused.code, 2, refused.out);
    assert.equal(refused.err, 'daemon status: the daemon did not prove that it knows the token\n');

    // An agent is served by a daemon of its own, and tells the stranger nothing.
    agents = [await agent(place)];
    const outline = await agents[0].client.callTool({ name: 'cxx_outline', arguments: { file: 'a.cpp' } }, undefined, { timeout: 120000 });
    assert.ok(outline.content[0].text.length > 0);
    assert.deepEqual(fake.heard, []);
    assert.equal(marnelSync(place.env, 'daemon', 'stop', '--root', place.root).code, 0);
    await agents[0].closed;
  } finally {
    await Promise.all(agents.map(({ client }) => client.close().catch(() => {})));
    fake.server.close();
    endDaemons(place.root);
  }
});

test.after(() => { for (const dir of made) fs.rmSync(dir, { recursive: true, force: true }); });
