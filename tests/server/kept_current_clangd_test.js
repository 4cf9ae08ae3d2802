// A kept answer read back at a restart is given at once only while it is
// provably current: same document text, same compile command, same inputs of
// the modules the document imports. Otherwise it waits for clangd as before
// (here the wait is made long, so that clangd's own answer always comes
// first). Through a real LSP client with the real clangd-22.
// Usage: node kept_current_clangd_test.js <marnel> <clangd>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll } = require('./lsp_client');

const marnel = process.argv[2] && path.resolve(process.argv[2]);
const clangd = process.argv[3] && path.resolve(process.argv[3]);
if (!marnel || !clangd) throw new Error('usage: node kept_current_clangd_test.js <marnel> <clangd>');

test.after(killAll);

const MODULE = 'export module shapes;\nexport int common_value(int v) { return v + 1; }\n';
const MAIN = 'import shapes;\nint main() {\n  return common_value(2);\n}\n';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function project() {
  const root = tempDir('marnel-kept-current-');
  const main = path.join(root, 'main.cpp');
  const shapes = path.join(root, 'shapes.cppm');
  fs.writeFileSync(main, MAIN);
  fs.writeFileSync(shapes, MODULE);
  const database = (extra) => fs.writeFileSync(path.join(root, 'compile_commands.json'), JSON.stringify([
    { directory: root, file: shapes, arguments: ['clang++-22', '-std=c++20', '-c', shapes] },
    { directory: root, file: main, arguments: ['clang++-22', '-std=c++20', ...extra, '-c', main] },
  ]));
  database([]);
  return { root, main, shapes, uri: fileUri(main), database };
}

async function session(p, cacheDir, text) {
  const server = start({ marnel, args: ['--clangd', clangd, '--answer-budget', '600000'], cwd: p.root, cacheDir,
    env: { XDG_CACHE_HOME: path.join(cacheDir, 'xdg') } });
  server.connection.onNotification(() => {});
  server.connection.onRequest(() => null);
  await server.connection.sendRequest('initialize', initializeParams(p.root));
  await server.connection.sendNotification('initialized', {});
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri: p.uri, languageId: 'cpp', version: 1, text },
  });
  return server;
}

async function shutDown(server) {
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  return server.stop();
}

const at = (p) => ({ textDocument: { uri: p.uri }, position: { line: 2, character: 11 } });
const hoverText = (hover) => JSON.stringify(hover?.contents ?? '');
const counts = async (server) => (await server.connection.sendRequest('cxxModules/report', {})).roots[0].answers.answers;

test('clangd-22: a kept hover is given at once after a restart only while its inputs are unchanged', async () => {
  const p = project();
  const kept = tempDir('marnel-kept-current-cache-');
  let server = await session(p, kept, MAIN);
  let first;
  for (let i = 0; i < 240 && !hoverText(first).includes('int common_value(int'); ++i) {
    first = await server.connection.sendRequest('textDocument/hover', at(p)).catch(() => null);
    if (!hoverText(first).includes('int common_value(int')) await sleep(250);
  }
  assert.match(hoverText(first), /int common_value\(int/);
  await shutDown(server);

  // Each case restarts over a copy of the first session's caches.
  const cases = [
    { name: 'unchanged', current: true },
    { name: 'the document text', text: MAIN + '// a note\n' },
    { name: 'the compile command', change: () => p.database(['-DNOTE=1']), undo: () => p.database([]) },
    { name: 'an imported module', change: () => fs.writeFileSync(p.shapes, MODULE.replace('int common_value', 'long common_value')),
      shows: /long common_value\(int/ },
  ];
  for (const c of cases) {
    const cacheDir = tempDir('marnel-kept-current-copy-');
    fs.cpSync(kept, cacheDir, { recursive: true });
    c.change?.();
    server = await session(p, cacheDir, c.text ?? MAIN);
    const hover = await server.connection.sendRequest('textDocument/hover', at(p));
    assert.match(hoverText(hover), c.shows ?? /int common_value\(int/, c.name);
    const served = (await counts(server))['hover cache:K1'] ?? 0;
    assert.equal(served, c.current ? 1 : 0, `${c.name}: ${served} kept hovers given`);
    await shutDown(server);
    c.undo?.();
  }
});
