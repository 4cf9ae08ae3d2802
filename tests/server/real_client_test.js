// marnel driven by a real LSP client library (vscode-jsonrpc), each check in
// a fresh process with its own cache folder and an empty workspace folder.
// Usage: node real_client_test.js <marnel> [<session_probe>]
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start, encode, tempDir, fileUri, initializeParams, killAll } = require('./lsp_client');

const marnel = process.argv[2] && path.resolve(process.argv[2]);
if (!marnel) throw new Error('usage: node real_client_test.js <marnel> [<session_probe>]');
// A session whose core engine settles late (tests/server/session_probe.cpp).
const probe = process.argv[3] && path.resolve(process.argv[3]);

test.after(killAll);

const ENGINE_NONE = ['--engine', 'none'];
const COMMANDS = [
  'marnel.review.run', 'marnel.review.clear', 'marnel.reloadBuildDescription',
  'marnel.applyBuildProgram', 'marnel.describeOnline', 'marnel.installKit',
  'marnel.restartEngine', 'marnel.exportBundle', 'marnel.resetCache', 'marnel.sweepCache',
];
const hoverParams = (root) => ({
  textDocument: { uri: fileUri(path.join(root, 'a.cpp')) },
  position: { line: 0, character: 0 },
});

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return { code: error.code, message: error.message };
  }
  assert.fail('the request was answered without an error');
}

async function initialized(server, extra) {
  const result = await server.connection.sendRequest('initialize', initializeParams(server.cwd, extra));
  await server.connection.sendNotification('initialized', {});
  return result;
}

async function shutDown(server) {
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  return server.stop();
}

test('initialize: lifecycle errors before it, then the capabilities', async () => {
  const server = start({ marnel, args: ENGINE_NONE });
  assert.deepEqual(await rejection(server.connection.sendRequest('textDocument/hover', hoverParams(server.cwd))),
    { code: -32002, message: 'the server is not initialized' });
  // A plugin of another series is refused; the session still waits for an
  // initialize it can accept.
  const plugin = { initializationOptions: { plugin: { name: 'vscode-marnel', version: '0.24.3' } } };
  const refused = await rejection(server.connection.sendRequest('initialize', initializeParams(server.cwd, plugin)));
  assert.equal(refused.code, -32803);
  assert.match(refused.message, /series 0\.24/);

  const result = await initialized(server);
  assert.deepEqual(result.serverInfo, { name: 'marnel', version: '0.25.0' });
  const caps = result.capabilities;
  assert.deepEqual(caps.executeCommandProvider.commands, COMMANDS);
  assert.deepEqual(caps.experimental.cxxModules, { databaseSpec: '>=0.2 <1', version: 1 });
  const legend = caps.semanticTokensProvider.legend;
  assert.equal(legend.tokenTypes.length, 28);
  assert.equal(legend.tokenTypes.at(-1), 'module');
  assert.equal(legend.tokenModifiers.length, 22);
  assert.equal(legend.tokenModifiers.at(-1), 'partition');
  assert.deepEqual(caps.completionProvider.triggerCharacters, ['.', ':']);
  assert.equal((await shutDown(server)).code, 0);
});

test('initialize: a space trigger when the editor asks for it', async () => {
  const server = start({ marnel, args: ENGINE_NONE });
  const result = await initialized(server, { initializationOptions: { completion: { triggerOnSpace: true } } });
  assert.deepEqual(result.capabilities.completionProvider.triggerCharacters, ['.', ':', ' ']);
  assert.equal((await shutDown(server)).code, 0);
});

test('a second initialize, an unknown custom request, the watched-file registration', async () => {
  const server = start({ marnel, args: ENGINE_NONE });
  const registrations = [];
  server.connection.onRequest('client/registerCapability', (params) => {
    registrations.push(params);
    return null;
  });
  await initialized(server);
  assert.deepEqual(await rejection(server.connection.sendRequest('initialize', initializeParams(server.cwd))),
    { code: -32600, message: 'initialize was already received' });
  assert.deepEqual(await rejection(server.connection.sendRequest('cxxModules/bogus', {})),
    { code: -32601, message: 'unknown request cxxModules/bogus' });

  const request = await server.waitFor((m) => m.method === 'client/registerCapability');
  assert.equal(request.id, 's:1');
  assert.equal(registrations.length, 1);
  const [registration] = request.params.registrations;
  assert.equal(registration.id, 'marnel-watched-files');
  assert.equal(registration.method, 'workspace/didChangeWatchedFiles');
  assert.equal(registration.registerOptions.watchers.length, 7);
  assert.equal((await shutDown(server)).code, 0);
});

test('shutdown twice, requests after it, and the exit codes', async () => {
  const server = start({ marnel, args: ENGINE_NONE });
  await initialized(server);
  assert.equal(await server.connection.sendRequest('shutdown'), null);
  assert.equal(await server.connection.sendRequest('shutdown'), null);
  assert.deepEqual(await rejection(server.connection.sendRequest('textDocument/hover', hoverParams(server.cwd))),
    { code: -32600, message: 'the server is shutting down' });
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop()).code, 0);

  const closed = start({ marnel, args: ENGINE_NONE });
  await initialized(closed);
  closed.close();
  assert.equal((await closed.stop()).code, 1);
});

test('a malformed frame is dropped and logged; ten log files are kept', async () => {
  const cacheDir = tempDir('marnel-cache-');
  const server = start({ marnel, args: ENGINE_NONE, cacheDir });
  // No watched-file registration: the client library's answer to it could
  // interleave with the raw bytes below.
  await initialized(server, { capabilities: {} });
  await server.raw('Content-Type: application/json\r\n\r\n');
  const answer = await server.connection.sendRequest('cxxModules/cache', {});
  assert.ok(Array.isArray(answer.roots));
  assert.equal((await shutDown(server)).code, 0);
  const log = server.logs().join('');
  assert.match(log, /dropped a malformed frame from the client: missing or invalid Content-Length/);

  // Generations touched within a day may be another running server's: they
  // stay. Each start finds the earlier ones two days old.
  const logsDir = path.join(cacheDir, 'logs');
  const serverLogs = () => fs.readdirSync(logsDir).filter((n) => /^server-.*\.log$/.test(n));
  const age = () => {
    const old = new Date(Date.now() - 2 * 86400 * 1000);
    for (const name of serverLogs()) fs.utimesSync(path.join(logsDir, name), old, old);
  };
  for (let i = 0; i < 10; i++) {
    age();
    const again = start({ marnel, args: ENGINE_NONE, cacheDir });
    again.close();
    await again.stop();
  }
  assert.equal(serverLogs().length, 10);
});

// What JSON.stringify (and so the client library) writes for a string that
// holds half a surrogate pair is an escape strict JSON parsers refuse; the
// edit must still be applied, or the next one lands on the wrong text.
test('an edit holding half a surrogate pair is applied like any other', async () => {
  const server = start({ marnel, args: ENGINE_NONE });
  await initialized(server);
  const uri = fileUri(path.join(server.cwd, 'm.cppm'));
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri, languageId: 'cpp', version: 1, text: '\nexport module alpha;\n' } });
  const change = (version, start, end, text) => server.connection.sendNotification('textDocument/didChange',
    { textDocument: { uri, version }, contentChanges: [{ range: { start, end }, text }] });
  // Ten UTF-16 units: the lone halves count one each, as their stand-ins do.
  await change(2, { line: 1, character: 0 }, { line: 1, character: 0 }, '/* \udc00 \ud800 */ ');
  await change(3, { line: 1, character: 10 + 14 }, { line: 1, character: 10 + 19 }, 'beta');
  const [symbol] = await server.connection.sendRequest('textDocument/documentSymbol', { textDocument: { uri } });
  assert.equal(symbol.name, 'beta');
  assert.deepEqual(symbol.range.start, { line: 1, character: 10 + 14 });
  assert.equal((await shutDown(server)).code, 0);
  assert.doesNotMatch(server.logs().join(''), /dropped a malformed frame/);
});

// Every message that is no valid request, notification or response gets
// the answer JSON-RPC 2.0 owes: with its id when it carries one a request
// may carry (an integer or a string), else with id null, and a body that is
// not JSON is a parse error. None is acted on, none ends the session, and
// the two kinds that are never answered stay unanswered.
test('malformed messages get the answers JSON-RPC owes and end nothing', async () => {
  const server = start({ marnel, args: ENGINE_NONE, rawOnly: true });
  const hover = hoverParams(server.cwd);
  const bytes = (...parts) => Buffer.concat(parts.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p, 'utf8'))));
  const frameOf = (body) => {
    const text = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    return bytes(`Content-Length: ${text.length}\r\n\r\n`, text);
  };
  const deep = '['.repeat(1000) + ']'.repeat(1000);
  // A frame under a header of its own, sent as it is.
  const lost = JSON.stringify({ jsonrpc: '2.0', id: 'lost', method: 'textDocument/hover', params: hover });
  const length = Buffer.byteLength(lost);
  const headed = (header) => ({ raw: bytes(header, lost) });
  const describe = (m) => (Buffer.isBuffer(m) ? m.toString('latin1') : typeof m === 'string' ? m
    : m.raw ? m.raw.toString('latin1') : JSON.stringify(m));
  // What is sent, and the answers owed for it: [id, code] in order.
  const before = [
    [{ jsonrpc: '2.0', id: 'early', method: 'textDocument/hover', params: hover }, [['early', -32002]]],
    ['not JSON', [[null, -32700]]],
    ['', [[null, -32700]]],
    ['{"jsonrpc":"2.0","id":"cut","method":"shutdown"', [[null, -32700]]],
    [bytes('{"jsonrpc":"2.0","id":"utf8","method":"initialize","params":{"x":"', Buffer.from([0xc3, 0x28, 0xff]), '"}}'),
      [[null, -32700]]],
    // Ids no request may carry: the exits and the initialize are not taken.
    [{ jsonrpc: '2.0', id: { n: 1 }, method: 'exit' }, [[null, -32600]]],
    [{ jsonrpc: '2.0', id: [1], method: 'exit' }, [[null, -32600]]],
    [{ jsonrpc: '2.0', id: null, method: 'exit' }, [[null, -32600]]],
    [{ jsonrpc: '2.0', id: 1.5, method: 'exit' }, [[null, -32600]]],
    [{ jsonrpc: '2.0', id: false, method: 'exit' }, [[null, -32600]]],
    [{ jsonrpc: '2.0', id: { n: 2 }, method: 'initialize', params: initializeParams(server.cwd) }, [[null, -32600]]],
    [{ jsonrpc: '2.0', method: 5, params: 'bar' }, [[null, -32600]]],
    [{ jsonrpc: '2.0' }, [[null, -32600]]],
    [42, [[null, -32600]]],
    [[], [[null, -32600]]],
    [[1, { jsonrpc: '2.0', id: 'b0', method: 'shutdown' }], [[null, -32600], ['b0', -32600]]],
    // Notifications and responses are never answered, whatever they hold.
    [{ jsonrpc: '2.0', method: '$/unknown', params: 'str' }, []],
    [{ jsonrpc: '2.0', id: 7, result: null }, []],
    [{ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'x' } }, []],
    // A header without one usable length is a parse error, and costs its
    // own frame alone; a header ended by a bare blank line is read.
    [headed('Content-Length: abc\r\n\r\n'), [[null, -32700]]],
    [headed(`Content-Length: ${length}\r\nContent-Length: ${length + 5}\r\n\r\n`), [[null, -32700]]],
    [headed(`Content-Length: ${length + 5}\r\nContent-Length: ${length}\r\n\r\n`), [[null, -32700]]],
    [headed(`Content-Length: ${length}\n\n`), [['lost', -32002]]],
  ];
  const after = [
    [{ jsonrpc: '2.0', id: 'p1', method: 'textDocument/hover', params: 'str' }, [['p1', -32602]]],
    [{ jsonrpc: '2.0', id: 'p2', method: 'textDocument/hover', params: 5 }, [['p2', -32602]]],
    [{ jsonrpc: '1.0', id: 'v1', method: 'textDocument/hover', params: hover }, [['v1', -32600]]],
    [{ id: 'v2', method: 'textDocument/hover', params: hover }, [['v2', -32600]]],
    [{ jsonrpc: '2.0', id: 'm1', method: 5 }, [['m1', -32600]]],
    [[{ jsonrpc: '2.0', id: 'b1', method: 'shutdown' }, { jsonrpc: '2.0', method: 'exit' }], [['b1', -32600]]],
    [`{"jsonrpc":"2.0","id":"d1","method":"textDocument/hover","params":{"a":${deep}}}`, [['d1', -32600]]],
    [{ jsonrpc: '2.0', id: null, method: 'shutdown' }, [[null, -32600]]],
    [{ jsonrpc: '2.0', id: 1.5, method: 5 }, [[null, -32600]]],
    // A method the server does not know, with no engine that could.
    [{ jsonrpc: '2.0', id: 'u1', method: 'marnel/unknown', params: {} }, [['u1', -32601]]],
    ['{"jsonrpc":"2.0","id":"cut","method":"shutdown"', [[null, -32700]]],
    // Notifications of another protocol are not answered and not acted on:
    // neither exit ends the session.
    [{ method: 'exit' }, []],
    [{ jsonrpc: '1.0', method: 'exit' }, []],
  ];
  // Each case is followed by a request that is always answered, so the
  // answers between two of them are the case's.
  let marks = 0;
  const answersTo = async (message, markMethod) => {
    const seen = server.messages.length;
    const mark = `mark-${++marks}`;
    const sent = message?.raw ?? frameOf(message);
    await server.raw(bytes(sent, frameOf({ jsonrpc: '2.0', id: mark, method: markMethod, params: hover })));
    await server.waitFor((m) => m.id === mark);
    const got = server.messages.slice(seen).filter((m) => !('method' in m) && m.id !== mark);
    for (const answer of got) assert.equal(typeof answer.error?.message, 'string', JSON.stringify(answer));
    return got.map((m) => [m.id, m.error?.code]);
  };
  for (const [message, owed] of before) {
    assert.deepEqual(await answersTo(message, 'textDocument/hover'), owed, describe(message).slice(0, 80));
  }
  await server.raw(frameOf({ jsonrpc: '2.0', id: 'init', method: 'initialize',
    params: initializeParams(server.cwd, { capabilities: {} }) }));
  assert.ok((await server.waitFor((m) => m.id === 'init')).result.capabilities);
  for (const [message, owed] of after) {
    assert.deepEqual(await answersTo(message, 'textDocument/hover'), owed, describe(message).slice(0, 80));
  }
  // Nothing above was taken for a shutdown: this one is the first.
  await server.raw(frameOf({ jsonrpc: '2.0', id: 'down', method: 'shutdown' }));
  assert.equal((await server.waitFor((m) => m.id === 'down')).result, null);
  await server.raw(frameOf({ jsonrpc: '2.0', method: 'exit' }));
  assert.equal((await server.stop()).code, 0);
});

test('workspace commands and a restart-only configuration change', async () => {
  const server = start({ marnel, args: ENGINE_NONE });
  await initialized(server);
  const execute = (command, args) =>
    server.connection.sendRequest('workspace/executeCommand', { command, arguments: args });
  assert.deepEqual(await execute('marnel.restartEngine'), { restarted: 0 });
  assert.deepEqual(await rejection(execute('marnel.resetCache', [{ root: 'nowhere' }])),
    { code: -32602, message: 'nowhere is not a workspace folder of this server' });
  // What it frees depends on whether the loaded model was written by then.
  const reset = await execute('marnel.resetCache', [{ root: fileUri(server.cwd) }]);
  assert.deepEqual({ ...reset, freedBytes: 0 }, { ok: true, freedBytes: 0, roots: 1 });
  assert.ok(Number.isInteger(reset.freedBytes) && reset.freedBytes >= 0, JSON.stringify(reset));
  assert.deepEqual(await rejection(execute('marnel.sweepCache', [{ root: 'nowhere' }])),
    { code: -32602, message: 'no root serves the cache a sweep was asked for' });
  // The cache task the start began may still run on a busy machine: the
  // sweep then says so and does nothing, and is asked again once it ends.
  let swept;
  for (;;) {
    swept = await execute('marnel.sweepCache', [{ dryRun: true }]);
    assert.equal(swept.roots, 1);
    assert.equal(swept.dryRun, true);
    if (!swept.alreadyRunning) break;
    assert.equal(swept.freedBytes, 0);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.equal(swept.alreadyRunning, false);

  await server.connection.sendNotification('workspace/didChangeConfiguration',
    { settings: { marnel: { 'engine.workers': '4' } } });
  // Answered after the notification, so the notification has been handled.
  await server.connection.sendRequest('cxxModules/cache', {});
  assert.equal((await shutDown(server)).code, 0);
  assert.match(server.logs().join(''), /setting engine\.workers changed; restart marnel for it to take effect/);
});

test('an editor can make the session untrusted, never trusted again', async () => {
  const server = start({ marnel, args: ENGINE_NONE });
  await initialized(server, { initializationOptions: { untrusted: true } });
  await server.connection.sendNotification('workspace/didChangeConfiguration',
    { settings: { marnel: { untrusted: false } } });
  const report = await server.connection.sendRequest('cxxModules/report', { redact: false });
  assert.equal(report.settings.untrusted.value, true);
  assert.equal(report.server.name, 'marnel');
  assert.equal(typeof report.server.eventLoop.stalls, 'number');
  // Redaction hides the machine and its user; a root outside the home
  // folder is no part of either and stays.
  const redacted = await server.connection.sendRequest('cxxModules/report', null);
  assert.equal(redacted.roots[0].root, report.roots[0].root);
  assert.equal(redacted.server.name, 'marnel');
  assert.equal((await shutDown(server)).code, 0);
});

test('an exported bundle goes only to a new file the editor names', async () => {
  const server = start({ marnel, args: ENGINE_NONE });
  await initialized(server);
  const out = tempDir('marnel-bundle-out-');
  const execute = (args) => server.connection.sendRequest('workspace/executeCommand',
    { command: 'marnel.exportBundle', arguments: [args] });
  const fresh = path.join(out, 'fresh.zip');
  const written = await execute({ output: fresh, client: { name: 'tests', log: 'client log' } });
  assert.equal(written.path, fresh);
  assert.equal(fs.statSync(fresh).size, written.bytes);
  assert.equal(fs.readFileSync(fresh).subarray(0, 2).toString(), 'PK');

  const taken = path.join(out, 'taken.zip');
  fs.writeFileSync(taken, 'mine');
  const refused = await rejection(execute({ output: taken }));
  assert.equal(refused.code, -32803);
  assert.match(refused.message, /exists already; a bundle is written only as a new file/);
  assert.equal(fs.readFileSync(taken, 'utf8'), 'mine');

  // Both requests go in one write, so the session reads the second before
  // the first bundle can be written.
  const request = (id, output) => encode({ jsonrpc: '2.0', id, method: 'workspace/executeCommand',
    params: { command: 'marnel.exportBundle', arguments: [{ output }] } });
  await server.raw(Buffer.concat([request('b1', path.join(out, 'one.zip')), request('b2', path.join(out, 'two.zip'))]));
  const first = await server.waitFor((m) => m.id === 'b1' && !m.method);
  const second = await server.waitFor((m) => m.id === 'b2' && !m.method);
  assert.ok(first.result, JSON.stringify(first));
  assert.equal(second.error?.code, -32803);
  assert.equal(second.error?.message, 'a diagnostic bundle is being written already');
  assert.equal((await shutDown(server)).code, 0);
});

test('workspace folders come and go', async () => {
  const server = start({ marnel, args: ENGINE_NONE });
  await initialized(server);
  const sub = path.join(server.cwd, 'lib');
  fs.mkdirSync(sub);
  // The cache view names each workspace by its folder's name.
  const roots = async () =>
    (await server.connection.sendRequest('cxxModules/cache', {})).roots.map((r) => r.project.name);
  const change = (event) => server.connection.sendNotification('workspace/didChangeWorkspaceFolders', { event });
  await change({ added: [{ uri: fileUri(sub), name: 'lib' }, { uri: fileUri(server.cwd) }] });
  assert.deepEqual(await roots(), [path.basename(fs.realpathSync(server.cwd)), path.basename(fs.realpathSync(sub))]);
  await change({ removed: [{ uri: fileUri(server.cwd) + '/' }] });
  assert.deepEqual(await roots(), [path.basename(fs.realpathSync(sub))]);
  await change({ removed: [{ uri: fileUri(sub) }] });
  assert.deepEqual(await roots(), []);
  // With no workspace left, requests are still answered.
  assert.equal(await server.connection.sendRequest('textDocument/hover', hoverParams(server.cwd)), null);
  assert.equal((await shutDown(server)).code, 0);
});

test('initialize is answered by its bound; a late engine adds registrations', { skip: !probe }, async () => {
  const server = start({ marnel: probe, args: ['8000'] });
  const started = Date.now();
  server.connection.onRequest('client/registerCapability', () => null);
  const result = await initialized(server, {
    capabilities: { textDocument: { references: { dynamicRegistration: true }, rename: { dynamicRegistration: false } } },
  });
  const waited = Date.now() - started;
  assert.ok(waited >= 4500 && waited < 7800, `answered after ${waited} ms`);
  assert.equal(result.capabilities.referencesProvider, undefined);
  assert.deepEqual(result.capabilities.executeCommandProvider.commands, COMMANDS);
  const request = await server.waitFor((m) => m.method === 'client/registerCapability', 5000);
  // Rename is left out: this editor cannot register it later.
  assert.deepEqual(request.params.registrations.map((r) => r.method), ['textDocument/references']);
  assert.equal((await shutDown(server)).code, 0);
});

test("the session ends when the editor's process is gone", async () => {
  const { spawn } = require('node:child_process');
  const editor = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 1500)']);
  const server = start({ marnel, args: ENGINE_NONE });
  await server.connection.sendRequest('initialize', { ...initializeParams(server.cwd), processId: editor.pid });
  const exit = await server.stop(15000);
  assert.equal(exit.code, 1);
  assert.match(server.logs().join(''), new RegExp(`the client's process ${editor.pid} is gone`));
});

test('slow turns are counted, warned about once a second, and reported', { skip: !probe }, async () => {
  const server = start({ marnel: probe, args: ['0', 'slow'] });
  await initialized(server);
  const file = path.join(server.cwd, 'a.cpp');
  fs.writeFileSync(file, 'int main() {}\n');
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri: fileUri(file), languageId: 'cpp', version: 1, text: 'int main() {}\n' } });
  const hover = () => server.connection.sendRequest('textDocument/hover',
    { textDocument: { uri: fileUri(file) }, position: { line: 0, character: 4 } });
  const hoversAt = Date.now();
  await Promise.all([hover(), hover()]);
  const report = await server.connection.sendRequest('cxxModules/report', { redact: false });
  const loop = report.server.eventLoop;
  assert.ok(loop.stalls >= 2, `stalls ${loop.stalls}`);
  assert.ok(loop.maxEventMs >= 300);
  assert.equal((await shutDown(server)).code, 0);
  // The slowest turn is a hover, unless on a loaded machine another turn
  // was slower still: one warned about (initialize, say), or one the
  // once-a-second limit held back (a loaded model just after the hovers),
  // which then took longer than the hover warned about.
  const turns = [...server.stderr().matchAll(/the event loop took (\d+) ms for (\S+) and/g)]
    .map((m) => ({ ms: Number(m[1]), what: m[2] }));
  const before = turns.map((t) => t.what).filter((what) => what !== 'textDocument/hover');
  if (loop.slowest !== 'textDocument/hover' && !before.includes(loop.slowest)) {
    const hoverMs = Math.max(...turns.filter((t) => t.what === 'textDocument/hover').map((t) => t.ms));
    assert.ok(loop.maxEventMs > hoverMs, `slowest ${loop.slowest} ${loop.maxEventMs} ms, hover ${hoverMs} ms`);
  }
  // The probe opens no log file: its log goes to standard error. At most
  // one warning a second, whatever turn it is for.
  const warned = [...server.stderr().matchAll(/^marnel (\S+) \[warning\] the event loop took \d+ ms for (\S+) and/gm)]
    .map((m) => ({ at: Date.parse(m[1]), what: m[2] }));
  assert.ok(warned.length >= 1, server.stderr());
  // The clocks of the limit and of the log line are read apart: a few ms.
  for (let i = 1; i < warned.length; ++i)
    assert.ok(warned[i].at - warned[i - 1].at >= 990, JSON.stringify(warned));
  // The two slow hovers follow each other within a second: one warning,
  // unless one for a slow turn just before them still holds it back.
  const hovers = warned.filter((w) => w.what === 'textDocument/hover');
  const holding = warned.some((w) => w.what !== 'textDocument/hover' && w.at > hoversAt - 1000);
  if (!holding) assert.equal(hovers.length, 1, JSON.stringify(warned));
  assert.ok(hovers.length <= 1, JSON.stringify(warned));
});

// The probe's core engine serves hover only: completion and definition are
// the server's own. Its clock moves ten minutes on at SIGUSR1.
test('the health line gives each timed method its latencies and the core engine its share', { skip: !probe },
  async () => {
    const { until } = require('./lsp_client');
    const server = start({ marnel: probe, args: ['0'] });
    await initialized(server);
    const root = fs.realpathSync(server.cwd);
    const file = path.join(root, 'a.cpp');
    fs.writeFileSync(file, 'int main() {}\n');
    await server.connection.sendNotification('textDocument/didOpen',
      { textDocument: { uri: fileUri(file), languageId: 'cpp', version: 1, text: 'int main() {}\n' } });
    const at = { textDocument: { uri: fileUri(file) }, position: { line: 0, character: 4 } };
    const count = (pattern) => server.stderr().split('\n').filter((line) => pattern.test(line)).length;
    const healthLines = () => server.stderr().split('\n').filter((line) => line.includes('[info] health ('))
      .map((line) => line.slice(line.indexOf('health (')));
    // The first line is due ten minutes after the startup line.
    assert.ok(await until(() => count(/\[info\] startup \(/) === 1, 20000), server.stderr());
    const tenMinutesOn = async () => {
      const moved = count(/^clock moved$/);
      server.child.kill('SIGUSR1');
      assert.ok(await until(() => count(/^clock moved$/) > moved, 10000), 'the clock moved');
      // Any message wakes the session, which then runs the timers due.
      await server.connection.sendNotification('$/cancelRequest', { id: 'none' });
    };

    await server.connection.sendRequest('textDocument/completion', at);
    await server.connection.sendRequest('textDocument/hover', at);
    await server.connection.sendRequest('textDocument/definition', at);
    await tenMinutesOn();
    assert.ok(await until(() => healthLines().length === 1, 10000), server.stderr());
    const timed = (method, n, share) => `${method} ${n} p50 \\d+ ms p95 \\d+ ms, ${share}% by the core engine`;
    const engine = ' · engine ready \\(0 restarts, 0 modules built\\)';
    const escaped = root.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    assert.match(healthLines()[0], new RegExp(`^health \\(${escaped}\\): ${timed('completion', 1, 0)} · ` +
      `${timed('hover', 1, 100)} · ${timed('definition', 1, 0)}${engine}$`));

    // Ten idle minutes say nothing; the hover after them shows the check ran.
    await tenMinutesOn();
    await server.connection.sendRequest('textDocument/hover', at);
    await tenMinutesOn();
    assert.ok(await until(() => healthLines().length >= 2, 10000), server.stderr());
    assert.equal(healthLines().length, 2, healthLines().join('\n'));
    assert.match(healthLines()[1], new RegExp(`: ${timed('completion', 1, 0)} · ${timed('hover', 2, 100)} · ` +
      `${timed('definition', 1, 0)}${engine}$`));
    assert.equal((await shutDown(server)).code, 0);
  });

test('a module is not called missing while the project loads', async () => {
  const root = tempDir('marnel-loading-');
  fs.writeFileSync(path.join(root, 'CMakeLists.txt'), 'cmake_minimum_required(VERSION 3.25)\nproject(p CXX)\n');
  fs.writeFileSync(path.join(root, 'm5.cppm'), 'export module m5;\nexport int five() { return 5; }\n');
  const main = 'import m5;\nint main() { return five(); }\n';
  fs.writeFileSync(path.join(root, 'main.cpp'), main);
  // A cmake that describes nothing until the test lets it go: the project
  // stays loading for as long as the test needs.
  const tools = tempDir('marnel-tools-');
  const release = path.join(tools, 'release');
  fs.writeFileSync(path.join(tools, 'cmake'),
    '#!/bin/sh\n[ "$1" = --version ] && { echo "cmake version 3.28.0"; exit 0; }\n' +
    `while [ ! -e '${release}' ]; do sleep 0.1; done\nexit 1\n`);
  fs.chmodSync(path.join(tools, 'cmake'), 0o755);
  const server = start({ marnel, args: ENGINE_NONE, cwd: root,
                         env: { PATH: `${tools}:${process.env.PATH}`, SHELL: '/bin/sh' } });
  try {
    await initialized(server);
    const uri = fileUri(path.join(root, 'main.cpp'));
    await server.connection.sendNotification('textDocument/didOpen',
      { textDocument: { uri, languageId: 'cpp', version: 1, text: main } });
    const at = { textDocument: { uri }, position: { line: 0, character: 8 } };
    const hover = await server.connection.sendRequest('textDocument/hover', at);
    const text = hover?.contents?.value ?? '';
    assert.doesNotMatch(text, /No unit provides this module/);
    assert.ok(text === '' || /still loading|m5\.cppm/.test(text), text);
    const definition = await server.connection.sendRequest('textDocument/definition', at);
    assert.ok(definition === null || (Array.isArray(definition) && definition.length > 0), JSON.stringify(definition));
  } finally {
    fs.writeFileSync(release, '');
  }
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop()).code, 0);
});

// A login shell that waits for the test before it runs the server's command,
// with one variable of its own; named sh so that it is taken as a POSIX shell.
function gatedShell() {
  const dir = tempDir('marnel-shell-');
  const shell = path.join(dir, 'sh');
  const gate = path.join(dir, 'open');
  fs.writeFileSync(shell, [
    '#!/bin/sh',
    `while [ ! -e '${gate}' ]; do sleep 0.05; done`,
    'TOOLENV_PROBE=from-the-login-shell; export TOOLENV_PROBE',
    // -l -i -c <command>
    'exec /bin/sh -c "$4"',
    '',
  ].join('\n'));
  fs.chmodSync(shell, 0o755);
  return { shell, open: () => fs.writeFileSync(gate, '') };
}

test('the tool environment is read from the login shell without holding up initialize', async () => {
  const { shell, open } = gatedShell();
  const server = start({ marnel, args: ENGINE_NONE, env: { SHELL: shell } });
  // Answered while the shell still waits.
  await initialized(server);
  const environment = async () => (await server.connection.sendRequest('cxxModules/report', { redact: false }))
    .roots[0].toolEnvironment;
  assert.deepEqual(await environment(), {
    source: 'editor', resolved: false, durationMs: 0, differing: [], mode: 'auto',
    reason: 'the login shell is still being read',
  });
  open();
  const { until } = require('./lsp_client');
  const read = await until(async () => {
    const now = await environment();
    return now.resolved ? now : null;
  }, 20000);
  assert.ok(read, 'the login shell was read');
  assert.equal(read.source, 'login-shell');
  assert.ok(read.differing.includes('TOOLENV_PROBE'), `differing: ${read.differing}`);
  assert.equal((await shutDown(server)).code, 0);
});

test('the kit setting names the semantic kit of the payload', async () => {
  const kit = tempDir('marnel-kit-');
  fs.writeFileSync(path.join(kit, 'kit.json'), JSON.stringify({
    'kit-version': 1, name: 'marnel-kit',
    stdlib: { name: 'libc++', version: '19.1.7', 'module-metadata': 'lib/m.json' },
    'system-include-directories': ['include/c++/v1'],
  }));
  const server = start({ marnel, args: [...ENGINE_NONE, '--kit', kit] });
  await initialized(server);
  const payload = (await server.connection.sendRequest('cxxModules/report', { redact: false })).payload;
  assert.equal(payload.kit, fs.realpathSync(kit));
  assert.deepEqual(payload.kits, [fs.realpathSync(kit)]);
  assert.ok(Array.isArray(payload.platforms));
  assert.equal(payload.platform, 'linux-x64');
  assert.equal((await shutDown(server)).code, 0);
});
