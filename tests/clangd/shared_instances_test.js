// Two marnel servers on one project and one cache folder, the second started
// while the first runs (a second editor window), through real LSP clients,
// with the changed clangd of the payload, each confined as the default holds
// it: the second, granted the first's module cache, serves from the module
// files the first built and builds none of its own, and neither its cache
// sweep nor its end takes away a module file the first's clangd holds.
// Usage: node shared_instances_test.js <marnel> <changed clangd> <fixture>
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
changedClangd('shared_instances_test.js');
test.after(killAll);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The published module files of the owned caches below the workspace
// folders and of the store of toolchain modules (std), by path, with their
// inodes; links are not followed.
function payloads(cacheDir) {
  const out = new Map();
  const store = path.join(cacheDir, 'toolchain-modules');
  const files = [...listTree(path.join(cacheDir, 'workspaces')), ...(fs.existsSync(store) ? listTree(store) : [])];
  for (const file of files) {
    if (file.endsWith(`${path.sep}payload.pcm`) && file.includes(`${path.sep}.owned-payload-v1${path.sep}`)) {
      // A generation reclaimed since it was listed holds none.
      const stat = fs.lstatSync(file, { throwIfNoEntry: false });
      if (stat) out.set(file, stat.ino);
    }
  }
  return out;
}

async function serve(root, cacheDir) {
  const main = path.join(root, 'main.cpp');
  const text = fs.readFileSync(main, 'utf8');
  const uri = fileUri(main);
  // Both clangds as the default holds them: confined to their grants
  // wherever this system can confine.
  const server = start({ marnel, cwd: root, cacheDir });
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest(() => null);
  await server.connection.sendRequest('initialize', initializeParams(root));
  await server.connection.sendNotification('initialized', {});
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri, languageId: 'cpp', version: 1, text },
  });
  const line = text.split('\n').findIndex((l) => l.includes('greeting_length'));
  server.hover = { textDocument: { uri }, position: { line, character: text.split('\n')[line].indexOf('greeting_length') + 2 } };
  await hovered(server);
  return server;
}

async function hovered(server) {
  let hover = null;
  for (let i = 0; i < 600; ++i) {
    hover = await server.connection.sendRequest('textDocument/hover', server.hover).catch(() => null);
    if (/greeting_length\(/.test(hover?.contents?.value ?? '')) return;
    await sleep(500);
  }
  assert.fail(`no hover: ${JSON.stringify(hover)}\n${server.logs().join('')}`);
}

async function end(server) {
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop(60000)).code, 0, server.logs().join(''));
}

test('a second server on the project serves from the first one\'s module files and leaves them', async () => {
  const root = tempDir('marnel-shared-');
  fs.cpSync(fixture, root, { recursive: true });
  execFileSync(path.join(fixture, 'make-database'), [root]);
  const cacheDir = tempDir('marnel-shared-cache-');

  const first = await serve(root, cacheDir);
  // Every module the project has, std.compat too, is built once preparation
  // is idle.
  const idle = /module preparation idle \(.*?\): (\d+) of \1 modules prepared/;
  for (let i = 0; i < 600 && !idle.test(first.logs().join('')); ++i) await sleep(200);
  assert.match(first.logs().join(''), idle);
  const built = payloads(cacheDir);
  // std, a and b, in the workspace folder's own cache or the store.
  assert.ok(built.size >= 3, [...built.keys()].join('\n'));
  assert.ok([...built.keys()].every((f) => !f.includes(`${path.sep}instances${path.sep}`)), [...built.keys()].join('\n'));

  const second = await serve(root, cacheDir);
  const instances = listTree(path.join(cacheDir, 'workspaces')).filter((f) =>
    f.includes(`${path.sep}instances${path.sep}`) && f.endsWith(`${path.sep}cdb${path.sep}.cache`));
  assert.equal(instances.length, 1, instances.join('\n'));
  assert.ok(fs.lstatSync(instances[0]).isSymbolicLink(), instances[0]);
  // Nothing the first built is built again: the same files, each the same
  // inode. (The first's clangd may still publish a module file after its
  // preparation is idle, so a new file proves nothing about the second.)
  const kept = (now) => [...built].every(([file, inode]) => now.get(file) === inode);
  assert.ok(kept(payloads(cacheDir)), [...payloads(cacheDir)].join('\n'));
  assert.doesNotMatch(second.logs().join(''), /keeps module files of its own/);
  // Where the system confines clangd, the second's clangd was granted the
  // workspace folder's module cache its own links to, writable.
  if (!/clangd is not confined/.test(second.logs().join(''))) {
    const shared = fs.readlinkSync(instances[0]);
    assert.match(second.logs().join(''), /is given \d+ directories/);
    const report = await second.connection.sendRequest('cxxModules/report', { redact: false });
    const starts = report.roots[0].events.filter((e) => e.kind === 'engine-start');
    assert.ok(starts.length > 0, JSON.stringify(report.roots[0].events));
    const grants = starts.at(-1).detail.grants;
    assert.ok(grants.some((g) => g.path === shared && g.writable), `${shared}: ${JSON.stringify(grants)}`);
  }

  // The second's sweep of every kind, and its end, which removes its own
  // folder, leave every file the first holds.
  const swept = await second.connection.sendRequest('workspace/executeCommand', { command: 'marnel.sweepCache',
    arguments: [{ categories: ['copies', 'instances', 'trash', 'staleCommands', 'budget'] }] });
  assert.ok(swept && typeof swept === 'object', JSON.stringify(swept));
  await end(second);
  assert.ok(!fs.existsSync(instances[0]));
  assert.ok(kept(payloads(cacheDir)), [...payloads(cacheDir)].join('\n'));
  await hovered(first);
  await end(first);
});
