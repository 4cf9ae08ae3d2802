// References through a real LSP client and `marnel query refs`, with the
// real clangd-22 behind marnel, on a module interface whose exported
// function is used in the interface itself and in two importers: each
// answer lists every site once, holds the uses in the file it was asked
// from, says it is incomplete when it is, and a warm start (the same
// caches again) finds no fewer sites than the cold one.
// Usage: node references_client_test.js <marnel> <clangd-22> <fixtures>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll } = require('./lsp_client');

const [marnel, clangd, fixtures] = process.argv.slice(2, 5).map((a, i) => (i === 1 ? a : a && path.resolve(a)));
if (!marnel || !clangd || !fixtures) throw new Error('usage: node references_client_test.js <marnel> <clangd-22> <fixtures>');
test.after(killAll);

// Each site as "file:line:character", in the answer's order.
const sites = (answer) => (answer ?? []).map((r) =>
  `${path.basename(new URL(r.uri).pathname)}:${r.range.start.line}:${r.range.start.character}`);

// Where `word` stands in a file, as LSP positions.
function uses(text, word) {
  const out = [];
  text.split('\n').forEach((line, n) => {
    for (let at = line.indexOf(word); at >= 0; at = line.indexOf(word, at + 1)) out.push({ line: n, character: at });
  });
  return out;
}

// One start on the project and its caches: the references of scaled asked
// from the interface and from an importer, once each file is built.
async function session(root, cacheDir) {
  const server = start({ marnel, args: ['serve', '--clangd', clangd], cwd: root, cacheDir });
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest(() => null);
  try {
    await server.connection.sendRequest('initialize', initializeParams(root));
    await server.connection.sendNotification('initialized', {});
    const answers = {};
    for (const name of ['gauge.cppm', 'reader.cpp']) {
      const file = path.join(root, name);
      const text = fs.readFileSync(file, 'utf8');
      const uri = fileUri(file);
      await server.connection.sendNotification('textDocument/didOpen',
        { textDocument: { uri, languageId: 'cpp', version: 1, text } });
      await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' && m.params.uri === uri &&
        (m.params.diagnostics ?? []).every((d) => d.source !== 'marnel'), 120000);
      const at = uses(text, 'scaled')[0];
      answers[name] = {
        expected: uses(text, 'scaled').map((p) => `${name}:${p.line}:${p.character}`),
        found: sites(await server.connection.sendRequest('textDocument/references',
          { textDocument: { uri }, position: { line: at.line, character: at.character + 1 },
            context: { includeDeclaration: true } })),
      };
    }
    return answers;
  } finally {
    await server.connection.sendRequest('shutdown').catch(() => {});
    await server.connection.sendNotification('exit').catch(() => {});
    await server.stop();
  }
}

function queryRefs(root, cacheDir) {
  const run = spawnSync(marnel, ['query', 'refs', 'scaled', '--clangd', clangd], {
    cwd: root, encoding: 'utf8', env: { ...process.env, MARNEL_CACHE_DIR: cacheDir }, timeout: 240000,
  });
  assert.equal(run.status, 0, run.stderr);
  const out = JSON.parse(run.stdout);
  const found = out.groups.flatMap((g) => g.references.map((r) => `${g.file}:${r.line}:${r.column}`));
  return { out, found };
}

test('clangd-22: each references answer lists every site once, with the uses in its own file, ' +
     'and a warm start answers no less', async () => {
  const root = tempDir('marnel-references-');
  fs.cpSync(path.join(fixtures, 'references'), root, { recursive: true });
  const cacheDir = tempDir('marnel-references-cache-');
  const cold = await session(root, cacheDir);
  const warm = await session(root, cacheDir);
  for (const [phase, answers] of [['cold', cold], ['warm', warm]]) {
    for (const [name, { expected, found }] of Object.entries(answers)) {
      assert.equal(new Set(found).size, found.length, `${phase} ${name}: a site listed twice: ${found}`);
      for (const site of expected) assert.ok(found.includes(site), `${phase} ${name}: ${site} missing from ${found}`);
    }
  }
  for (const name of Object.keys(cold)) {
    assert.ok(warm[name].found.length >= cold[name].found.length,
      `${name}: ${warm[name].found.length} sites warm, ${cold[name].found.length} cold`);
  }

  // The query asks from the declaration: the interface's four uses, each
  // once, and the importers clangd-22 cannot search named as not searched.
  for (const phase of ['cold', 'warm']) {
    const { out, found } = queryRefs(root, phase === 'cold' ? tempDir('marnel-query-cache-') : cacheDir);
    assert.equal(new Set(found).size, found.length, `${phase}: a site listed twice: ${found}`);
    assert.equal(out.total, found.length);
    for (const site of ['gauge.cppm:3:12', 'gauge.cppm:4:40', 'gauge.cppm:5:40', 'gauge.cppm:5:59'])
      assert.ok(found.includes(site), `${phase}: ${site} missing from ${found}`);
    const importers = found.filter((s) => !s.startsWith('gauge.cppm'));
    if (importers.length < 2) {
      assert.equal(out.scope.complete, false, JSON.stringify(out.scope));
      assert.deepEqual([...out.scope.unsearched].sort(), ['reader.cpp', 'writer.cpp']);
    }
  }
});
