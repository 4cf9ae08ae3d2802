// Kept semantic tokens and word answers with the real clangd-22 behind
// marnel, through a real LSP client library: the legend, the first token
// request waiting and later ones exact, an edit answered at once with one
// refresh, the token file answering a restarted server, typing on a word
// answered without asking clangd again, and a kept definition re-anchored by
// the file's outline while clangd is not yet ready.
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
  const server = start({ marnel, args: ['--engine', 'clangd', '--clangd', clangd, ...(options.args ?? [])], cwd: options.root,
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
