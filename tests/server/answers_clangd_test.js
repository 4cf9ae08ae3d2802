// Kept semantic tokens and word answers with the real clangd-22 behind
// marnel, through a real LSP client library: the legend, the first token
// request waiting and later ones exact, an edit answered at once with one
// refresh, the token file answering a restarted server, a plan that gives a
// document its compile command reading its token file, a cache reset
// forgetting the kept answers and tokens and reading the project again,
// typing on a word answered without asking clangd again, and a kept
// definition re-anchored by the file's outline while clangd is not yet ready.
// Usage: node answers_clangd_test.js <marnel> <clangd>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll, until } = require('./lsp_client');

const marnel = process.argv[2] && path.resolve(process.argv[2]);
const clangd = process.argv[3] && path.resolve(process.argv[3]);
if (!marnel || !clangd) throw new Error('usage: node answers_clangd_test.js <marnel> <clangd>');

test.after(killAll);

const SOURCE = [
  '#include <vector>',
  'struct Point { int x; int y; };',
  'int twice(int v) { return v * 2; }',
  'int main() {',
  '  std::vector<int> vec;',
  '  Point p{1, 2};',
  '  vec.pu',
  '  return twice(p.x);',
  '}',
  '',
].join('\n');

function project() {
  const root = tempDir('marnel-answers-');
  const file = path.join(root, 'main.cpp');
  fs.writeFileSync(file, SOURCE);
  fs.writeFileSync(path.join(root, 'compile_commands.json'), JSON.stringify([
    { directory: root, file, arguments: ['clang++-22', '-std=c++20', '-c', file] },
  ]));
  return { root, file, uri: fileUri(file) };
}

async function open(options) {
  const server = start({ marnel, args: ['--engine', 'clangd', '--clangd', options.clangd ?? clangd, ...(options.args ?? [])],
    cwd: options.root,
    cacheDir: options.cacheDir });
  server.connection.onRequest('workspace/semanticTokens/refresh', () => null);
  server.connection.onRequest(() => null);
  const capabilities = {
    ...initializeParams(options.root).capabilities,
    workspace: { semanticTokens: { refreshSupport: options.refresh } },
  };
  const init = await server.connection.sendRequest('initialize', { ...initializeParams(options.root), capabilities });
  await server.connection.sendNotification('initialized', {});
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri: options.uri, languageId: 'cpp', version: 1, text: options.text ?? SOURCE },
  });
  return { server, init };
}

const tokens = (server, uri) => server.connection.sendRequest('textDocument/semanticTokens/full', { textDocument: { uri } });
const refreshes = (server) => server.messages.filter((m) => m.method === 'workspace/semanticTokens/refresh').length;
const report = async (server) => (await server.connection.sendRequest('cxxModules/report', {})).roots[0];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function shutDown(server) {
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  return server.stop();
}

test('clangd-22: tokens wait for clangd, are exact after, move with an edit, and a restart reads them from disk', async () => {
  const p = project();
  const cacheDir = tempDir('marnel-answers-cache-');
  let { server, init } = await open({ ...p, cacheDir, refresh: false });
  const legend = init.capabilities.semanticTokensProvider.legend;
  // clangd-22's own names all map onto the announced base legend.
  assert.equal(legend.tokenTypes.length, 28);
  assert.equal(legend.tokenModifiers.length, 22);

  // The first request waits for clangd. An answer clangd gives while it
  // still says it is working on the file is not settled, so the next ones
  // may wait too (how many depends on how long clangd works, so it is not
  // counted); once one is exact, replies are exact, without clangd.
  const first = await tokens(server, p.uri);
  assert.ok(first.data.length >= 5 * 5, `tokens: ${first.data.length / 5}`);
  let answers;
  for (let i = 0; i < 150; ++i) {
    const again = await tokens(server, p.uri);
    assert.deepEqual(again.data, first.data);
    answers = (await report(server)).semanticTokens.answers;
    if (answers.exact > 0) break;
    await sleep(200);
  }
  assert.ok(answers.waited >= 1, JSON.stringify(answers));
  const { exact, waited } = answers;
  assert.ok(exact >= 1, JSON.stringify(answers));
  const later = await tokens(server, p.uri);
  assert.deepEqual(later.data, first.data);
  answers = (await report(server)).semanticTokens.answers;
  assert.equal(answers.exact, exact + 1);
  assert.equal(answers.waited, waited, JSON.stringify(answers));
  assert.equal((await report(server)).semanticTokens.cache.writes, 1);
  await shutDown(server);

  // A restart: the token file answers exactly, before clangd has parsed.
  // Its log tells when the kept tokens are checked against clangd.
  ({ server } = await open({ ...p, cacheDir, refresh: true, args: ['--log-level', 'debug'] }));
  const again = await tokens(server, p.uri);
  assert.deepEqual(again.data, first.data);
  let r = await report(server);
  assert.equal(r.semanticTokens.cache.hits, 1);
  assert.equal(r.semanticTokens.answers.exact, 1);

  // An edit, once the kept tokens read from disk are being checked against
  // clangd: the moved tokens at once, then one refresh once clangd's answer
  // differs from them.
  const log = () => server.logs().join('');
  assert.ok(await until(() => log().includes(': the core engine is asked at version 1'), 30000),
    'the kept tokens were never checked against clangd');
  const answersThatRefreshed = (await report(server)).semanticTokens.refreshes;
  await server.connection.sendNotification('textDocument/didChange', {
    textDocument: { uri: p.uri, version: 2 },
    contentChanges: [{ range: { start: { line: 1, character: 0 }, end: { line: 1, character: 0 } }, text: 'int added;\n' }],
  });
  const before = refreshes(server);
  const standIn = await tokens(server, p.uri);
  assert.ok(standIn.data.length > 0);
  r = await report(server);
  assert.equal(r.semanticTokens.answers.standIn, 1);
  // clangd-22 asks for a refresh of its own when its preamble is built,
  // which on a loaded machine comes before its answer for the edit: the
  // refresh that matters is the one after marnel counted that answer.
  assert.ok(await until(async () => (await report(server)).semanticTokens.refreshes > answersThatRefreshed, 30000),
    'no answer of clangd brought a refresh');
  await server.waitFor((m) => m.method === 'workspace/semanticTokens/refresh' && refreshes(server) > before, 30000);
  const fresh = await tokens(server, p.uri);
  assert.equal(fresh.data.length, first.data.length + 5);
  // Only an answer that differs from what the editor was sent brings a
  // refresh, and the report counts each such answer at once: by the
  // fresh tokens there was one more.
  r = await report(server);
  assert.equal(r.semanticTokens.refreshes, answersThatRefreshed + 1);
  assert.ok(refreshes(server) >= before + 1);
  await shutDown(server);
});

// A clangd that starts only while `go` exists beside it (its version is
// told at once): kept tokens can be seen before clangd can answer.
function gatedClangd() {
  const dir = tempDir('marnel-gated-clangd-');
  const program = path.join(dir, 'clangd');
  const go = path.join(dir, 'go');
  fs.writeFileSync(program, `#!/bin/sh\ncase "$1" in --version) exec ${clangd} "$@";; esac\n` +
    `while [ ! -e ${go} ]; do sleep 0.05; done\nexec ${clangd} "$@"\n`);
  fs.chmodSync(program, 0o755);
  return { program, open: () => fs.writeFileSync(go, ''), shut: () => fs.rmSync(go) };
}

// Asks for the tokens until one answer was served exact (clangd was done
// with the file), and gives its data.
async function exactTokens(server, uri) {
  for (let i = 0; i < 150; ++i) {
    const { data } = await tokens(server, uri);
    if ((await report(server)).semanticTokens.answers.exact > 0) return data;
    await sleep(200);
  }
  assert.fail('no token answer was exact');
}

test('clangd-22: a plan that gives an open document its command reads the document\'s token file', async () => {
  // The source lies outside the workspace folder, so only the database
  // gives it a command: no plan of its own makes one up.
  const base = tempDir('marnel-plan-tokens-');
  const root = path.join(base, 'ws');
  const file = path.join(base, 'src', 'main.cpp');
  fs.mkdirSync(root);
  fs.mkdirSync(path.dirname(file));
  fs.writeFileSync(file, SOURCE);
  const uri = fileUri(file);
  const database = path.join(root, 'compile_commands.json');
  const listing = (files) => JSON.stringify(files.map((f) =>
    ({ directory: path.dirname(f), file: f, arguments: ['clang++-22', '-std=c++20', '-c', f] })));
  const other = path.join(root, 'other.cpp');
  fs.writeFileSync(other, 'int other() { return 1; }\n');
  fs.writeFileSync(database, listing([file, other]));
  const gated = gatedClangd();
  gated.open();
  const cacheDir = tempDir('marnel-plan-tokens-cache-');
  let { server } = await open({ root, uri, cacheDir, refresh: false, clangd: gated.program });
  const first = await exactTokens(server, uri);
  let r = await report(server);
  assert.equal(r.semanticTokens.cache.writes, 1);
  const workspaceFolder = r.cacheDirectory;
  await shutDown(server);

  // Then the database leaves the file out, no model is kept (as after a
  // reset) and clangd cannot answer yet: the first request finds no
  // command, so no token file is looked for.
  fs.writeFileSync(database, listing([other]));
  for (const name of fs.readdirSync(workspaceFolder)) {
    if (/^model\..*\.json$/.test(name)) fs.rmSync(path.join(workspaceFolder, name));
  }
  gated.shut();
  ({ server } = await open({ root, uri, cacheDir, refresh: true, clangd: gated.program }));
  await tokens(server, uri);
  r = await report(server);
  assert.equal(r.semanticTokens.cache.hits, 0);
  const plans = r.eventTotals.plan ?? 0;
  // The database names it again: the plan that follows reads its file and
  // asks the editor to refresh, all before clangd has started.
  const said = server.messages.length;
  fs.writeFileSync(database, listing([file, other]));
  await server.connection.sendNotification('workspace/didChangeWatchedFiles',
    { changes: [{ uri: fileUri(database), type: 2 }] });
  assert.ok(await until(async () => (await report(server)).semanticTokens.cache.hits === 1, 30000),
    'no plan read the token file');
  await server.waitFor((m) => m.method === 'workspace/semanticTokens/refresh' && server.messages.indexOf(m) >= said,
    10000);
  r = await report(server);
  assert.ok((r.eventTotals.plan ?? 0) > plans, JSON.stringify(r.eventTotals));
  assert.deepEqual((await tokens(server, uri)).data, first);
  gated.open();
  await shutDown(server);
});

test('clangd-22: a cache reset forgets the kept answers and tokens and reads the project again', async () => {
  // No member or qualified place: nothing is prefetched and kept behind
  // the test's back.
  const text = 'int twice(int v) { return v * 2; }\nint answer = twice(21);\n';
  const p = { ...project(), text };
  fs.writeFileSync(p.file, text);
  const cacheDir = tempDir('marnel-reset-cache-');
  const hover = { textDocument: { uri: p.uri }, position: { line: 1, character: 14 } };
  let { server } = await open({ ...p, cacheDir, refresh: false });
  await exactTokens(server, p.uri);
  let answered;
  for (let i = 0; i < 60 && !answered; ++i) {
    answered = await server.connection.sendRequest('textDocument/hover', hover);
    if (!answered) await sleep(250);
  }
  assert.ok(answered, 'clangd never answered the hover');
  await shutDown(server);

  // The next session starts from the answers and tokens kept on disk.
  ({ server } = await open({ ...p, cacheDir, refresh: false }));
  await tokens(server, p.uri);
  let r = await report(server);
  assert.equal(r.semanticTokens.cache.hits, 1);
  assert.ok(r.answers.entries > 0, JSON.stringify(r.answers));
  const folder = r.cacheDirectory;
  const kept = (name) => fs.existsSync(path.join(folder, name));
  assert.ok(kept('tokens') && kept(path.join('answers', 'answers.json')));
  const loads = (totals) => (totals['model-loaded'] ?? 0) + (totals['model-unchanged'] ?? 0);
  const loadsBefore = loads(r.eventTotals);
  const { exact } = r.semanticTokens.answers;

  const reset = await server.connection.sendRequest('workspace/executeCommand',
    { command: 'marnel.resetCache', arguments: [{ root: fileUri(p.root) }] });
  assert.equal(reset.ok, true);
  assert.equal(reset.roots, 1);
  assert.ok(reset.freedBytes > 0, JSON.stringify(reset));
  r = await report(server);
  assert.equal(r.answers.entries, 0);
  assert.equal(r.answers.types, 0);
  assert.ok(!kept('tokens') && !kept('answers'), fs.readdirSync(folder).join(' '));
  // Nothing kept in memory answers the tokens: they wait for clangd again.
  await tokens(server, p.uri);
  r = await report(server);
  assert.equal(r.semanticTokens.answers.exact, exact);
  assert.equal(r.semanticTokens.cache.hits, 1);
  assert.ok(await until(async () => loads((await report(server)).eventTotals) > loadsBefore, 30000),
    'the project was not read again');
  await shutDown(server);
  // The answers kept before the reset are not written back.
  assert.ok(!kept(path.join('answers', 'answers.json')));
});

test('clangd-22: typing on a word is answered from the word answer without asking clangd', async () => {
  const p = project();
  const { server } = await open({ ...p, refresh: false });
  const at = (character) => ({ textDocument: { uri: p.uri }, position: { line: 6, character } });
  // The first completion waits for clangd (it may answer with the
  // document's words while clangd still parses; ask until it answers).
  let list;
  for (let i = 0; i < 60; ++i) {
    // While clangd is still starting the answer can also be null.
    list = (await server.connection.sendRequest('textDocument/completion', at(8))) ?? [];
    if ((list.items ?? list).some((item) => (item.filterText ?? item.label).includes('push_back'))) break;
    await sleep(500);
  }
  assert.ok((list.items ?? list).some((item) => (item.filterText ?? item.label).includes('push_back')));
  await server.connection.sendNotification('textDocument/didChange', {
    textDocument: { uri: p.uri, version: 2 },
    contentChanges: [{ range: { start: { line: 6, character: 8 }, end: { line: 6, character: 8 } }, text: 's' }],
  });
  const before = (await report(server)).completion.fromWord;
  const typed = await server.connection.sendRequest('textDocument/completion', at(9));
  assert.ok((typed.items ?? typed).some((item) => (item.filterText ?? item.label).includes('push_back')));
  assert.equal((await report(server)).completion.fromWord, before + 1);
  await shutDown(server);
});

test('clangd-22: after a restart a definition asked before clangd is ready comes from the outline at the moved line', async () => {
  const source = 'int twice(int v) { return v * 2; }\nint answer = twice(21);\n';
  const p = project();
  fs.writeFileSync(p.file, source);
  const cacheDir = tempDir('marnel-answers-cache-');
  const use = (line) => ({ textDocument: { uri: p.uri }, position: { line, character: 14 } });
  let { server } = await open({ ...p, cacheDir, refresh: false, text: source });
  let found;
  for (let i = 0; i < 60 && !found?.length; ++i) {
    found = await server.connection.sendRequest('textDocument/definition', use(1));
    if (!found?.length) await sleep(250);
  }
  assert.equal(found[0].range.start.line, 0);
  await shutDown(server);

  // Two lines more above both; the same clangd-22, started late this time.
  const moved = '// two lines\n// more\n' + source;
  fs.writeFileSync(p.file, moved);
  const slow = path.join(tempDir('marnel-slow-clangd-'), 'clangd');
  fs.writeFileSync(slow, `#!/bin/sh\ncase "$1" in --version) exec ${clangd} "$@";; esac\nsleep 20\nexec ${clangd} "$@"\n`);
  fs.chmodSync(slow, 0o755);
  server = start({ marnel, args: ['--engine', 'clangd', '--clangd', slow], cwd: p.root, cacheDir });
  server.connection.onRequest(() => null);
  await server.connection.sendRequest('initialize', initializeParams(p.root));
  await server.connection.sendNotification('initialized', {});
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri: p.uri, languageId: 'cpp', version: 1, text: moved },
  });
  const answer = await server.connection.sendRequest('textDocument/definition', use(3));
  const location = Array.isArray(answer) ? answer[0] : answer;
  assert.equal(location.range.start.line, 2);
  assert.equal(location.range.start.character, 4);
  await shutDown(server);
});
