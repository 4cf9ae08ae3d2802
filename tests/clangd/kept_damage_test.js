// Module files kept by the changed clangd and damaged in place between two
// sessions (4 KiB in the middle of each changed, size and modification time
// put back, as a disk or copy fault leaves them), through a real LSP client,
// marnel and the changed clangd with its defaults: at most one crash, every
// damaged file built again and then gone from the owned module cache (no
// generation folder of a damaged one left behind), the hover answered, the
// open source not blamed.
// Usage: node kept_damage_test.js <marnel> <changed clangd> <fixture>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll, changedClangd, listTree } =
  require('../server/lsp_client');

const [marnel, fixture] = [process.argv[2], process.argv[4]].map((a) => a && path.resolve(a));
// marnel runs the payload's engine; the test skips when it is not built.
process.argv.splice(2, 1);
changedClangd('kept_damage_test.js');
test.after(killAll);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const walk = (dir) => listTree(dir, { files: true });
const STAMPED = /-\d{8}-\d{6}-\d{6}\.-[0-9a-f]{6}\.pcm$/;
// The project's own, and std in the user's store of toolchain modules.
const store = (cacheDir) => path.join(cacheDir, 'toolchain-modules');
const keptModuleFiles = (cacheDir) => [...walk(path.join(cacheDir, 'workspaces'))
  .filter((f) => f.includes(`${path.sep}.cache${path.sep}clangd${path.sep}modules${path.sep}`)),
...(fs.existsSync(store(cacheDir)) ? walk(store(cacheDir)) : [])]
  .filter((f) => f.endsWith('.pcm') && !STAMPED.test(f));

function damageInPlace(file) {
  const { size, atime, mtime } = fs.statSync(file);
  const fd = fs.openSync(file, 'r+');
  fs.writeSync(fd, Buffer.alloc(4096, 0x5a), 0, 4096, Math.floor(size / 2) - 2048);
  fs.closeSync(fd);
  fs.utimesSync(file, atime, mtime);
}

// One session: main.cpp opened; once `built` holds, clean diagnostics of
// main.cpp published and the hover of the function it
// imports answered; a clean end. The server's log of the session is returned.
async function session(root, cacheDir, built = () => true, state = () => '') {
  const main = path.join(root, 'main.cpp');
  const text = fs.readFileSync(main, 'utf8');
  const uri = fileUri(main);
  const server = start({ marnel, cwd: root, cacheDir });
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest(() => null);
  await server.connection.sendRequest('initialize', initializeParams(root));
  await server.connection.sendNotification('initialized', {});
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri, languageId: 'cpp', version: 1, text },
  });
  const logs = () => server.logs().join('');
  const end = Date.now() + 300000;
  while (!built() && Date.now() < end) await sleep(200);
  assert.ok(built(), `${state()}\n${logs()}`);
  const clean = (m) => m.method === 'textDocument/publishDiagnostics' && m.params.uri === uri &&
    m.params.diagnostics.length === 0;
  const published = await server.waitFor(clean, 300000).catch(() => null);
  assert.ok(published, server.messages.filter((m) => m.method === 'textDocument/publishDiagnostics')
    .map((m) => JSON.stringify(m.params)).join('\n') + '\n' + logs());
  const line = text.split('\n').findIndex((l) => l.includes('greeting_length'));
  const position = { line, character: text.split('\n')[line].indexOf('greeting_length') + 2 };
  let hover = null;
  for (let i = 0; i < 360; ++i) {
    hover = await server.connection.sendRequest('textDocument/hover', { textDocument: { uri }, position });
    if (hover?.contents?.value?.includes('greeting_length')) break;
    await sleep(500);
  }
  assert.match(hover?.contents?.value ?? '', /greeting_length/, JSON.stringify(hover) + '\n' + logs());
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop(60000)).code, 0);
  return logs();
}

// A module file is in place once its content record is written beside it
// and no build is under way in its folder.
const sound = (file) => fs.existsSync(`${file}.inputs`) &&
  !fs.existsSync(path.join(path.dirname(file), 'workers')) && !fs.existsSync(path.join(path.dirname(file), 'staged.pcm'));

test('kept module files damaged in place cost one crash at most and are built again', async () => {
  const root = tempDir('marnel-kept-damage-');
  fs.cpSync(fixture, root, { recursive: true });
  execFileSync(path.join(fixture, 'make-database'), [root]);
  const cacheDir = tempDir('marnel-kept-damage-cache-');

  await session(root, cacheDir);
  const kept = keptModuleFiles(cacheDir);
  assert.ok(kept.length >= 3, kept.join('\n'));
  const damaged = new Map();
  for (const file of kept) {
    damageInPlace(file);
    damaged.set(file, fs.readFileSync(file));
  }

  // The three modules main.cpp reads (std, a, b) built again: a sound file
  // beside (or in place of) each damaged one.
  // A file listed may go before it is read (its generation reclaimed): it
  // then counts as not rebuilt.
  const differs = (f) => {
    try {
      return !fs.readFileSync(f).equals(damaged.get(f));
    } catch {
      return false;
    }
  };
  const rebuilt = () => keptModuleFiles(cacheDir).filter((f) => sound(f) &&
    (!damaged.has(f) || differs(f))).length >= 3;
  // A damaged file of the owned cache goes with its generation folder once
  // nobody holds it, while clangd still runs.
  const owned = `${path.sep}.owned-payload-v1${path.sep}`;
  const left = () => [...damaged.keys()].filter((f) => f.includes(owned) && fs.existsSync(path.dirname(f)));
  assert.ok(left().length > 0, [...damaged.keys()].join('\n'));
  const state = () => `rebuilt: ${rebuilt()}\nleft:\n${left().map((f) => `${f} ${fs.readdirSync(path.dirname(f)).join(' ')}`).join('\n')}`;
  const log = await session(root, cacheDir, () => rebuilt() && left().length === 0, state);
  const crashes = log.split('\n').filter((l) => /clangd exited unexpectedly \(/.test(l));
  assert.ok(crashes.length <= 1, crashes.join('\n'));
  // The source open at the time is not what is blamed.
  assert.doesNotMatch(log, /main\.cpp[^\n]*(sets it aside|not given back)/);
});
