// The changed clangd keeps the module files it builds across starts: a chain
// std <- a <- b <- main.cpp built with the real clang-22 and libc++'s std
// module, under a private TMPDIR and cache, driven by a real LSP client.
// Usage: node persistent_modules_test.js <changed clangd>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll, changedClangd, listTree } =
  require('../server/lsp_client');
const chain = require('./std_chain');

const clangd = changedClangd('persistent_modules_test.js');
test.after(killAll);

const project = () => chain.project('marnel-persistent-');
// The module files clangd keeps itself: built in clangd, not in workers
// into the owned module cache, which owned_cache_test.js covers.
const IN_CLANGD = ['--modules-builder-worker-policy=in-process'];
const launch = (p, extra = []) => chain.launch(clangd, p, 'info', [...IN_CLANGD, ...extra]);

// Opens main.cpp and waits for its diagnostics; they must be clean.
async function diagnose(server, p) {
  await server.connection.sendRequest('initialize', initializeParams(p.root));
  await server.connection.sendNotification('initialized', {});
  const file = path.join(p.root, 'main.cpp');
  const uri = fileUri(file);
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(file, 'utf8') },
  });
  const published = await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' &&
    m.params.uri === uri, 120000);
  const errors = published.params.diagnostics.filter((d) => d.severity === 1);
  assert.deepEqual(errors, [], server.stderr());
}

async function session(p, extra = []) {
  const server = launch(p, extra);
  await diagnose(server, p);
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  const ended = await server.stop(30000);
  assert.equal(ended.code, 0, server.stderr());
  return server.stderr();
}

function count(log, pattern) { return (log.match(new RegExp(pattern, 'g')) ?? []).length; }

const walk = (dir) => listTree(dir, { files: true });

const STAMPED = /-\d{8}-\d{6}-\d{6}\.-[0-9a-f]{6}\.pcm$/;
function leftovers(p) {
  return walk(p.cache).filter((f) => f.endsWith('.lease') || /\.tmp-/.test(f) || STAMPED.test(f));
}

async function until(check, ms) {
  const end = Date.now() + ms;
  for (;;) {
    if (check()) return true;
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('module files are built once, kept, reused at the next start and rebuilt when their source changes', async () => {
  const p = project();

  const first = await session(p);
  for (const name of ['std', 'a', 'b']) assert.match(first, new RegExp(`Built module ${name} to `), first);
  const kept = walk(p.cache).filter((f) => path.basename(f) === 'std.pcm');
  assert.equal(kept.length, 1, kept.join('\n'));
  assert.match(path.relative(p.cache, kept[0]), /^std\.cppm-[0-9A-F]{16}\/[0-9A-F]{16}\/std\.pcm$/);
  assert.deepEqual(leftovers(p), []);

  const second = await session(p);
  assert.equal(count(second, 'Reusing persistent module '), 3, second);
  assert.equal(count(second, 'Built module '), 0, second);
  assert.equal(count(second, 'Rebuilding module '), 0, second);
  assert.deepEqual(leftovers(p), []);

  fs.appendFileSync(path.join(p.root, 'a.cppm'), 'export int fa2() { return 2; }\n');
  const third = await session(p);
  assert.match(third, /Rebuilding module a: \S/, third);
  assert.match(third, /Built module b to /, third);
  assert.match(third, /Reusing persistent module std from /, third);
  assert.equal(count(third, 'Built module std '), 0, third);
  assert.deepEqual(leftovers(p), []);
});

// How soon is a speed, not a behaviour: the wait is only a hang guard.
test('the copies and leases of a killed clangd are removed by the next start', async () => {
  const p = project();
  await session(p);

  const doomed = launch(p);
  await diagnose(doomed, p);
  const copies = leftovers(p);
  assert.ok(copies.some((f) => f.includes(`${path.sep}producer-chain-v2-`) && f.endsWith('.lease')), copies.join('\n'));
  assert.ok(copies.some((f) => STAMPED.test(f)), copies.join('\n'));
  doomed.child.kill('SIGKILL');
  await doomed.stop();
  assert.ok(copies.every((f) => fs.existsSync(f)), 'a killed clangd leaves its copies behind');

  const next = launch(p);
  await diagnose(next, p);
  const gone = await until(() => copies.every((f) => !fs.existsSync(f)), 120000);
  assert.ok(gone, `still there: ${copies.filter((f) => fs.existsSync(f)).join('\n')}`);
  await next.connection.sendRequest('shutdown');
  await next.connection.sendNotification('exit');
  assert.equal((await next.stop(30000)).code, 0);
  assert.deepEqual(leftovers(p), []);
});

test('module memos let the next start replay every scan and verdict, and an edited unit is scanned and rebuilt', async () => {
  const p = project();
  const memos = path.join(p.top, 'memos');
  const verbose = [`--module-memo-dir=${memos}`, '--log=verbose'];

  const first = await session(p, verbose);
  assert.match(first, new RegExp('Module memos: none kept in '), first);
  const written = JSON.parse(fs.readFileSync(path.join(memos, 'module-memos.json'), 'utf8'));
  assert.equal(written.format, 2);
  assert.equal(written.verdicts.length, 3, 'a verdict for each module file built');
  assert.equal(written.scans.length, 4, 'a scan of each source of the database');

  const second = await session(p, verbose);
  assert.match(second, /Module memos: 3 BMI verdicts and 4 scans kept from the last session \(0 unreadable\)/, second);
  assert.equal(count(second, 'Module dependency scan memo miss: '), 0, second);
  assert.equal(count(second, 'Module dependency scan kept from an earlier session: '), 4, second);
  assert.equal(count(second, 'is up to date via the validation cache'), 3, second);
  assert.equal(count(second, 'Reusing persistent module '), 3, second);
  assert.equal(count(second, 'Built module '), 0, second);

  // clang does not notice a changed unit behind a module file: the kept scan
  // and verdict of a must not hide the edit.
  fs.appendFileSync(path.join(p.root, 'a.cppm'), 'export int fa3() { return 3; }\n');
  const third = await session(p, verbose);
  assert.match(third, /Module dependency scan memo miss: \S*a\.cppm/, third);
  assert.doesNotMatch(third, /Module dependency scan memo miss: \S*b\.cppm/, third);
  assert.match(third, /Rebuilding module a: \S/, third);
  assert.match(third, /Built module b to /, third);
  assert.match(third, /Module file \S*std\.pcm is up to date via the validation cache/, third);
});

// 4 KiB in the middle changed in place, size and modification time put back,
// as a disk or copy fault leaves a file.
function damageInPlace(file) {
  const { size, atime, mtime } = fs.statSync(file);
  const fd = fs.openSync(file, 'r+');
  fs.writeSync(fd, Buffer.alloc(4096, 0x5a), 0, 4096, Math.floor(size / 2) - 2048);
  fs.closeSync(fd);
  fs.utimesSync(file, atime, mtime);
}

test('kept module files damaged in place are built again, never read, even with kept verdicts', async () => {
  const p = project();
  const memos = [`--module-memo-dir=${path.join(p.top, 'memos')}`];
  await session(p, memos);
  const kept = walk(p.cache).filter((f) => f.endsWith('.pcm') && !STAMPED.test(f));
  assert.equal(kept.length, 3, kept.join('\n'));
  for (const file of kept) {
    assert.ok(fs.existsSync(`${file}.inputs`), `${file} has its content record`);
    damageInPlace(file);
  }

  // The verdicts kept from the last session name the same sizes and times:
  // only the content shows the damage, and it is seen before clang reads it.
  const log = await session(p, memos);
  for (const name of ['std', 'a', 'b'])
    assert.match(log, new RegExp(`Rebuilding module ${name}: its content differs from the digest recorded when it was built`), log);
  assert.equal(count(log, 'Reusing persistent module '), 0, log);
  assert.equal(count(log, 'Built module '), 3, log);
  const third = await session(p, memos);
  assert.equal(count(third, 'Reusing persistent module '), 3, third);
});
