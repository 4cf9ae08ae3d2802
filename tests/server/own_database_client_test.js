// A modules project whose CMakeLists.txt asks for a newer CMake than the one
// installed, with the compile database its own build wrote at the root,
// through a real LSP client with the real clangd-22 behind marnel: that
// database describes the project, the editor is told once, in a notice, why
// CMake's own description was not used, the state is never degraded for it,
// and a function imported from the project's module has its hover with no
// module reported missing.
// Usage: node own_database_client_test.js <marnel> <clangd> <fixture>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll, startWithStatus } = require('./lsp_client');

const [marnel, clangd, fixture] = process.argv.slice(2, 5).map((a) => a && path.resolve(a));
if (!marnel || !clangd || !fixture) throw new Error('usage: node own_database_client_test.js <marnel> <clangd> <fixture>');

test.after(killAll);

// The installed CMake's version, when it cannot meet the fixture's 3.28.
function olderCmake() {
  let text;
  try { text = execFileSync('cmake', ['--version'], { encoding: 'utf8' }); } catch { return null; }
  const version = /^cmake version (\d+)\.(\d+)\.(\S+)/.exec(text);
  if (!version) return null;
  const [major, minor] = [Number(version[1]), Number(version[2])];
  return major < 3 || (major === 3 && minor < 28) ? `${version[1]}.${version[2]}.${version[3]}` : null;
}
const cmake = olderCmake();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('clangd-22: a CMake too old for the project leaves it to its own compile_commands.json', {
  skip: cmake ? false : 'needs a CMake older than 3.28 on PATH',
}, async () => {
  const root = tempDir('marnel-own-database-');
  fs.cpSync(fixture, root, { recursive: true });
  execFileSync(path.join(fixture, 'make-compile-commands'), [root]);
  const main = path.join(root, 'src', 'main.cpp');
  const text = fs.readFileSync(main, 'utf8');
  const uri = fileUri(main);

  const server = await startWithStatus({ marnel, clangd, root });
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri, languageId: 'cpp', version: 1, text },
  });

  // The project's own database, with one sentence on why CMake's was not
  // used once CMake has answered (the database serves before it does).
  const why = `CMake 3.28 or higher is required; found ${cmake}: using compile_commands.json`;
  const cmakeSaid = (entries) => (entries ?? []).filter((i) => /CMake|cmake/.test(i.message)).map((i) => i.message);
  const described = await server.waitFor((m) => m.method === 'cxxModules/status' &&
    m.params.project.source === 'compile-commands' && cmakeSaid(m.params.notices).length > 0, 120000);
  assert.deepEqual(cmakeSaid(described.params.notices), [why]);
  assert.deepEqual(cmakeSaid(described.params.issues), []);
  assert.equal(described.params.project.tier, 3);

  // The function main.cpp calls from the imported module, once its modules are built.
  const line = text.split('\n').findIndex((l) => l.includes('shapes::describe('));
  const position = { line, character: text.split('\n')[line].indexOf('describe') + 2 };
  let hover = null;
  for (let i = 0; i < 240; ++i) {
    hover = await server.connection.sendRequest('textDocument/hover', { textDocument: { uri }, position });
    if (hover?.contents?.value?.includes('describe')) break;
    await sleep(500);
  }
  const shown = hover?.contents?.value ?? '';
  assert.match(shown, /std::string describe\(const Square &square\)/, JSON.stringify(hover));
  assert.match(shown, /shapes\.cppm/, shown);

  // No diagnostic of any file ever said a module was missing.
  const missing = server.messages.filter((m) => m.method === 'textDocument/publishDiagnostics')
    .flatMap((m) => m.params.diagnostics.map((d) => d.message))
    .filter((message) => /module '[^']*' not found/.test(message));
  assert.deepEqual(missing, []);

  // Served in full: the failed configure is a note, never a degraded state.
  const settled = await server.waitFor((m) => m.method === 'cxxModules/status' &&
    ['ready', 'degraded', 'error'].includes(m.params.state), 120000);
  assert.equal(settled.params.state, 'ready', JSON.stringify(settled.params.issues));

  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop()).code, 0);
});
