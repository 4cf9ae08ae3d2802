// Through a real LSP client: projects opened with no database as a new user
// opens them, whose conditional blocks are imports: one that offers the
// standard module under #ifdef PROJECT_IMPORT_STD and includes the headers
// otherwise, and one whose files open with #ifdef WITH_MODULE, the import
// of a module the project does not have (or of std) on the branch its
// build skips. The import on the skipped branch is no import: only the
// modules the build imports are prepared, no file is set aside for the
// others, and each file shows exactly the errors clang++-22 gives when it
// builds the project, with clangd-22 and, when it is built, with the
// changed clangd of the payload.
//
// Usage: node conditional_imports_client_test.js <marnel> <clangd-22> <clang++-22> <changed clangd>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { start, tempDir, fileUri, initializeParams, killAll } = require('../server/lsp_client');

const [marnel, clangd, compiler, changed] = process.argv.slice(2);
if (!marnel || !clangd || !compiler || !changed) {
  throw new Error('usage: node conditional_imports_client_test.js <marnel> <clangd-22> <clang++-22> <changed clangd>');
}
test.after(killAll);

const FIXTURES = path.join(__dirname, '..', 'fixtures');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Each project: its fixture, the module interface it builds, and its files
// whose diagnostics are checked.
const PROJECTS = {
  std: { fixture: 'conditional-imports', module: 'shapes', files: ['main.cpp'] },
  firstLine: { fixture: 'conditional-first-line', module: 'lib', files: ['main.cpp', 'text.cpp'] },
};

function project(which) {
  const root = tempDir('marnel-conditional-');
  const dir = path.join(FIXTURES, which.fixture);
  for (const name of fs.readdirSync(dir)) fs.copyFileSync(path.join(dir, name), path.join(root, name));
  return root;
}

// What clang++-22 says of a file when it builds the project: "line: message"
// of each error and warning, lines counted from 0 as LSP counts them.
function compilerFindings(which, file) {
  const root = project(which);
  const flags = ['-std=c++23', '-stdlib=libc++'];
  const bmi = spawnSync(compiler, [...flags, '--precompile', `${which.module}.cppm`, '-o', `${which.module}.pcm`],
    { cwd: root, encoding: 'utf8' });
  assert.equal(bmi.status, 0, bmi.stderr);
  const built = spawnSync(compiler, [...flags, `-fmodule-file=${which.module}=${which.module}.pcm`, '-c', file,
    '-o', 'out.o'], { cwd: root, encoding: 'utf8' });
  const escaped = file.replace('.', '\\.');
  const found = [...built.stderr.matchAll(new RegExp(`^${escaped}:(\\d+):\\d+: (?:error|warning): (.*)$`, 'gm'))]
    .map((m) => `${Number(m[1]) - 1}: ${m[2].toLowerCase()}`);
  assert.ok(found.length >= 1, built.stderr);
  return found.sort();
}

// The compiler's own diagnostics of a publication, as compilerFindings
// writes them; clangd's checks of its own (unused includes) are not the
// compiler's.
const findings = (diagnostics) => diagnostics
  .filter((d) => d.severity <= 2 && /^clang\b(?!d)/.test(d.source ?? ''))
  .map((d) => `${d.range.start.line}: ${d.message.toLowerCase()}`).sort();

async function serve(root, args) {
  const server = start({ marnel, args, cwd: root, env: { TMPDIR: tempDir('marnel-tmp-') } });
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest(() => null);
  await server.connection.sendRequest('initialize', initializeParams(root));
  await server.connection.sendNotification('initialized', {});
  return server;
}

async function checkRoad(which, args) {
  const root = project(which);
  const server = await serve(root, args);
  const opened = which.files.map((name) => {
    const file = path.join(root, name);
    return { name, uri: fileUri(file), text: fs.readFileSync(file, 'utf8') };
  });
  for (const { uri, text } of opened) {
    await server.connection.sendNotification('textDocument/didOpen', {
      textDocument: { uri, languageId: 'cpp', version: 1, text },
    });
  }
  const logs = () => server.logs().join('');
  // Preparation rests once what the files import is built: one module alone.
  const end = Date.now() + 240000;
  while (!/module preparation idle/.test(logs()) && Date.now() < end) await sleep(200);
  assert.match(logs(), /module preparation idle \(.*\): 1 of 1 modules prepared/, logs());

  for (const { name, uri } of opened) {
    const expected = compilerFindings(which, name);
    const published = () => server.messages.filter((m) => m.method === 'textDocument/publishDiagnostics' &&
      m.params.uri === uri);
    const same = (m) => JSON.stringify(findings(m.params.diagnostics)) === JSON.stringify(expected);
    const match = await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' &&
      m.params.uri === uri && same(m), 240000).catch(() => null);
    assert.ok(match, `${name}: expected ${JSON.stringify(expected)}, published:\n` +
      published().map((m) => JSON.stringify(findings(m.params.diagnostics))).join('\n'));
    // Nothing marnel says of its own stands beside them either.
    assert.deepEqual(match.params.diagnostics.filter((d) => !/^clang/.test(d.source ?? '')), []);
  }
  // No file was kept from clangd for a module its build never imports.
  assert.doesNotMatch(logs(), /UP-02/);

  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop()).code, 0);
}

const changedMissing = !fs.existsSync(changed) && `not built: ${changed} (scripts/build-clangd builds it)`;
for (const [label, which] of Object.entries(PROJECTS)) {
  test(`${label}: with clangd-22, only the branch the build compiles is read and its errors are shown`, async () => {
    await checkRoad(which, ['serve', '--clangd', clangd]);
  });

  test(`${label}: with the changed clangd, no prefix of the file splits the conditional block`,
    { skip: changedMissing }, async () => {
      await checkRoad(which, ['serve']);
    });
}
