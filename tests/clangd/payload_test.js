// The payload scripts/build-clangd lays out beside marnel is the engine a
// user gets by default: started with no engine option, marnel must take it
// as sound and serve a file with the changed clangd.
// Usage: node payload_test.js <changed clangd> <marnel>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll, changedClangd, engineDetails, until } =
  require('../server/lsp_client');

const clangd = changedClangd('payload_test.js');
const marnel = path.resolve(process.argv[3]);
test.after(killAll);

test('marnel started without an engine option runs the built payload', async () => {
  const root = tempDir('marnel-payload-root-');
  fs.writeFileSync(path.join(root, 'main.cpp'), 'int twice(int x) { return 2 * x; }\nint main() { return twice(1); }\n');
  fs.writeFileSync(path.join(root, 'compile_commands.json'), JSON.stringify([
    { directory: root, file: 'main.cpp', arguments: ['clang++-22', '-std=c++23', '-c', 'main.cpp'] },
  ]));
  const server = start({ marnel, cwd: root, env: { TMPDIR: tempDir('marnel-payload-tmp-') } });
  server.connection.onRequest('client/registerCapability', () => null);
  await server.connection.sendRequest('initialize', initializeParams(root));
  await server.connection.sendNotification('initialized', {});
  const uri = fileUri(path.join(root, 'main.cpp'));
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(path.join(root, 'main.cpp'), 'utf8') },
  });
  const published = await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' &&
    m.params.uri === uri, 120000);
  assert.deepEqual(published.params.diagnostics.filter((d) => d.severity === 1), [], server.stderr());

  const report = await until(async () => {
    const now = await server.connection.sendRequest('cxxModules/report', { redact: false });
    const details = engineDetails(now, 'clangd')[0];
    return details && details.state === 'ready' ? now : null;
  }, 60000);
  assert.ok(report, server.stderr());
  const details = engineDetails(report, 'clangd')[0];
  assert.deepEqual(details.issues.map((i) => i.code), []);
  assert.equal(report.payload.corrupt, false);
  assert.equal(fs.realpathSync(details.executable), fs.realpathSync(clangd));
  assert.doesNotMatch(server.stderr(), /engine payload:/);

  const hover = await server.connection.sendRequest('textDocument/hover', {
    textDocument: { uri }, position: { line: 1, character: 21 },
  });
  assert.match(JSON.stringify(hover), /twice/);
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop(30000)).code, 0, server.stderr());
});
