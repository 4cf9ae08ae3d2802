// marnel with the scriptable stand-in for clangd (fake_clangd.js) behind a
// real LSP client (vscode-jsonrpc), for a clangd that misbehaves in ways the
// real one cannot be made to.
// Usage: node fake_clangd_client_test.js <marnel>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll, until, engineDetails } = require('../../server/lsp_client');

const marnel = process.argv[2] && path.resolve(process.argv[2]);
if (!marnel) throw new Error('usage: node fake_clangd_client_test.js <marnel>');

test.after(killAll);

// A copy of the stand-in named clangd, with its script beside it.
function fakeClangd(script) {
  const dir = tempDir('marnel-fake-clangd-');
  const program = path.join(dir, 'clangd');
  fs.copyFileSync(path.join(__dirname, 'fake_clangd.js'), program);
  fs.chmodSync(program, 0o755);
  fs.writeFileSync(path.join(dir, 'fake-clangd.json'), JSON.stringify(script));
  return program;
}

async function startWith(script) {
  const server = start({ marnel, args: ['--clangd', fakeClangd(script)] });
  server.connection.onRequest('client/registerCapability', () => null);
  await server.connection.sendRequest('initialize', initializeParams(server.cwd));
  await server.connection.sendNotification('initialized', {});
  const ready = await until(async () => {
    const report = await server.connection.sendRequest('cxxModules/report', { redact: false });
    return engineDetails(report, 'clangd').some((d) => d.state === 'ready');
  }, 20000);
  assert.ok(ready, 'the fake clangd is ready');
  return server;
}

async function openFile(server, name, text) {
  const file = path.join(server.cwd, name);
  fs.writeFileSync(file, text);
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri: fileUri(file), languageId: 'cpp', version: 1, text } });
  return fileUri(file);
}

async function shutDown(server) {
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  return server.stop();
}

test("a flood on clangd's standard error reaches the log as one short line", async () => {
  const flood = 64 * 1024 * 1024;
  const server = await startWith({ stderrFlood: flood });
  const uri = await openFile(server, 'a.cpp', 'int main() {}\n');
  const hover = await server.connection.sendRequest('textDocument/hover',
    { textDocument: { uri }, position: { line: 0, character: 4 } });
  assert.equal(hover.contents.value, 'fake hover');
  assert.equal((await shutDown(server)).code, 0);

  // The rotated files too: one record larger than the rotation size would
  // sit in a backup.
  const logsDir = path.join(server.cacheDir, 'logs');
  const bytes = fs.readdirSync(logsDir).reduce((sum, name) => sum + fs.statSync(path.join(logsDir, name)).size, 0);
  assert.ok(bytes < 1024 * 1024, `the log files hold ${bytes} bytes`);
  const lines = server.logs().join('').split('\n');
  assert.ok(lines.every((line) => line.length < 16 * 1024), 'no log line is long');
  assert.ok(lines.some((line) => line.includes(`[cut: the line has ${flood} bytes]`)), 'the cut line says its length');
  assert.ok(server.stderr().length < 1024 * 1024, `standard error got ${server.stderr().length} bytes`);
});

test('a malformed error from clangd never reaches the editor', async () => {
  const malformed = { code: 'bad', message: null };
  const server = await startWith({
    errors: { 'textDocument/hover': malformed, 'textDocument/references': malformed,
              'textDocument/implementation': { code: -32001, message: 'well formed', data: [1] } },
  });
  const uri = await openFile(server, 'b.cpp', 'int f();\nint main() { return f(); }\n');
  const position = { textDocument: { uri }, position: { line: 1, character: 20 } };

  // Hover: no answer from clangd, so the next engine's (or none): no error.
  const hover = await server.connection.sendRequest('textDocument/hover', position);
  assert.ok(hover === null || typeof hover === 'object');

  let refused;
  try {
    await server.connection.sendRequest('textDocument/references',
      { ...position, context: { includeDeclaration: true } });
  } catch (error) {
    refused = error;
  }
  assert.equal(refused?.code, -32603);
  assert.equal(refused?.message, 'clangd answered with a malformed error');

  // A well-formed error is passed on as it is.
  let passed;
  try {
    await server.connection.sendRequest('textDocument/implementation', position);
  } catch (error) {
    passed = error;
  }
  assert.equal(passed?.code, -32001);
  assert.equal(passed?.message, 'well formed');
  assert.equal((await shutDown(server)).code, 0);
  assert.match(server.logs().join(''),
    /clangd answered textDocument\/references with a malformed error: \{"code":"bad","message":null\}/);
});

const report = (server) => server.connection.sendRequest('cxxModules/report', { redact: false });

test('a file waiting for its first diagnostics keeps the workspace preparing', async () => {
  const server = await startWith({ publishOn: 'textDocument/hover' });
  const uri = await openFile(server, 'a.cpp', 'int main() {}\n');
  // The open has reached clangd by the time the report is made; clangd has
  // published nothing for it yet.
  let now = await report(server);
  assert.equal(engineDetails(now, 'clangd')[0].state, 'preparing');
  const waiting = engineDetails(now, 'clangd')[0];
  assert.equal(waiting.filesAwaitingDiagnostics + waiting.filesWaitingForDatabase.length, 1);
  assert.equal(now.roots[0].state, 'preparing');

  // The hover makes the stand-in publish; then the workspace is ready.
  await server.connection.sendRequest('textDocument/hover', { textDocument: { uri }, position: { line: 0, character: 4 } });
  await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' && m.params.uri === uri);
  now = await report(server);
  assert.equal(engineDetails(now, 'clangd')[0].state, 'ready');
  assert.equal(now.roots[0].state, 'ready');
  assert.equal((await shutDown(server)).code, 0);
});

test('the engine report holds its members, restarts as a list', async () => {
  const server = await startWith({});
  const details = engineDetails(await report(server), 'clangd')[0];
  const MEMBERS = [
    'executable', 'arguments', 'generation', 'handshakeDone', 'accepting', 'unavailable', 'recentExits', 'restarts',
    'rebuilds', 'restartScheduled', 'filesSetAside', 'filesWaitingForDatabase', 'fileStates', 'backgroundUnits',
    'implementationIndex', 'backgroundIndex', 'definitionSearches', 'unresolvedModules', 'modulesThatDidNotCompile',
    'doomedModules', 'filesRoutedToOwnEngine', 'stdFromSemanticKit', 'preparation', 'pendingRequests',
    'deferredRequests', 'heldRequests', 'filesAwaitingDiagnostics', 'logLinesLeftOut', 'databaseDirectory',
    'workarounds', 'lastExit', 'buildsInFlight', 'crashLedger', 'startBudget', 'fileIdentity', 'scanFailures',
    'restartBudget', 'filesUnsafeOnDisk', 'lastPlanDiff', 'stdFollows', 'formattedAside', 'logRingLines', 'buildTimes',
  ];
  assert.equal(MEMBERS.length, 43);
  assert.deepEqual(MEMBERS.filter((m) => !(m in details)), []);
  assert.equal(path.basename(details.executable), 'clangd');
  assert.ok(Array.isArray(details.restarts));
  assert.ok(details.restarts.every((r) => typeof r.at === 'string' && typeof r.reason === 'string'));
  assert.equal(details.handshakeDone, true);
  assert.equal(details.accepting, true);
  assert.deepEqual(details.crashLedger, {});
  assert.ok(Array.isArray(details.buildTimes));
  assert.deepEqual(Object.keys(details.preparation).sort(), [
    'completedModuleBuilds', 'done', 'lastCompletedModule', 'limit', 'running', 'runningUnits',
    'secondsSinceModuleBuild', 'wanted', 'workers',
  ]);
  assert.equal(details.preparation.secondsSinceModuleBuild, null);
  assert.equal(details.fileIdentity, null);
  assert.equal((await shutDown(server)).code, 0);
});

// A payload whose clangd is the stand-in, with the manifest's size and digest
// of it; `damage` appends a byte after the manifest is written.
function payload(damage) {
  const dir = tempDir('marnel-payload-');
  const program = path.join(dir, 'clangd');
  fs.copyFileSync(path.join(__dirname, 'fake_clangd.js'), program);
  fs.chmodSync(program, 0o755);
  fs.writeFileSync(path.join(dir, 'fake-clangd.json'), JSON.stringify({}));
  const bytes = fs.readFileSync(program);
  const sha256 = require('node:crypto').createHash('sha256').update(bytes).digest('hex');
  fs.writeFileSync(path.join(dir, 'payload.json'), JSON.stringify({
    'payload-version': 3, clangd: { path: 'clangd' }, files: { clangd: { size: bytes.length, sha256 } },
  }));
  if (damage) fs.appendFileSync(program, '\n');
  return { dir, size: bytes.length };
}

test('a damaged payload is told as payload-corrupt; a sound one runs', async () => {
  for (const damage of [false, true]) {
    const { dir, size } = payload(damage);
    const server = start({ marnel, args: ['--payload', dir] });
    server.connection.onRequest('client/registerCapability', () => null);
    await server.connection.sendRequest('initialize', initializeParams(server.cwd));
    await server.connection.sendNotification('initialized', {});
    const settled = await until(async () => {
      const details = engineDetails(await report(server), 'clangd')[0];
      return details && ['ready', 'unavailable'].includes(details.state) ? details : null;
    }, 20000);
    assert.ok(settled, 'the engine settled');
    const codes = settled.issues.map((i) => i.code);
    if (damage) {
      assert.equal(settled.state, 'unavailable');
      assert.ok(codes.includes('payload-corrupt'), `issues: ${codes}`);
      const now = await report(server);
      assert.equal(now.payload.corrupt, true);
      assert.equal(now.roots[0].state, 'error');
    } else {
      assert.equal(settled.state, 'ready');
      assert.ok(!codes.includes('payload-corrupt'));
    }
    assert.equal((await shutDown(server)).code, 0);
    const log = server.logs().join('');
    assert.equal(log.includes(`payload integrity: clangd is ${size + 1} bytes, expected ${size}`), damage);
  }
});
