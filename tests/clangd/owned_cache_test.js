// The owned module cache shared by two changed clangd processes on one
// project, with every module built in a supervised worker: the second reuses
// what the first built, and a first killed in the middle of a build leaves
// nothing the second accepts. Real clang-22 and libc++'s std module, a
// private TMPDIR and cache, real LSP clients.
// Usage: node owned_cache_test.js <changed clangd>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll, changedClangd, listTree } =
  require('../server/lsp_client');
const chain = require('./std_chain');

const clangd = changedClangd('owned_cache_test.js');
test.after(killAll);

// Few generation slots, so that the maintenance pass (32 slots each 5 s)
// reaches every one of them within seconds.
const OWNED = ['--modules-builder-worker-policy=when-supported', '--modules-builder-owned-cache-payload-mib=1024',
  '--modules-builder-owned-cache-generations=8'];

function project() {
  const p = chain.project('marnel-owned-');
  return { ...p, owned: path.join(p.cache, '.owned-payload-v1') };
}

function launch(p) {
  return chain.launch(clangd, p, 'verbose', OWNED);
}

async function open(server, p, draft = null) {
  await server.connection.sendRequest('initialize', initializeParams(p.root));
  await server.connection.sendNotification('initialized', {});
  if (draft) {
    await server.connection.sendNotification('textDocument/didOpen', {
      textDocument: { uri: fileUri(path.join(p.root, draft.file)), languageId: 'cpp', version: 1, text: draft.text },
    });
  }
  const file = path.join(p.root, 'main.cpp');
  const uri = fileUri(file);
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(file, 'utf8') },
  });
  return uri;
}

async function diagnose(server, p) {
  const uri = await open(server, p);
  const published = await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' &&
    m.params.uri === uri, 180000);
  const errors = published.params.diagnostics.filter((d) => d.severity === 1);
  assert.deepEqual(errors, [], server.stderr());
}

async function close(server) {
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop()).code, 0, server.stderr());
}

function count(log, pattern) { return (log.match(new RegExp(pattern, 'g')) ?? []).length; }


async function until(check, ms) {
  const end = Date.now() + ms;
  for (;;) {
    if (check()) return true;
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('a second clangd on the project builds nothing the first built', async () => {
  const p = project();
  const first = launch(p);
  await diagnose(first, p);
  const built = first.stderr();
  assert.match(built, /Module builds: in supervised workers; owned module cache 1024 MiB/, built);
  for (const name of ['std', 'a', 'b']) {
    assert.match(built, new RegExp(`Module worker built ${name} in \\d+ ms: CPU \\d+ ms, peak \\d+ MiB`), built);
    assert.match(built, new RegExp(`Built module ${name} to \\S*\\.owned-payload-v1/generation-\\d+-\\d+/payload\\.pcm`), built);
  }

  // While the first still runs and holds its leases.
  const second = launch(p);
  await diagnose(second, p);
  const reused = second.stderr();
  assert.equal(count(reused, 'Reusing owned module '), 3, reused);
  assert.equal(count(reused, 'Built module '), 0, reused);
  assert.equal(count(reused, 'Module worker built '), 0, reused);
  await close(second);
  await close(first);
  assert.deepEqual(listTree(p.owned).filter((f) => /staged\.pcm$|unit-/.test(f)), []);
});

test('a clangd killed in the middle of a build leaves no file the next accepts', async () => {
  const p = project();
  const doomed = launch(p);
  await open(doomed, p);
  // std is the first build; the moment its worker unit exists, the build is
  // under way.
  const busy = await until(() => listTree(p.cache).some((f) => /unit-[0-9a-f]{6}$/.test(f)), 180000);
  assert.ok(busy, doomed.stderr());
  doomed.child.kill('SIGKILL');
  await doomed.stop();

  const next = launch(p);
  await diagnose(next, p);
  const log = next.stderr();
  assert.equal(count(log, 'Reusing owned module std '), 0, log);
  for (const name of ['std', 'a', 'b'])
    assert.equal(count(log, `Built module ${name} to `) + count(log, `Reusing owned module ${name} `), 1, log);
  // The killed clangd's worker ended with it, and its reservation (the
  // first slot's first generation) is reclaimed by the next one's
  // maintenance, unit and all.
  const cleared = await until(() => !fs.existsSync(path.join(p.owned, 'generation-0-1')), 180000);
  assert.ok(cleared, listTree(p.owned).join('\n') + '\n' + next.stderr().split('\n').filter((l) => /[Oo]wned|Module cache|E\[/.test(l)).join('\n'));
  await close(next);
});

test('an owned cache that cannot be opened leaves every build to a private one', async () => {
  const p = project();
  fs.mkdirSync(p.cache, { recursive: true });
  fs.writeFileSync(p.owned, 'not a cache folder');
  const server = launch(p);
  await diagnose(server, p);
  const log = server.stderr();
  assert.match(log, /Owned module cache of \S+ is not opened: .*; building std privately/, log);
  for (const name of ['std', 'a', 'b'])
    assert.match(log, new RegExp(`Built module ${name} to `), log);
  assert.equal(count(log, '\\.owned-payload-v1/generation-'), 0, log);
  await close(server);
});

// The server's view with dirty headers is what a worker sees too: a header
// the editor holds unsaved reaches the module that includes it.
test('a worker builds with the text the editor holds of a header, not the disk\'s', async () => {
  const p = project();
  fs.writeFileSync(path.join(p.root, 'a.h'), 'inline int saved() { return 1; }\n');
  fs.writeFileSync(path.join(p.root, 'a.cppm'),
    'module;\n#include "a.h"\nexport module a;\nimport std;\nexport int fa() { return unsaved(); }\n');
  const server = chain.launch(clangd, p, 'verbose', [...OWNED, '--use-dirty-headers']);
  // The header's draft is open before main.cpp asks for its modules.
  const uri = await open(server, p, { file: 'a.h', text: 'inline int unsaved() { return 2; }\n' });
  const published = await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' &&
    m.params.uri === uri, 180000);
  assert.deepEqual(published.params.diagnostics.filter((d) => d.severity === 1), [], server.stderr());
  const log = server.stderr();
  assert.match(log, /Module worker built a in \d+ ms/, log);
  await close(server);
});
