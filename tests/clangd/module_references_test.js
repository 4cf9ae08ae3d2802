// The changed clangd indexes module units with their modules: on a generated
// two-module `import std` project (scripts/gen-modules-project), every
// reference of m0's exported common_value is found from main.cpp, although
// only main.cpp is open, and the next start answers them from the kept index
// without indexing a unit again.
// Usage: node module_references_test.js <changed clangd>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { start, tempDir, fileUri, initializeParams, killAll, changedClangd } = require('../server/lsp_client');

const clangd = changedClangd('module_references_test.js');
test.after(killAll);

const GENERATOR = path.join(__dirname, '..', '..', 'scripts', 'gen-modules-project');
// Declaration and definition, f0's and f1's calls, main.cpp's call.
const EXPECTED = ['m0.cpp:3', 'm0.cpp:5', 'm0.cppm:5', 'm1.cpp:4', 'main.cpp:5'];

function launch(root, home) {
  return start({
    marnel: clangd,
    args: [`--compile-commands-dir=${root}`, '--experimental-modules-support', '--background-index', '--log=info'],
    cwd: root,
    env: { TMPDIR: path.join(home, 'tmp'), HOME: home, XDG_CACHE_HOME: path.join(home, '.cache') },
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Opens main.cpp and asks for the references of common_value until all are
// there or ms have passed; answers the last list, as file:line.
async function references(server, root, ms) {
  await server.connection.sendRequest('initialize', initializeParams(root));
  await server.connection.sendNotification('initialized', {});
  const file = path.join(root, 'main.cpp');
  const text = fs.readFileSync(file, 'utf8');
  const uri = fileUri(file);
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri, languageId: 'cpp', version: 1, text } });
  const lines = text.split('\n');
  const line = lines.findIndex((l) => l.includes('common_value('));
  const params = { textDocument: { uri }, position: { line, character: lines[line].indexOf('common_value') + 2 },
    context: { includeDeclaration: true } };
  const end = Date.now() + ms;
  let found = [];
  do {
    const answer = await server.connection.sendRequest('textDocument/references', params);
    found = (answer ?? []).map((r) => `${path.basename(decodeURIComponent(r.uri))}:${r.range.start.line}`).sort();
    if (found.length >= EXPECTED.length) break;
    await sleep(250);
  } while (Date.now() < end);
  return found;
}

async function stop(server) {
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  const ended = await server.stop(30000);
  assert.equal(ended.code, 0, server.stderr());
  return server.stderr();
}

// "Indexed <file> (<symbols> symbols, ..." lines of the project's own units.
function indexed(log, root) {
  const out = {};
  for (const m of log.matchAll(/Indexed (\S+) \((\d+) symbols/g)) {
    if (m[1].startsWith(root + path.sep)) out[path.basename(m[1])] = Number(m[2]);
  }
  return out;
}

test('every reference of an exported function is found, and found again from the kept index', async () => {
  const root = tempDir('marnel-references-');
  const home = tempDir('marnel-references-home-');
  fs.mkdirSync(path.join(home, 'tmp'));
  execFileSync(GENERATOR, ['2', root], { stdio: 'ignore' });

  const first = launch(root, home);
  assert.deepEqual(await references(first, root, 180000), EXPECTED, first.stderr());
  const log = await stop(first);
  const units = indexed(log, root);
  // Every unit was indexed, its own names only: what it reads from the
  // module files it imports (the standard library above all) is not indexed
  // again with it.
  for (const name of ['m0.cppm', 'm0-part.cppm', 'm0.cpp', 'm1.cppm', 'm1-part.cppm', 'm1.cpp', 'main.cpp']) {
    assert.ok(name in units, `${name} not indexed:\n${log}`);
    assert.ok(units[name] < 50, `${name}: ${units[name]} symbols`);
  }

  const second = launch(root, home);
  assert.deepEqual(await references(second, root, 60000), EXPECTED, second.stderr());
  assert.deepEqual(indexed(await stop(second), root), {});
});
