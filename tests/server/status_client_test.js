// What an editor sees of a workspace's state, through a real LSP client
// library: work-done progress, cxxModules/status and status.json, a second
// server on the same folder, the startup records of repeated starts, and a
// cache directory of another user.
// Usage: node status_client_test.js <marnel> [<clangd>]: with a clangd
// program, every check runs once more with the clangd engine.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll } = require('./lsp_client');

const marnel = process.argv[2] && path.resolve(process.argv[2]);
if (!marnel) throw new Error('usage: node status_client_test.js <marnel> [<clangd>]');
const clangd = process.argv[3] && path.resolve(process.argv[3]);
const ENGINES = { none: ['--engine', 'none'] };
// The held compiler below lies in the temporary folder, which a clangd held
// to its grants is never given: the refusal would be an issue of its own,
// which is not what these checks are about, so clangd runs unconfined.
if (clangd) ENGINES.clangd = ['--engine', 'clangd', '--clangd', clangd, '--engine-confine', 'off'];

test.after(killAll);

const CAPABILITIES = {
  window: { workDoneProgress: true },
  experimental: { cxxModules: { status: true } },
  workspace: { configuration: true },
};

function project() {
  const root = tempDir('marnel-project-');
  fs.writeFileSync(path.join(root, 'main.cpp'), 'int main() { return 0; }\n');
  // A compiler whose standard library gives module semantics, so the model
  // the server loads carries no toolchain issue.
  fs.writeFileSync(path.join(root, 'compile_commands.json'), JSON.stringify([{
    directory: root, file: 'main.cpp', arguments: ['clang++-22', '-std=c++23', '-stdlib=libc++', '-c', 'main.cpp'],
  }]));
  return root;
}

// A project whose compiler answers only once `open` is called, so that its
// read is still under way when the editor has been answered: the load of a
// small project can otherwise end before any progress is shown, and the
// progress is then rightly never opened.
function heldProject() {
  const root = project();
  const bin = tempDir('marnel-held-compiler-');
  const gate = path.join(bin, 'go');
  const compiler = path.join(bin, 'clang++-22');
  fs.writeFileSync(compiler, `#!/bin/sh\nwhile [ ! -e '${gate}' ]; do sleep 0.05; done\nexec clang++-22 "$@"\n`,
    { mode: 0o755 });
  const database = path.join(root, 'compile_commands.json');
  const entries = JSON.parse(fs.readFileSync(database, 'utf8'));
  entries[0].arguments[0] = compiler;
  fs.writeFileSync(database, JSON.stringify(entries));
  return { root, open: () => fs.writeFileSync(gate, '') };
}

async function initialized(server) {
  server.connection.onRequest('window/workDoneProgress/create', () => null);
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest('client/registerCapability', () => null);
  await server.connection.sendRequest('initialize',
    { ...initializeParams(server.cwd), capabilities: CAPABILITIES });
  await server.connection.sendNotification('initialized', {});
}

const isStatus = (m) => m.method === 'cxxModules/status';
const ready = (server) => server.waitFor((m) => isStatus(m) && m.params.state === 'ready', 60000);
// A round trip: every message the server sent before its answer is recorded.
const settle = (server) => server.connection.sendRequest('cxxModules/cache', {});
// Until no status came for a while: a status held back by the rate limit
// or a state hold has been sent by then.
async function quiet(server, ms = 600) {
  for (;;) {
    await settle(server);
    const seen = server.messages.length;
    await new Promise((resolve) => setTimeout(resolve, ms));
    if (!server.messages.slice(seen).some(isStatus)) return;
  }
}

async function shutDown(server) {
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  return server.stop();
}

// The one workspace folder below the cache.
function workspaceFolder(cacheDir) {
  const dir = path.join(cacheDir, 'workspaces');
  const names = fs.readdirSync(dir);
  assert.equal(names.length, 1, `workspace folders: ${names}`);
  return path.join(dir, names[0]);
}

const sorted = (input) => execFileSync('jq', ['-S', '.'], { input, encoding: 'utf8' });

for (const [engine, args] of Object.entries(ENGINES)) {

  test(`${engine}: progress while the project is read, then a ready status equal to status.json`, async () => {
    const held = heldProject();
    const server = start({ marnel, args, cwd: held.root });
    await initialized(server);
    await server.waitFor((m) => m.method === '$/progress' && m.params.value.kind === 'begin', 60000);
    held.open();
    await ready(server);
    await server.waitFor((m) => m.method === '$/progress' && m.params.value.kind === 'end', 60000);
    await quiet(server);

    const key = fs.realpathSync(server.cwd);
    const create = server.messages.findIndex((m) => m.method === 'window/workDoneProgress/create');
    assert.ok(create >= 0, 'no progress was created');
    assert.equal(server.messages[create].id, `w:${key}:p`);
    const token = server.messages[create].params.token;
    const progress = server.messages.slice(create + 1)
      .filter((m) => m.method === '$/progress' && m.params.token === token).map((m) => m.params.value);
    // A compile database is read: no build tool is asked about it.
    assert.equal(progress[0].message, 'reading the project');
    assert.ok(progress.every((v) => v.message !== 'asking the build tool about the project'));
    assert.deepEqual(progress[0], { kind: 'begin', title: 'marnel', message: progress[0].message, cancellable: false });
    assert.deepEqual(progress.at(-1), { kind: 'end' });
    assert.ok(progress.slice(1, -1).every((v) => v.kind === 'report'));

    const last = server.messages.filter(isStatus).at(-1).params;
    assert.equal(last.state, 'ready');
    const file = path.join(workspaceFolder(server.cacheDir), 'status.json');
    const written = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.equal(written.schema, 1);
    assert.equal(written.pid, server.child.pid);
    assert.equal(sorted(JSON.stringify(written.status)), sorted(JSON.stringify(last)));
    assert.equal((await shutDown(server)).code, 0);
    // The owner takes its status with it.
    assert.equal(fs.existsSync(file), false);
  });

  test(`${engine}: a second server on the folder works in an instance folder of its own`, async () => {
    const first = start({ marnel, args, cwd: project() });
    await initialized(first);
    await ready(first);
    const second = start({ marnel, args, cwd: first.cwd, cacheDir: first.cacheDir });
    await initialized(second);
    const status = await second.waitFor(
      (m) => isStatus(m) && (m.params.notices ?? []).some((n) => n.code === 'shared-workspace'), 60000);
    assert.equal(status.params.notices.find((n) => n.code === 'shared-workspace').message,
      'another marnel instance serves this workspace; this one keeps a private cache and starts cold');

    const instances = path.join(workspaceFolder(first.cacheDir), 'instances');
    const names = fs.readdirSync(instances);
    assert.equal(names.length, 1);
    assert.match(names[0], /^[0-9a-f]{16}$/);
    const record = JSON.parse(fs.readFileSync(path.join(instances, names[0], 'instance.json'), 'utf8'));
    assert.equal(record.shared, true);
    assert.equal(record.token, names[0]);
    assert.equal(record.root, fs.realpathSync(first.cwd));
    // The owner's status does not carry the notice.
    assert.ok(!(first.messages.filter(isStatus).at(-1).params.notices ?? []).some((n) => n.code === 'shared-workspace'));

    assert.equal((await shutDown(second)).code, 0);
    assert.deepEqual(fs.readdirSync(instances), []);
    assert.equal((await shutDown(first)).code, 0);
  });

  test(`${engine}: a sixth start leaves the five newest startup records`, async () => {
    const root = project();
    const cacheDir = tempDir('marnel-cache-');
    for (let i = 1; i <= 6; ++i) {
      const server = start({ marnel, args, cwd: root, cacheDir });
      await initialized(server);
      await ready(server);
      await settle(server);
      assert.equal((await shutDown(server)).code, 0);
      const records = JSON.parse(fs.readFileSync(path.join(workspaceFolder(cacheDir), 'startups.json'), 'utf8'));
      assert.equal(records.length, Math.min(i, 5));
      // Marked, so that the one dropped at the sixth start can be told apart.
      if (i === 1) {
        records[0].origin = 'first';
        fs.writeFileSync(path.join(workspaceFolder(cacheDir), 'startups.json'), JSON.stringify(records));
      }
      if (i === 5) assert.equal(records[0].origin, 'first');
      if (i === 6) assert.ok(records.every((r) => r.origin !== 'first' && r.state === 'ready'));
    }
  });
}

test("a build tool's run is kept in the journal with the environment it ran in", async () => {
  const root = tempDir('marnel-project-');
  fs.writeFileSync(path.join(root, 'main.cpp'), 'int main() { return 0; }\n');
  fs.writeFileSync(path.join(root, 'CMakeLists.txt'),
    'cmake_minimum_required(VERSION 3.20)\nproject(p CXX)\nadd_executable(p main.cpp)\n');
  const server = start({ marnel, args: ENGINES.none, cwd: root });
  await initialized(server);
  await ready(server);
  const report = await server.connection.sendRequest('cxxModules/report', { redact: false });
  const events = report.roots[0].events;
  const runs = events.filter((e) => e.kind === 'tool-run');
  assert.ok(runs.some((e) => path.basename(e.detail.program).startsWith('cmake')),
    `tool runs: ${JSON.stringify(runs.map((e) => e.detail.program))}`);
  const environment = events.findIndex((e) => e.kind === 'tool-environment');
  assert.ok(environment >= 0 && environment < events.findIndex((e) => e.kind === 'tool-run'));
  assert.equal(events[environment].detail.source, runs[0].detail.environment);
  assert.equal((await shutDown(server)).code, 0);
});

// The report names the user's home everywhere (the project, the cache, the
// build tool's arguments): redacted, none of it is left, and the members
// still say what the workspace knows.
test('the workspace report tells who talks, how the starts went, the requests and the tool runs, redacted',
  async () => {
    const home = path.join(fs.realpathSync(tempDir('marnel-report-')), 'home', 'orvelline');
    const root = path.join(home, 'proj');
    fs.mkdirSync(root, { recursive: true });
    const file = path.join(root, 'main.cpp');
    fs.writeFileSync(file, 'int main() { return 0; }\n');
    fs.writeFileSync(path.join(root, 'CMakeLists.txt'),
      'cmake_minimum_required(VERSION 3.20)\nproject(p CXX)\nadd_executable(p main.cpp)\n');
    const server = start({ marnel, args: ENGINES.none, cwd: root, cacheDir: path.join(home, '.cache', 'marnel'),
                           env: { HOME: home, USER: 'orvelline', LOGNAME: 'orvelline' } });
    await initialized(server);
    await ready(server);
    await server.connection.sendNotification('textDocument/didOpen',
      { textDocument: { uri: fileUri(file), languageId: 'cpp', version: 1, text: 'int main() { return 0; }\n' } });
    await server.connection.sendRequest('textDocument/hover',
      { textDocument: { uri: fileUri(file) }, position: { line: 0, character: 4 } });

    const full = await server.connection.sendRequest('cxxModules/report', { redact: false });
    const kept = full.roots[0];
    assert.deepEqual(kept.about.editor, { name: 'marnel-tests', version: '1.0' });
    assert.equal(kept.about.server, full.server.version);
    assert.equal(kept.about.engine.name, 'none');
    assert.equal(kept.about.startedAt, kept.startup.began);
    assert.equal(kept.startup.state, 'ready');
    assert.notEqual(kept.startup.origin, '');
    assert.equal(typeof kept.startup.readySeconds, 'number');
    // The history on disk, this start last.
    const history = path.join(kept.cacheDirectory, 'startups.json');
    assert.deepEqual(kept.startups, JSON.parse(fs.readFileSync(history, 'utf8')));
    assert.deepEqual(kept.startups.at(-1), kept.startup);
    const hover = kept.requests['textDocument/hover'];
    assert.equal(hover.count, 1);
    assert.match(hover.lastAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.ok(hover.p95Ms >= hover.p50Ms && hover.maxMs >= hover.p95Ms, JSON.stringify(hover));
    assert.equal(kept.toolEnvironment.mode, 'auto');
    assert.equal(typeof kept.toolEnvironment.resolved, 'boolean');
    assert.ok(Array.isArray(kept.toolEnvironment.differing));
    const cmake = kept.toolRuns.find((r) => path.basename(r.program).startsWith('cmake'));
    assert.ok(cmake, `tool runs: ${JSON.stringify(kept.toolRuns.map((r) => r.program))}`);
    assert.equal(cmake.workDirectory, root);

    const shown = (await server.connection.sendRequest('cxxModules/report', {})).roots[0];
    for (const member of ['about', 'startup', 'startups', 'requests', 'toolEnvironment', 'toolRuns']) {
      const text = JSON.stringify(shown[member]);
      assert.ok(text !== undefined, `no ${member}`);
      assert.ok(!text.includes(home) && !text.includes('orvelline'), `${member}: ${text}`);
    }
    assert.deepEqual(shown.about, kept.about);
    assert.deepEqual(shown.startups, kept.startups);
    assert.equal(shown.requests['textDocument/hover'].count, 1);
    const run = shown.toolRuns.find((r) => r.id === cmake.id);
    assert.deepEqual(run, { ...cmake, workDirectory: '~/proj' });
    assert.equal((await shutDown(server)).code, 0);
  });

// The status command as an editor extension runs it, on the server's cache.
function statusOf(server) {
  const out = execFileSync(marnel, ['status', '--root', fs.realpathSync(server.cwd), '--format', 'json'],
    { env: { ...process.env, MARNEL_CACHE_DIR: server.cacheDir }, encoding: 'utf8' });
  return JSON.parse(out);
}

// The status file once the server has settled. A quiet spell of the
// editor's status does not prove that: on a loaded machine the second start's
// read of the project can begin after it, and the file says "starting" until
// that read is over.
async function settledStatus(server) {
  let status = statusOf(server);
  for (const end = Date.now() + 60000; status.workspace.state !== 'ready' && Date.now() < end;) {
    await new Promise((r) => setTimeout(r, 200));
    status = statusOf(server);
  }
  return status;
}

test('marnel status reads a running server, a killed one and one that shut down', async () => {
  const args = ENGINES.none;
  const first = start({ marnel, args, cwd: project() });
  await initialized(first);
  await ready(first);
  await quiet(first);
  const running = await settledStatus(first);
  assert.equal(running.workspace.state, 'ready');
  assert.deepEqual(running.instances.map((i) => i.pid), [first.child.pid]);
  // Killed: the records stay, and name a process that is gone.
  first.child.kill('SIGKILL');
  await first.exited;
  assert.equal(statusOf(first).workspace.state, 'stopped');
  assert.deepEqual(statusOf(first).instances, []);

  const second = start({ marnel, args, cwd: first.cwd, cacheDir: first.cacheDir });
  await initialized(second);
  await ready(second);
  // A second start adopts the kept model, then reads the project again.
  await quiet(second);
  assert.equal((await settledStatus(second)).workspace.state, 'ready');
  assert.equal((await shutDown(second)).code, 0);
  assert.equal(statusOf(second).workspace.state, 'none');
});

test('a stopped server keeps its folder past the liveness window', async () => {
  const args = ENGINES.none;
  const owner = start({ marnel, args, cwd: project() });
  await initialized(owner);
  await ready(owner);
  const shared = start({ marnel, args, cwd: owner.cwd, cacheDir: owner.cacheDir });
  await initialized(shared);
  await ready(shared);
  const folder = workspaceFolder(owner.cacheDir);
  const [token] = fs.readdirSync(path.join(folder, 'instances'));
  const record = path.join(folder, 'instances', token, 'instance.json');
  shared.child.kill('SIGSTOP');
  try {
    // As if it had been stopped for two minutes: its record is stale.
    const stale = { ...JSON.parse(fs.readFileSync(record, 'utf8')), at: Date.now() - 120000 };
    fs.writeFileSync(record, JSON.stringify(stale));
    // The owner's next renewal is when it sets gone instances aside.
    const lease = path.join(folder, 'owner.lease');
    const before = JSON.parse(fs.readFileSync(lease, 'utf8')).heartbeat;
    for (;;) {
      await settle(owner);
      if (JSON.parse(fs.readFileSync(lease, 'utf8')).heartbeat !== before) break;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    await settle(owner);
    assert.deepEqual(fs.readdirSync(path.join(folder, 'instances')), [token]);
    // Nor does a prune take what it holds.
    const prune = execFileSync(marnel, ['cache', '--prune'],
      { env: { ...process.env, MARNEL_CACHE_DIR: owner.cacheDir }, encoding: 'utf8' });
    assert.match(prune, /is in use by a running instance; left as it is/);
    assert.ok(fs.existsSync(record));
  } finally {
    shared.child.kill('SIGCONT');
  }
  assert.equal((await shutDown(shared)).code, 0);
  assert.equal((await shutDown(owner)).code, 0);
});

test('a cache directory of another user is refused before anything is written to it', {
  skip: typeof process.geteuid !== 'function' || process.geteuid() !== 0 ? 'handing a folder to another user needs root' : false,
}, async () => {
  const cacheDir = tempDir('marnel-cache-');
  fs.chownSync(cacheDir, 65534, 65534);
  const server = start({ marnel, args: ['--engine', 'none'], cacheDir, rawOnly: true });
  const exit = await server.stop();
  assert.equal(exit.code, 1);
  assert.match(server.stderr(),
    new RegExp(`the cache directory ${cacheDir} belongs to another user; set MARNEL_CACHE_DIR to a directory of your own`));
  assert.deepEqual(fs.readdirSync(cacheDir), []);
});

test('a forged lease (no process, a heartbeat far ahead) does not keep the next server shared', async () => {
  const first = start({ marnel, args: ['--engine', 'none'], cwd: project() });
  await initialized(first);
  await ready(first);
  assert.equal((await shutDown(first)).code, 0);
  const folder = workspaceFolder(first.cacheDir);
  fs.writeFileSync(path.join(folder, 'owner.lease'),
    JSON.stringify({ heartbeat: Date.now() + 365 * 24 * 3600 * 1000, token: 'f0f0f0f0f0f0f0f0', version: '0.25.0' }));

  const server = start({ marnel, args: ['--engine', 'none'], cwd: first.cwd, cacheDir: first.cacheDir });
  await initialized(server);
  await ready(server);
  await quiet(server);
  assert.ok(!server.messages.filter(isStatus).some((m) => (m.params.notices ?? []).some((n) => n.code === 'shared-workspace')));
  const lease = JSON.parse(fs.readFileSync(path.join(folder, 'owner.lease'), 'utf8'));
  assert.notEqual(lease.token, 'f0f0f0f0f0f0f0f0');
  assert.equal(lease.pid, server.child.pid);
  assert.ok(!fs.existsSync(path.join(folder, 'instances')) || fs.readdirSync(path.join(folder, 'instances')).length === 0);
  assert.equal((await shutDown(server)).code, 0);
});

// A read-only file system under the cache, mounted for the test (root only).
function readOnlyCache() {
  if (typeof process.geteuid !== 'function' || process.geteuid() !== 0) return null;
  const dir = tempDir('marnel-ro-cache-');
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'ro,size=1m', 'tmpfs', dir], { stdio: 'ignore' });
  } catch {
    return null;
  }
  return { dir, release: () => execFileSync('umount', [dir], { stdio: 'ignore' }) };
}

for (const [engine, args] of Object.entries(ENGINES)) {
  test(`${engine}: a read-only cache says what failed and why, and is not taken for a shared workspace`, async (t) => {
    const cache = readOnlyCache();
    if (!cache) return t.skip('mounting a read-only file system needs root');
    try {
      const server = start({ marnel, args, cwd: project(), cacheDir: cache.dir });
      await initialized(server);
      const status = await server.waitFor((m) => isStatus(m) && m.params.cache && m.params.cache.state === 'unwritable', 60000);
      assert.match(status.params.cache.error, /^the cache folder .* cannot be written: read-only file system$/);
      await quiet(server);
      const statuses = server.messages.filter(isStatus);
      assert.ok(!statuses.some((m) => (m.params.notices ?? []).some((n) => n.code === 'shared-workspace')));
      assert.equal(statuses.at(-1).params.cache.state, 'unwritable');
      // Whatever the engine could not write names the real cause.
      for (const m of statuses)
        for (const issue of m.params.issues ?? [])
          if (issue.code === 'engine-database-write-failed') assert.doesNotMatch(issue.message, /not found/);
      const log = server.stderr();
      assert.match(log, /the cache folder .* cannot be used \(read-only file system\); this session keeps its files in a private temporary folder/);
      assert.doesNotMatch(log, /another instance serves/);
      assert.equal((await shutDown(server)).code, 0);
    } finally {
      cache.release();
    }
  });
}
