// The changed clangd reads a file's imports from the editor's text: main.cpp
// on disk imports nothing; once the open document imports module a, clangd
// builds a and the document's diagnostics are clean.
// Usage: node draft_imports_test.js <changed clangd>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll, changedClangd } = require('../server/lsp_client');

const clangd = changedClangd('draft_imports_test.js');
test.after(killAll);

const ON_DISK = 'int main() { return 0; }\n';
const EDITED = 'import a;\nint main() { return fa(); }\n';

function project() {
  const top = tempDir('marnel-draft-imports-');
  const root = path.join(top, 'project');
  for (const dir of [root, path.join(top, 'tmp'), path.join(top, 'home')]) fs.mkdirSync(dir);
  fs.writeFileSync(path.join(root, 'a.cppm'), 'export module a;\nexport int fa() { return 1; }\n');
  fs.writeFileSync(path.join(root, 'main.cpp'), ON_DISK);
  const entry = (file) => ({
    directory: root,
    file,
    arguments: ['clang++-22', '-std=c++20', '-c', file, '-o', path.join(root, path.basename(file) + '.o')],
  });
  fs.writeFileSync(path.join(root, 'compile_commands.json'),
    JSON.stringify([entry(path.join(root, 'a.cppm')), entry(path.join(root, 'main.cpp'))], null, 1));
  return { top, root };
}

const errors = (m) => m.params.diagnostics.filter((d) => d.severity === 1).map((d) => d.message);

// The first diagnostics of a version may come from the preamble of the last
// one, while the new preamble builds: wait for the version's clean ones.
async function clean(server, uri, version) {
  try {
    await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' &&
      m.params.uri === uri && m.params.version === version && errors(m).length === 0, 60000);
    return true;
  } catch {
    return false;
  }
}

test('an import added in the editor gets its module built', async () => {
  const p = project();
  const server = start({
    marnel: clangd,
    args: [`--compile-commands-dir=${p.root}`, '--experimental-modules-support', '--background-index=false',
      '--log=info'],
    cwd: p.root,
    env: { TMPDIR: path.join(p.top, 'tmp'), HOME: path.join(p.top, 'home'),
      XDG_CACHE_HOME: path.join(p.top, 'home', '.cache') },
  });
  await server.connection.sendRequest('initialize', initializeParams(p.root));
  await server.connection.sendNotification('initialized', {});
  const uri = fileUri(path.join(p.root, 'main.cpp'));

  // Opened with the disk's text, then edited to import a: the preamble made
  // without modules must not be kept for the import.
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri, languageId: 'cpp', version: 1, text: ON_DISK } });
  assert.ok(await clean(server, uri, 1), server.stderr());
  await server.connection.sendNotification('textDocument/didChange',
    { textDocument: { uri, version: 2 }, contentChanges: [{ text: EDITED }] });
  assert.ok(await clean(server, uri, 2), server.stderr());
  assert.match(server.stderr(), /Built module a to /);
  assert.equal(fs.readFileSync(path.join(p.root, 'main.cpp'), 'utf8'), ON_DISK);

  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop(30000)).code, 0, server.stderr());
});
