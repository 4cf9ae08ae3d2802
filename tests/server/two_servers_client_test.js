// The advice about two engines answering, through a real LSP client with
// clangd-22 behind marnel: given when the editor (here this client) runs
// another C or C++ language server beside marnel, and not otherwise.
// Usage: node two_servers_client_test.js <marnel> <clangd>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll, startWithStatus } = require('./lsp_client');

const [marnel, clangd] = process.argv.slice(2, 4).map((a) => a && path.resolve(a));
if (!marnel || !clangd) throw new Error('usage: node two_servers_client_test.js <marnel> <clangd>');

test.after(killAll);

// The messages of one start on a one-file project, up to its first settled state.
async function oneStart() {
  const root = tempDir('marnel-two-servers-');
  const file = path.join(root, 'a.cpp');
  fs.writeFileSync(file, 'int main() { return 0; }\n');
  const server = await startWithStatus({ marnel, clangd, root });
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri: fileUri(file), languageId: 'cpp', version: 1, text: fs.readFileSync(file, 'utf8') },
  });
  // The advice goes out before the status of the same update.
  await server.waitFor((m) => m.method === 'cxxModules/status' && ['ready', 'degraded'].includes(m.params.state),
    120000);
  const advice = server.messages.filter((m) => m.method === 'window/showMessage' &&
    /two engines answering/.test(m.params.message));
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop()).code, 0);
  return advice;
}

test('clangd-22: no advice about two engines with no other server', async () => {
  assert.deepEqual(await oneStart(), []);
});

test('clangd-22: the advice when the editor runs its own clangd beside marnel', {
  skip: process.platform === 'linux' ? false : 'other servers are seen on Linux only',
}, async () => {
  // A program named clangd that this client, marnel's parent, runs.
  const bin = tempDir('marnel-other-clangd-');
  fs.symlinkSync(fs.realpathSync('/bin/sleep'), path.join(bin, 'clangd'));
  const other = spawn(path.join(bin, 'clangd'), ['600'], { stdio: 'ignore' });
  try {
    const advice = await oneStart();
    assert.equal(advice.length, 1, JSON.stringify(advice));
    assert.equal(advice[0].params.type, 3);
  } finally {
    other.kill();
  }
});
