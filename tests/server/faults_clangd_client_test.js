// Faults between the editor, marnel and the real clangd-22, through a real
// LSP client library: a change clangd cannot apply (it drops the document,
// marnel opens it there again with its own text), and a module unit deleted
// behind clangd's back (no answer keeps naming it).
// Usage: node faults_clangd_client_test.js <marnel> <clangd>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll, listTree } = require('./lsp_client');

const marnel = process.argv[2] && path.resolve(process.argv[2]);
const clangd = process.argv[3] && path.resolve(process.argv[3]);
if (!marnel || !clangd) throw new Error('usage: node faults_clangd_client_test.js <marnel> <clangd>');

test.after(killAll);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function project(files) {
  const root = tempDir('marnel-faults-');
  const entries = [];
  for (const [name, text] of Object.entries(files)) {
    const file = path.join(root, name);
    fs.writeFileSync(file, text);
    entries.push({ directory: root, file, arguments: ['clang++-22', '-std=c++23', '-c', file, '-o', `${file}.o`] });
  }
  fs.writeFileSync(path.join(root, 'compile_commands.json'), JSON.stringify(entries));
  return root;
}

// clangd-22 answering hovers 700 ms late, past the 450 ms after which
// marnel gives a kept answer instead: what a loaded machine does at times.
function slowHoverClangd() {
  const dir = tempDir('marnel-slow-clangd-');
  const program = path.join(dir, 'clangd');
  fs.copyFileSync(path.join(__dirname, 'slow_hover_clangd.js'), program);
  fs.chmodSync(program, 0o755);
  fs.writeFileSync(path.join(dir, 'slow-hover-clangd.json'), JSON.stringify({ clangd, delayMs: 700 }));
  return program;
}

// The slow stand-in is a node program, which reads the system's OpenSSL
// configuration in /etc, never granted to a clangd held to its grants: it
// runs unconfined; clangd-22 itself runs as the default holds it.
async function serve(root, program = clangd) {
  const free = program === clangd ? [] : ['--engine-confine', 'off'];
  const server = start({ marnel, args: ['--engine', 'clangd', '--clangd', program, ...free], cwd: root });
  server.connection.onRequest(() => null);
  await server.connection.sendRequest('initialize', initializeParams(root));
  await server.connection.sendNotification('initialized', {});
  return server;
}

const open = (server, file, version = 1) => server.connection.sendNotification('textDocument/didOpen', {
  textDocument: { uri: fileUri(file), languageId: 'cpp', version, text: fs.readFileSync(file, 'utf8') },
});
const hover = (server, file, line, character) => server.connection.sendRequest('textDocument/hover',
  { textDocument: { uri: fileUri(file) }, position: { line, character } });
const hoverText = (answer) => (answer && answer.contents ? JSON.stringify(answer.contents) : '');

async function shutDown(server) {
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  return server.stop();
}

test('clangd-22: a change past the end of a document: clangd gets the document again and answers for it', async () => {
  const root = project({ 'main.cpp': 'int twice(int v) { return v * 2; }\nint main() { return twice(3); }\n' });
  const file = path.join(root, 'main.cpp');
  const server = await serve(root);
  await open(server, file);
  // Hovers until clangd has built the file.
  let text = '';
  for (const end = Date.now() + 60000; Date.now() < end && !/twice/.test(text);) {
    text = hoverText(await hover(server, file, 1, 21));
    if (!/twice/.test(text)) await sleep(250);
  }
  assert.match(text, /twice/);

  // A range that starts past the last line: clangd cannot apply it to its
  // copy and drops the document; marnel lands it at the end of its own.
  await server.connection.sendNotification('textDocument/didChange', {
    textDocument: { uri: fileUri(file), version: 2 },
    contentChanges: [{ range: { start: { line: 40, character: 0 }, end: { line: 40, character: 0 } },
      text: 'int later() { return twice(4); }\n' }],
  });
  // Every request on the file is answered, none with clangd's refusal of a
  // document it no longer has; the added line is in clangd's copy too.
  for (let i = 0; i < 3; ++i) {
    const answer = await hover(server, file, 1, 21);
    assert.match(hoverText(answer), /twice/);
  }
  const added = await hover(server, file, 2, 5);
  assert.match(hoverText(added), /later/);
  const symbols = await server.connection.sendRequest('textDocument/documentSymbol', { textDocument: { uri: fileUri(file) } });
  assert.deepEqual(symbols.map((s) => s.name).sort(), ['later', 'main', 'twice']);
  const events = (await server.connection.sendRequest('cxxModules/report', { redact: false })).roots[0];
  assert.ok(JSON.stringify(events).includes('document-reopened'), 'the reopening is recorded');
  assert.equal((await shutDown(server)).code, 0);
});

test('clangd-22: a module unit closed, deleted and reported is no longer named by a hover', async () => {
  const root = project({
    'm3.cppm': 'export module m3;\nexport int f3(int v) { return v + 3; }\n',
    'main.cpp': 'import m3;\nint main() { return f3(1); }\n',
  });
  const unit = path.join(root, 'm3.cppm');
  const main = path.join(root, 'main.cpp');
  // Every hover then finds the kept answer first.
  const server = await serve(root, slowHoverClangd());
  await open(server, unit);
  await open(server, main);
  // Hovers until clangd has built the module and answers with its unit;
  // marnel keeps that answer for when clangd is slow.
  let text = '';
  for (const end = Date.now() + 90000; Date.now() < end && !/m3\.cppm/.test(text);) {
    text = hoverText(await hover(server, main, 1, 21));
    if (!/m3\.cppm/.test(text)) await sleep(250);
  }
  assert.match(text, /provided by.*m3\.cppm/);

  // clangd's own diagnostics of main.cpp that arrive after the deletion.
  const before = server.messages.length;
  const clangdSays = (pattern) => (m) => m.method === 'textDocument/publishDiagnostics' &&
    m.params.uri === fileUri(main) && server.messages.indexOf(m) >= before &&
    m.params.diagnostics.some((d) => d.source !== 'marnel' && pattern.test(d.message));
  await server.connection.sendNotification('textDocument/didClose', { textDocument: { uri: fileUri(unit) } });
  fs.rmSync(unit);
  await server.connection.sendNotification('workspace/didChangeWatchedFiles', { changes: [{ uri: fileUri(unit), type: 3 }] });
  // clangd has built main.cpp again without the unit (the forced rebuild,
  // or the restart a unit leaving the engine database brings).
  await server.waitFor(clangdSays(/m3|f3/), 90000);
  // From then on no hover names it: not clangd's, and not a kept one given
  // while clangd is slow or restarts. Hovers go on until the restarted
  // clangd has built main.cpp (f3 no longer declared).
  const restart = { done: false, failed: null };
  server.waitFor(clangdSays(/undeclared identifier 'f3'/), 90000)
    .then(() => { restart.done = true; }, (error) => { restart.failed = error; });
  let hovers = 0;
  do {
    assert.doesNotMatch(hoverText(await hover(server, main, 1, 21)), /m3\.cppm/, `hover ${++hovers} after the rebuild`);
    await sleep(100);
  } while (!restart.done && !restart.failed);
  if (restart.failed) throw restart.failed;
  assert.doesNotMatch(hoverText(await hover(server, main, 1, 21)), /m3\.cppm/);
  assert.equal((await shutDown(server)).code, 0);
});

test('clangd-22: a document past the bound stays with marnel, and the status says so', async () => {
  const root = project({ 'main.cpp': 'int main() { return 0; }\n' });
  const big = path.join(root, 'big.cpp');
  // Just under 9 MiB of declarations: past the 8 MiB clangd is given.
  const line = 'int filler_value_0123456789_abcdefghijklmnopqrstuvwxyz = 0; // ................................\n';
  const text = 'int twice(int v) { return v * 2; }\n' + line.repeat(Math.floor(((9 << 20) - 4096) / line.length));
  fs.writeFileSync(big, text);
  const server = start({ marnel, args: ['--engine', 'clangd', '--clangd', clangd], cwd: root });
  server.connection.onRequest(() => null);
  await server.connection.sendRequest('initialize', {
    ...initializeParams(root),
    capabilities: { ...initializeParams(root).capabilities, experimental: { cxxModules: { status: true } } },
  });
  await server.connection.sendNotification('initialized', {});
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri: fileUri(big), languageId: 'cpp', version: 1, text } });
  const status = await server.waitFor((m) => m.method === 'cxxModules/status' &&
    (m.params.issues ?? []).some((i) => i.code === 'document-too-large'), 60000);
  assert.equal(status.params.issues.find((i) => i.code === 'document-too-large').message,
    "big.cpp is 9 MiB, more than the 8 MiB marnel gives clangd; marnel's own engine answers for it");
  // Requests on it are answered (by marnel's engine), none left waiting.
  await hover(server, big, 0, 5);
  assert.match(server.stderr(), /big\.cpp is 9 MiB, more than the 8 MiB marnel gives clangd/);
  // An edit keeps it with marnel: still answered.
  await server.connection.sendNotification('textDocument/didChange', {
    textDocument: { uri: fileUri(big), version: 2 },
    contentChanges: [{ range: { start: { line: 0, character: 0 }, end: { line: 0, character: 0 } }, text: '// top\n' }],
  });
  await hover(server, big, 1, 5);
  assert.equal((await shutDown(server)).code, 0);
});

// A server killed outright (SIGKILL, an out-of-memory kill) ends its clangd
// with it but cannot remove that clangd's private temporary folder, nor the
// note in its cache context that names it. The next server on the workspace
// removes both once that clangd is gone.
test("clangd-22: a killed server's clangd temporary folder goes with the next server", async () => {
  const root = project({ 'main.cpp': 'int twice(int v) { return v * 2; }\nint main() { return twice(3); }\n' });
  const file = path.join(root, 'main.cpp');
  const cacheDir = tempDir('marnel-faults-cache-');
  const temporary = tempDir('marnel-faults-tmp-');
  const options = { marnel, args: ['--engine', 'clangd', '--clangd', clangd], cwd: root, cacheDir,
    env: { TMPDIR: temporary } };
  const workspaces = path.join(cacheDir, 'workspaces');
  const notes = () => listTree(workspaces).filter((f) => path.basename(f) === 'clangd-temp');
  // A clangd held to its grants makes its folder in its cache context's own
  // temporary folder; one the system cannot hold, in TMPDIR.
  let parent = temporary;
  const folders = () => fs.readdirSync(parent).filter((n) => n.startsWith('marnel-clangd-'));
  const running = (pid) => {
    try { process.kill(pid, 0); return true; } catch (error) { return error.code === 'EPERM'; }
  };
  const until = async (done, ms) => {
    for (const end = Date.now() + ms; Date.now() < end && !done();) await sleep(100);
    return done();
  };

  const first = start(options);
  first.connection.onRequest(() => null);
  await first.connection.sendRequest('initialize', initializeParams(root));
  await first.connection.sendNotification('initialized', {});
  await open(first, file);
  assert.ok(await until(() => notes().length === 1, 60000), 'the note of the running clangd');
  const note = JSON.parse(fs.readFileSync(notes()[0], 'utf8'));
  parent = path.dirname(note.folder);
  if (parent !== temporary) assert.match(parent, new RegExp(`^${cacheDir}/workspaces/[^/]+/contexts/[^/]+/tmp$`));
  assert.ok(note.pid > 0 && note.start > 0, JSON.stringify(note));
  first.child.kill('SIGKILL');
  await first.exited;
  assert.ok(await until(() => !running(note.pid), 30000), 'clangd ends with its server');
  assert.ok(fs.existsSync(note.folder), 'what the killed server left');

  const second = start(options);
  second.connection.onRequest(() => null);
  await second.connection.sendRequest('initialize', initializeParams(root));
  await second.connection.sendNotification('initialized', {});
  await open(second, file);
  assert.ok(await until(() => !fs.existsSync(note.folder), 60000), `${note.folder} stays`);
  // What is left is the new clangd's, named by the note.
  assert.ok(await until(() => notes().length === 1 && folders().length === 1, 60000), folders().join(' '));
  assert.equal(JSON.parse(fs.readFileSync(notes()[0], 'utf8')).folder, path.join(parent, folders()[0]));
  assert.equal((await shutDown(second)).code, 0);
  assert.deepEqual(folders(), []);
  assert.deepEqual(notes(), []);
});
