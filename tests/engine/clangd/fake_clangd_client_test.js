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

// The stand-in records what it reads beside itself, where a clangd held to
// its grants may not write: it runs unconfined.
const UNCONFINED = ['--engine-confine', 'off'];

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
  const server = start({ marnel, args: [...UNCONFINED, '--clangd', fakeClangd(script)] });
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

// Sends a mix of requests at once and waits, at most bound ms each, for
// their replies; every one must come, and only once.
async function askMany(server, uri, count, bound) {
  const at = { textDocument: { uri }, position: { line: 1, character: 20 } };
  const asks = [
    ['textDocument/hover', at],
    ['textDocument/definition', at],
    ['textDocument/references', { ...at, context: { includeDeclaration: true } }],
    ['textDocument/documentSymbol', { textDocument: { uri } }],
    ['textDocument/documentHighlight', at],
    ['textDocument/foldingRange', { textDocument: { uri } }],
  ];
  const firstId = server.messages.length;
  const waits = [];
  for (let i = 0; i < count; i++) {
    const [method, params] = asks[i % asks.length];
    const started = Date.now();
    const reply = server.connection.sendRequest(method, params).then(() => 'answered', () => 'answered');
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve('late'), bound); });
    waits.push(Promise.race([reply, late]).then((outcome) => {
      clearTimeout(timer);
      return { method, outcome, ms: Date.now() - started };
    }));
  }
  const outcomes = await Promise.all(waits);
  const late = outcomes.filter((o) => o.outcome !== 'answered');
  assert.deepEqual(late, [], `${late.length} of ${count} requests had no reply within ${bound} ms`);
  // Exactly one reply each: no id is answered twice.
  const replies = new Map();
  for (const m of server.messages.slice(firstId))
    if (m.id !== undefined && m.method === undefined) replies.set(m.id, (replies.get(m.id) ?? 0) + 1);
  assert.ok([...replies.values()].every((n) => n === 1), 'no request is answered twice');
  return outcomes;
}

test('every request gets one reply in time from a clangd that prints garbage', async () => {
  const program = fakeClangd({
    garbage: { lines: ['garbage: not a frame', '', 'Content-Length: 7', '{"id": 1, "broken"'], inside: 3 },
    publishOnOpen: true,
  });
  const server = start({ marnel, args: [...UNCONFINED, '--clangd', program, '--request-timeout', '4'] });
  server.connection.onRequest('client/registerCapability', () => null);
  await server.connection.sendRequest('initialize', initializeParams(server.cwd));
  await server.connection.sendNotification('initialized', {});
  const uri = await openFile(server, 'g.cpp', 'int f();\nint main() { return f(); }\n');
  // Each within its deadline (4 s) and a margin for a loaded machine.
  await askMany(server, uri, 30, 9000);
  assert.equal((await shutDown(server)).code, 0);
});

const CANNOT_START = {
  '/bin/false': () => '/bin/false',
  'a stand-in that prints garbage and exits': () =>
    fakeClangd({ stdout: ['garbage', 'Content-Length: 9', '', '{"id":1}'], exitCode: 1 }),
};

for (const [name, program] of Object.entries(CANNOT_START)) test(`${name} as clangd: its requests are answered at once`, async () => {
  const server = start({ marnel, args: [...UNCONFINED, '--clangd', program()] });
  server.connection.onRequest('client/registerCapability', () => null);
  await server.connection.sendRequest('initialize', initializeParams(server.cwd));
  await server.connection.sendNotification('initialized', {});
  const uri = await openFile(server, 'h.cpp', 'int f();\nint main() { return f(); }\n');
  // Asked while it is still being started: answered within the deadline.
  await askMany(server, uri, 6, 15000);
  const ended = await until(() => server.logs().join('').includes('before it answered initialize'), 20000);
  assert.ok(ended, 'the server saw clangd end before it answered initialize');
  // Once the server knows, nothing waits for a clangd that cannot start (the
  // deadline of these is a minute).
  await askMany(server, uri, 12, 3000);
  assert.equal((await shutDown(server)).code, 0);
});

test('a cache folder that cannot be used is said once, and the session is served without it', async () => {
  const cacheDir = tempDir('marnel-cache-');
  // A file where the workspaces' folders must be made.
  fs.writeFileSync(path.join(cacheDir, 'workspaces'), 'not a folder\n');
  const temporary = tempDir('marnel-tmp-');
  const server = start({ marnel, args: [...UNCONFINED, '--clangd', fakeClangd({})], cacheDir, env: { TMPDIR: temporary } });
  server.connection.onRequest('client/registerCapability', () => null);
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  await server.connection.sendRequest('initialize', {
    ...initializeParams(server.cwd),
    capabilities: { experimental: { cxxModules: { status: true } }, workspace: { configuration: true } },
  });
  await server.connection.sendNotification('initialized', {});
  const uri = await openFile(server, 'c.cpp', 'int main() {}\n');
  const hover = await until(async () => {
    const answer = await server.connection.sendRequest('textDocument/hover',
      { textDocument: { uri }, position: { line: 0, character: 4 } });
    return answer?.contents?.value === 'fake hover' ? answer : null;
  }, 20000);
  assert.ok(hover, 'clangd answers with its files in a private folder');
  const sessions = fs.readdirSync(temporary).filter((n) => n.startsWith('marnel-session-'));
  assert.equal(sessions.length, 1, `session folders: ${sessions}`);

  const folder = path.join(cacheDir, 'workspaces');
  const issues = server.messages.filter((m) => m.method === 'cxxModules/status').at(-1)?.params?.issues ?? [];
  const said = issues.filter((i) => i.code === 'cache-unusable');
  assert.equal(said.length, 1, JSON.stringify(issues));
  assert.ok(said[0].message.includes(folder), said[0].message);
  assert.ok(said[0].message.includes(path.join(temporary, sessions[0])), said[0].message);
  assert.equal((await shutDown(server)).code, 0);

  const lines = server.logs().join('').split('\n').filter((l) => l.includes('cannot be used'));
  assert.equal(lines.length, 1, lines.join('\n'));
  assert.ok(lines[0].includes(folder), lines[0]);
  // The private folder goes with the session.
  assert.deepEqual(fs.readdirSync(temporary).filter((n) => n.startsWith('marnel-session-')), []);
});

test('a kept module file that makes clangd crash is set aside and built again', async () => {
  const program = fakeClangd({ keptModule: { name: 'm' } });
  const server = start({ marnel, args: [...UNCONFINED, '--clangd', program] });
  server.connection.onRequest('client/registerCapability', () => null);
  await server.connection.sendRequest('initialize', initializeParams(server.cwd));
  await server.connection.sendNotification('initialized', {});
  const uri = await openFile(server, 'k.cpp', 'int main() {}\n');
  const hover = await until(async () => {
    const answer = await server.connection.sendRequest('textDocument/hover',
      { textDocument: { uri }, position: { line: 0, character: 4 } });
    return answer?.contents?.value === 'fake hover' ? answer : null;
  }, 40000);
  assert.ok(hover, 'clangd answers once the damaged module file is gone');
  const damaged = fs.readFileSync(path.join(path.dirname(program), 'kept-module-damaged'), 'utf8');
  assert.equal(fs.readFileSync(damaged, 'utf8'), 'GOOD', 'the module file was built again');
  assert.equal((await shutDown(server)).code, 0);
  const log = server.logs().join('');
  assert.match(log, /took 1 kept module file as it was \(m\.pcm\); it is set aside and built again/);
  // One crash, not one per start.
  assert.equal(log.split('\n').filter((l) => /clangd exited unexpectedly \(/.test(l)).length, 1, log);
  // The crash is counted against the module file, not the source open then.
  assert.doesNotMatch(log, /k\.cpp[^\n]*(sets it aside|not given back)/);
});

test('a clangd that ends on a full volume is not restarted, and the status names the volume', async () => {
  const program = fakeClangd({
    stderr: ['E[12:00:00.000] Failed to write module file /cache/m.pcm: No space left on device'],
    exitCode: 1,
  });
  const server = start({ marnel, args: [...UNCONFINED, '--clangd', program] });
  server.connection.onRequest(() => null);
  await server.connection.sendRequest('initialize', {
    ...initializeParams(server.cwd),
    capabilities: { ...initializeParams(server.cwd).capabilities, experimental: { cxxModules: { status: true } } },
  });
  await server.connection.sendNotification('initialized', {});
  // The first end moves the module files to a private folder; this clangd
  // ends there too, and is then left stopped.
  const given = (i) => i.code === 'engine-volume-full' && i.message.startsWith('clangd ended');
  const status = await server.waitFor((m) => m.method === 'cxxModules/status' &&
    (m.params.issues ?? []).some(given), 60000);
  const issue = status.params.issues.find(given);
  const folder = path.join(fs.realpathSync(server.cacheDir), 'workspaces');
  assert.ok(issue.message.startsWith(`clangd ended: the volume of ${folder}`), issue.message);
  assert.match(issue.message, /is full \(\d+ MiB free\); it is started again once there is room/);
  // No start after the end: it was not taken for a crash to recover from.
  // (A restart the plan asks for may come before it, as the model loads.)
  const report = await server.connection.sendRequest('cxxModules/report', { redact: false });
  const events = report.roots[0].events.map((e) => e.kind ?? e.event ?? e.type);
  const full = events.lastIndexOf('engine-volume-full');
  assert.ok(full >= 0, JSON.stringify(events));
  assert.equal(events.slice(full).filter((k) => k === 'engine-restart' || k === 'engine-start').length, 0,
    JSON.stringify(events));
  // Requests are answered without clangd meanwhile.
  const uri = await openFile(server, 'a.cpp', 'int main() { return 0; }\n');
  await server.connection.sendRequest('textDocument/hover', { textDocument: { uri }, position: { line: 0, character: 4 } });
  assert.equal((await shutDown(server)).code, 0);
});

test('while the cache volume is full, clangd keeps its module files in a private temporary folder', async () => {
  const program = fakeClangd({ fullVolume: true });
  const temporary = tempDir('marnel-tmp-');
  const server = start({ marnel, args: [...UNCONFINED, '--clangd', program], env: { TMPDIR: temporary } });
  server.connection.onRequest(() => null);
  await server.connection.sendRequest('initialize', {
    ...initializeParams(server.cwd),
    capabilities: { ...initializeParams(server.cwd).capabilities, experimental: { cxxModules: { status: true } } },
  });
  await server.connection.sendNotification('initialized', {});
  const status = await server.waitFor((m) => m.method === 'cxxModules/status' &&
    (m.params.issues ?? []).some((i) => i.code === 'engine-volume-full'), 60000);
  const issue = status.params.issues.find((i) => i.code === 'engine-volume-full');
  const folder = path.join(fs.realpathSync(server.cacheDir), 'workspaces');
  const aside = issue.message.match(/clangd keeps its module files in (\S+) until there is room$/)?.[1];
  assert.ok(issue.message.startsWith(`the volume of ${folder}`), issue.message);
  assert.match(issue.message, / is full \(\d+ MiB free\); /);
  assert.ok(aside && path.dirname(aside) === temporary, issue.message);
  // The folder is the user's alone and leads clangd to the engine database.
  assert.equal(fs.statSync(aside).mode & 0o777, 0o700);
  assert.ok(fs.lstatSync(path.join(aside, 'compile_commands.json')).isSymbolicLink());
  // clangd runs there and answers; the requests are its own again.
  const ready = await until(async () => engineDetails(await server.connection.sendRequest('cxxModules/report', { redact: false }), 'clangd')
    .some((d) => d.state === 'ready'), 30000);
  assert.ok(ready, 'clangd runs with its module files aside');
  const starts = fs.readFileSync(path.join(path.dirname(program), 'starts.txt'), 'utf8').trim().split('\n');
  // The starts before the first end on the full volume (the first, and one
  // a plan may ask for before that end) use the cache folder; every start
  // after it is aside.
  const first = starts.indexOf(aside);
  assert.ok(first >= 1, starts.join('\n'));
  assert.deepEqual(starts.slice(first), starts.slice(first).map(() => aside), starts.join('\n'));
  assert.ok(first <= 2 && starts.slice(0, first).every((s) => s === starts[0]),
    `${starts.join('\n')}\n${server.logs().join('')}`);
  const uri = await openFile(server, 'a.cpp', 'int main() { return 0; }\n');
  await server.connection.sendRequest('textDocument/hover', { textDocument: { uri }, position: { line: 0, character: 4 } });
  assert.equal((await shutDown(server)).code, 0);
  // Nothing is left behind in the temporary folder.
  assert.equal(fs.existsSync(aside), false);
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
// of it; `damage` appends a byte after the manifest is written. The stand-in
// says on its error output that it serves, which reaches the log.
const SERVING = 'the stand-in of the payload serves';
// `damage` 'outside' names the engine by an absolute path instead.
function payload(damage) {
  const dir = tempDir('marnel-payload-');
  const program = path.join(dir, 'clangd');
  fs.copyFileSync(path.join(__dirname, 'fake_clangd.js'), program);
  fs.chmodSync(program, 0o755);
  fs.writeFileSync(path.join(dir, 'fake-clangd.json'), JSON.stringify({ stderr: [SERVING] }));
  const bytes = fs.readFileSync(program);
  const sha256 = require('node:crypto').createHash('sha256').update(bytes).digest('hex');
  const named = damage === 'outside' ? program : 'clangd';
  fs.writeFileSync(path.join(dir, 'payload.json'), JSON.stringify({
    'payload-version': 3, clangd: { path: named }, files: { clangd: { size: bytes.length, sha256 } },
  }));
  if (damage === true) fs.appendFileSync(program, '\n');
  const problem = damage === 'outside' ? `payload.json names the engine ${program}, outside the payload`
    : `clangd is ${bytes.length + 1} bytes, expected ${bytes.length}`;
  return { dir, size: bytes.length, problem };
}

// A clangd of the user's, outside the payload: the stand-in with the same
// words on its error output.
function ownClangd() {
  const dir = tempDir('marnel-own-clangd-');
  const program = path.join(dir, 'clangd');
  fs.copyFileSync(path.join(__dirname, 'fake_clangd.js'), program);
  fs.chmodSync(program, 0o755);
  fs.writeFileSync(path.join(dir, 'fake-clangd.json'), JSON.stringify({ stderr: [SERVING] }));
  return program;
}

// A damaged payload refuses its own engine, and no clangd on the search
// path stands in for it; a clangd the user names instead reads none of its
// files, so it runs while the damage is still reported. The status and the
// report name the problem.
test('a damaged payload is told as payload-corrupt; a sound one, or the user\'s own clangd, runs', async () => {
  const searched = path.dirname(ownClangd());
  for (const [damage, own] of [[false, false], [true, false], ['outside', false], [true, true]]) {
    const { dir, size, problem } = payload(damage);
    const args = [...UNCONFINED, '--payload', dir, ...(own ? ['--clangd', ownClangd()] : [])];
    const server = start({ marnel, args, env: { PATH: `${searched}:${process.env.PATH}` } });
    server.connection.onRequest('client/registerCapability', () => null);
    await server.connection.sendRequest('initialize', {
      ...initializeParams(server.cwd),
      capabilities: { ...initializeParams(server.cwd).capabilities, experimental: { cxxModules: { status: true } } },
    });
    await server.connection.sendNotification('initialized', {});
    const settled = await until(async () => {
      const details = engineDetails(await report(server), 'clangd')[0];
      return details && ['ready', 'unavailable'].includes(details.state) ? details : null;
    }, 20000);
    assert.ok(settled, 'the engine settled');
    const codes = settled.issues.map((i) => i.code);
    const refused = Boolean(damage) && !own;
    const now = await report(server);
    assert.equal(now.payload.corrupt, Boolean(damage));
    assert.deepEqual(now.payload.problems.map((p) => p.problem), damage ? [problem.replace(/^clangd /, '')] : []);
    const told = `the extension's payload is corrupt or was modified (${problem})`;
    const status = (await server.waitFor((m) => m.method === 'cxxModules/status' &&
      JSON.stringify(m.params).includes(damage ? told : '"state"'), 20000)).params;
    if (refused) {
      assert.equal(settled.state, 'unavailable');
      const issue = settled.issues.find((i) => i.code === 'payload-corrupt');
      assert.ok(issue, `issues: ${codes}`);
      assert.ok(issue.message.startsWith(told), issue.message);
      assert.ok(status.issues.some((i) => i.code === 'payload-corrupt' && i.message.startsWith(told)));
      assert.equal(now.roots[0].state, 'error');
      assert.equal(now.payload.clangdFrom, damage === 'outside' ? 'search path' : 'payload');
    } else {
      assert.equal(settled.state, 'ready');
      assert.ok(!codes.includes('payload-corrupt'));
      assert.equal((status.notices ?? []).some((n) => n.code === 'payload-corrupt' && n.message.startsWith(told)),
        Boolean(damage));
    }
    assert.equal((await shutDown(server)).code, 0);
    const log = server.logs().join('');
    assert.equal(log.includes(`payload integrity: clangd is ${size + 1} bytes, expected ${size}`), damage === true);
    // The payload is checked off the session thread; a damaged one never ran.
    assert.equal(log.includes(SERVING), !refused);
  }
});
