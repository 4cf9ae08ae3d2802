// A warm start with clangd-22 is never worse than the cold one before it:
// on a generated `import std` project (scripts/gen-modules-project), marnel
// starts cold, then again on the same caches with main.cpp, the last file
// in use, opened ahead of the editor. The warm start prepares the modules
// main.cpp imports as the cold one did, gives main.cpp its real diagnostics
// and finds every reference the cold start found; neither builds a module
// more than twice.
// Usage: node warm_start_clangd_test.js <marnel> <clangd-22>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { start, tempDir, fileUri, initializeParams, killAll, until } = require('./lsp_client');

const marnel = process.argv[2] && path.resolve(process.argv[2]);
const clangd = process.argv[3];
if (!marnel || !clangd) throw new Error('usage: node warm_start_clangd_test.js <marnel> <clangd-22>');
test.after(killAll);

const GENERATOR = path.join(__dirname, '..', '..', 'scripts', 'gen-modules-project');
const MODULES = 3;
const IDLE = /module preparation idle \([^)]*\): (\d+) of (\d+) modules prepared/;
// Bounds that only keep a hung server from holding the suite.
const HANG = 150000;

// clangd's own log line for each module it builds, which marnel passes on
// at debug level.
const BUILT = /\] Built module (\S+) to /g;

// How often clangd built each module before preparation first came to rest.
function builds(log) {
  const idle = IDLE.exec(log);
  const counts = {};
  for (const m of log.slice(0, idle ? idle.index : log.length).matchAll(BUILT)) counts[m[1]] = (counts[m[1]] ?? 0) + 1;
  return counts;
}

// One start on the project and its caches: the first idle line, the
// references of common_value, main.cpp's errors when they came, and the
// module builds.
async function session(root, state) {
  const server = start({ marnel, args: ['--clangd', clangd, '--log-level', 'debug'], cwd: root, cacheDir: state.cache,
    env: { TMPDIR: state.tmp, XDG_CACHE_HOME: state.xdg } });
  const main = path.join(root, 'main.cpp');
  const text = fs.readFileSync(main, 'utf8');
  const uri = fileUri(main);
  try {
    await server.connection.sendRequest('initialize', initializeParams(root));
    await server.connection.sendNotification('initialized', {});
    await server.connection.sendNotification('textDocument/didOpen',
      { textDocument: { uri, languageId: 'cpp', version: 1, text } });
    const idle = await until(() => IDLE.exec(server.stderr()), HANG);
    assert.ok(idle, 'module preparation came to rest');
    const lines = text.split('\n');
    const line = lines.findIndex((l) => l.includes('common_value('));
    const at = { textDocument: { uri }, position: { line, character: lines[line].indexOf('common_value') + 2 },
      context: { includeDeclaration: true } };
    const references = await server.connection.sendRequest('textDocument/references', at);
    // clangd answers once it has built main.cpp, so its diagnostics were
    // published by then (marnel's own before them, and the same empty list
    // again is not sent twice).
    const last = server.messages.filter((m) => m.method === 'textDocument/publishDiagnostics' &&
      m.params.uri === uri).pop();
    const errors = last ? last.params.diagnostics.filter((d) => (d.severity ?? 1) === 1).length : null;
    return { idle: `${idle[1]} of ${idle[2]}`, errors, builds: builds(server.stderr()),
      references: Array.isArray(references) ? references.length : 0 };
  } finally {
    await server.connection.sendRequest('shutdown').catch(() => {});
    await server.connection.sendNotification('exit').catch(() => {});
    await server.stop();
  }
}

test('a warm start prepares what the cold one did and answers as much', async () => {
  const root = tempDir('marnel-warm-');
  execFileSync(GENERATOR, [String(MODULES), root], { stdio: 'ignore' });
  const state = { cache: tempDir('marnel-cache-'), tmp: tempDir('marnel-tmp-'), xdg: tempDir('marnel-xdg-') };
  const cold = await session(root, state);
  // std, every module and its partition.
  assert.equal(cold.idle, `${2 * MODULES + 1} of ${2 * MODULES + 1}`);
  assert.equal(cold.errors, 0, 'main.cpp builds without errors');
  assert.ok(cold.references > 0);

  const warm = await session(root, state);
  console.log(`modules prepared cold ${cold.idle}, warm ${warm.idle}; references cold ${cold.references}, ` +
    `warm ${warm.references}; builds cold ${JSON.stringify(cold.builds)}, warm ${JSON.stringify(warm.builds)}`);
  assert.equal(warm.idle, cold.idle, 'the warm start prepares the modules main.cpp imports');
  assert.equal(warm.errors, 0, 'main.cpp gets its real diagnostics');
  assert.ok(warm.references >= cold.references, `${warm.references} references warm, ${cold.references} cold`);
  // clangd-22 reuses a module file only while an open document holds it. A
  // module is built by the importer unit that prepares it and, at most, once
  // more by main.cpp, which clangd builds at the same time; an importer unit
  // closed too early made every later one build std again.
  for (const [phase, counts] of [['cold', cold.builds], ['warm', warm.builds]]) {
    assert.ok(Object.keys(counts).length > 0, `${phase}: clangd's module builds are in the log`);
    for (const [module, n] of Object.entries(counts))
      assert.ok(n <= 2, `${phase}: ${module} built ${n} times (${JSON.stringify(counts)})`);
  }
});
