// marnel with the real clangd-22 behind it, driven by a real LSP client on
// the modules fixture: interface m exporting int f(), a.cpp importing it;
// also clangd killed with SIGKILL while a request waits.
// Usage: node real_clangd_test.js <marnel> <clangd>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { start, tempDir, fileUri, initializeParams, killAll, clangdChildren, until, engineDetails, namesIn } =
  require('../../server/lsp_client');

const marnel = process.argv[2] && path.resolve(process.argv[2]);
const clangd = process.argv[3];
if (!marnel || !clangd) throw new Error('usage: node real_clangd_test.js <marnel> <clangd>');
test.after(killAll);

const FIXTURE = path.join(__dirname, '..', '..', 'fixtures', 'clangd-modules');

function project() {
  const root = tempDir('marnel-clangd-');
  for (const name of ['m.cppm', 'a.cpp']) fs.copyFileSync(path.join(FIXTURE, name), path.join(root, name));
  execFileSync(path.join(FIXTURE, 'make-database'), [root]);
  return root;
}

async function opened(server, root) {
  await server.connection.sendRequest('initialize', initializeParams(root));
  await server.connection.sendNotification('initialized', {});
  const uri = fileUri(path.join(root, 'a.cpp'));
  const text = fs.readFileSync(path.join(root, 'a.cpp'), 'utf8');
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri, languageId: 'cpp', version: 1, text },
  });
  return { uri, text };
}

async function shutDown(server) {
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  return server.stop();
}

function logText(server) { return server.logs().join('') + server.stderr(); }

// The clangd engine's part of the server report.
async function clangdReport(server) {
  const report = await server.connection.sendRequest('cxxModules/report', { redact: false });
  const found = engineDetails(report, 'clangd');
  assert.equal(found.length, 1);
  return found[0];
}

test('clangd killed by SIGKILL during a request: a new one started, the request answered, no edit lost', async () => {
  const root = project();
  const server = start({ marnel, args: ['--clangd', clangd], cwd: root });
  const { uri, text } = await opened(server, root);
  // Once clangd has published, the short-lived --version probe is long gone.
  await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' && m.params.uri === uri, 30000);
  const running = clangdChildren(server.child.pid);
  assert.equal(running.length, 1, 'one clangd runs');
  const first = running[0];

  const waiting = server.connection.sendRequest('textDocument/hover', {
    textDocument: { uri }, position: { line: 2, character: 20 } }).then((r) => ({ r }), (e) => ({ e }));
  process.kill(first, 'SIGKILL');
  const killedAt = Date.now();
  // An edit while no clangd runs must reach the next one.
  await server.connection.sendNotification('textDocument/didChange', {
    textDocument: { uri, version: 2 },
    contentChanges: [{ text: text.replace('return f();', 'return f() +;') }],
  });
  // The back-off's seconds are checked on the test clock; here only that a
  // new clangd comes, with the time printed.
  const next = await until(() => clangdChildren(server.child.pid).find((p) => p !== first), 60000);
  assert.ok(next, 'a new clangd is started');
  const restartMs = Date.now() - killedAt;
  console.log(`a new clangd ran ${restartMs} ms after the kill`);
  const answered = await waiting;
  assert.ok('r' in answered || 'e' in answered);
  const published = await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' &&
    m.params.uri === uri && m.params.diagnostics.some((d) => d.severity === 1 && d.range.start.line === 2), 30000);
  assert.ok(published);
  // The new clangd's outline spans main as the editor's text has it, two
  // characters longer than on disk.
  const edited = text.replace('return f();', 'return f() +;').split('\n')[2];
  const symbols = await server.connection.sendRequest('textDocument/documentSymbol', { textDocument: { uri } });
  assert.deepEqual(symbols.find((s) => s.name === 'main')?.location.range,
    { start: { line: 2, character: 0 }, end: { line: 2, character: edited.length } });

  const report = await server.connection.sendRequest('cxxModules/report', { redact: false });
  assert.match(JSON.stringify(report), /SIGKILL \(signal 9\)/);
  assert.equal((await shutDown(server)).code, 0);
});

// The incident records below the cache folder, newest last.
function incidentRecords(cacheDir, kind) {
  const found = [];
  const workspaces = path.join(cacheDir, 'workspaces');
  for (const key of namesIn(workspaces)) {
    const folder = path.join(workspaces, key, 'incidents');
    for (const name of namesIn(folder).sort()) {
      const file = path.join(folder, name, 'incident.json');
      if (name.endsWith(`-${kind}`) && fs.existsSync(file)) found.push({ name, file });
    }
  }
  return found;
}

test('clangd killed by SIGSEGV leaves an engine-crash incident with its log', async () => {
  const root = project();
  const cacheDir = tempDir('marnel-cache-');
  const server = start({ marnel, args: ['--clangd', clangd], cwd: root, cacheDir,
    env: { TMPDIR: tempDir('marnel-tmp-') } });
  const { uri } = await opened(server, root);
  await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' && m.params.uri === uri, 30000);
  const running = clangdChildren(server.child.pid);
  assert.equal(running.length, 1, 'one clangd runs');
  process.kill(running[0], 'SIGSEGV');
  const killedAt = Date.now();

  // clangd symbolizes its own stack dump before it dies, which takes
  // seconds on a busy machine: the bound is for a server that never writes.
  const records = await until(() => {
    const list = incidentRecords(cacheDir, 'engine-crash');
    return list.length > 0 ? list : null;
  }, 90000);
  assert.ok(records, 'an engine-crash incident is written');
  console.log(`the engine-crash incident was on disk ${Date.now() - killedAt} ms after the signal`);
  assert.match(records[0].name, /^\d{8}T\d{6}\.\d{3}Z-engine-crash$/);
  const incident = JSON.parse(fs.readFileSync(records[0].file, 'utf8'));
  assert.equal(incident.format, 1);
  assert.equal(incident.kind, 'engine-crash');
  assert.ok(incident.events.length <= 60);
  assert.deepEqual(incident.attached, ['clangd.log']);
  assert.match(incident.detail.exitCondition, /SIGSEGV/);
  assert.ok(fs.statSync(path.join(path.dirname(records[0].file), 'clangd.log')).size > 0);

  // Right after the events the record holds, the journal took the incident.
  const report = await server.connection.sendRequest('cxxModules/report', {});
  const events = report.roots[0].events;
  const at = events.findIndex((e) => e.kind === 'incident' && e.detail.kind === 'engine-crash');
  assert.ok(at > 0, 'the journal holds the incident');
  // The record's copy has the workspace's paths redacted: the same event by its time and kind.
  const last = incident.events[incident.events.length - 1];
  assert.deepEqual({ at: events[at - 1].at, kind: events[at - 1].kind }, { at: last.at, kind: last.kind });
  assert.equal((await shutDown(server)).code, 0);
});

test('resetting the cache empties clangd\'s cache context and starts clangd again', async () => {
  const root = project();
  const server = start({ marnel, args: ['--clangd', clangd], cwd: root });
  const { uri } = await opened(server, root);
  const before = clangdChildren(server.child.pid);
  assert.ok(await until(async () => (await clangdReport(server)).state === 'ready', 60000));
  const reset = await server.connection.sendRequest('workspace/executeCommand',
    { command: 'marnel.resetCache', arguments: [{ root: fileUri(root) }] });
  assert.equal(reset.ok, true);
  assert.ok(reset.freedBytes > 0, JSON.stringify(reset));
  // A new clangd, ready, answers again.
  assert.ok(await until(() => clangdChildren(server.child.pid).some((pid) => !before.includes(pid)), 10000));
  assert.ok(await until(async () => (await clangdReport(server)).state === 'ready', 60000));
  const symbols = await server.connection.sendRequest('textDocument/documentSymbol', { textDocument: { uri } });
  assert.ok(Array.isArray(symbols) && symbols.length > 0, JSON.stringify(symbols));
  assert.equal((await shutDown(server)).code, 0);
});

test('hover on an imported function answers its declaration; a syntax error is published', async () => {
  const root = project();
  const server = start({ marnel, args: ['--clangd', clangd], cwd: root });
  const { uri, text } = await opened(server, root);
  // Until clangd has built m, the hover may come back empty: ask again.
  let hover = null;
  for (let i = 0; i < 60 && !JSON.stringify(hover ?? '').includes('int f()'); ++i) {
    hover = await server.connection.sendRequest('textDocument/hover', { textDocument: { uri }, position: { line: 2, character: 20 } });
    if (!JSON.stringify(hover ?? '').includes('int f()')) await new Promise((r) => setTimeout(r, 500));
  }
  assert.equal(hover.contents.kind, 'markdown');
  assert.match(hover.contents.value, /int f\(\)/);

  await server.connection.sendNotification('textDocument/didChange', {
    textDocument: { uri, version: 2 },
    contentChanges: [{ text: text.replace('return f();', 'return f() +;') }],
  });
  const published = await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' &&
    m.params.uri === uri && m.params.diagnostics.some((d) => d.severity === 1), 30000);
  assert.ok(published.params.diagnostics.some((d) => d.severity === 1 && d.range.start.line === 2));

  // The hover may come from clangd's own build of m while marnel's
  // preparation of it has yet to finish.
  let engine = await clangdReport(server);
  await until(async () => (engine = await clangdReport(server)).state !== 'preparing', 60000);
  assert.equal(engine.state, 'ready');
  assert.equal(engine.version, '22.1.8');
  assert.deepEqual(engine.issues, []);
  assert.deepEqual(engine.notices.map((n) => n.code), ['engine-version-untested']);
  // Every workaround but WA-CLANGD-004, which the 22 series does not get.
  assert.equal(engine.workarounds.length, 13);
  assert.ok(!engine.workarounds.some((w) => w.id === 'WA-CLANGD-004'));
  assert.ok(engine.arguments.includes('--experimental-modules-support'));

  assert.equal((await shutDown(server)).code, 0);
  const log = logText(server);
  assert.match(log, /clangd 22\.1\.8 at /);
  assert.match(log, /workarounds for clangd 22\.1\.8: WA-CLANGD-001/);
  assert.doesNotMatch(log, /Unknown command line argument/);
});

test('an option clangd rejects is one clear issue, and clangd is not started again', async () => {
  const root = project();
  const server = start({ marnel, args: ['--clangd', clangd], cwd: root,
    env: { MARNEL_ENGINE_ARGUMENTS: '--no-such-option' } });
  await opened(server, root);
  // Once clangd is known to be incompatible no clangd is started again, so
  // the first clangd still being the current one then proves none came.
  const engine = await until(async () => {
    const found = await clangdReport(server);
    return found.issues.some((i) => i.code === 'engine-incompatible') ? found : null;
  }, 60000);
  assert.ok(engine, 'clangd was never found incompatible');
  const { issues } = engine;
  assert.deepEqual(issues.map((i) => i.code), ['engine-incompatible']);
  assert.equal(engine.generation, 1);
  assert.equal(engine.restartScheduled, false);
  assert.match(issues[0].message, /does not accept the option --no-such-option/);
  assert.equal((await shutDown(server)).code, 0);
  const log = logText(server);
  assert.match(log, /Unknown command line argument '--no-such-option'/);
  assert.doesNotMatch(log, /restarting clangd/);
});
