// The toolchain's module files are built once for every workspace: projects
// in separate folders on one cache folder, through real LSP clients with the
// changed clangd of the payload, each confined as the default holds it. The
// second project builds no std: it reads the module file the first left in
// the user's store of toolchain modules. A project whose flags change the
// module file (no exceptions) gets one of its own beside it, and a stored
// module file whose bytes were damaged is built again, never read.
// Usage: node toolchain_store_test.js <marnel> <changed clangd> <fixture>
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
changedClangd('toolchain_store_test.js');
test.after(killAll);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The module files in the store, by path, with their inodes.
function stored(cacheDir) {
  const out = new Map();
  const store = path.join(cacheDir, 'toolchain-modules');
  if (!fs.existsSync(store)) return out;
  for (const file of listTree(store)) {
    if (!file.endsWith('.pcm')) continue;
    const stat = fs.lstatSync(file, { throwIfNoEntry: false });
    if (stat?.isFile()) out.set(file, stat.ino);
  }
  return out;
}

// A copy of the fixture in a folder of its own, its database with `flags`
// in every command.
function project(flags = []) {
  const root = tempDir('marnel-toolchain-');
  fs.cpSync(fixture, root, { recursive: true });
  execFileSync(path.join(fixture, 'make-database'), [root]);
  const database = path.join(root, 'compile_commands.json');
  const entries = JSON.parse(fs.readFileSync(database, 'utf8'));
  for (const entry of entries) entry.arguments.splice(1, 0, ...flags);
  fs.writeFileSync(database, JSON.stringify(entries));
  return root;
}

// One session on root until main.cpp's hover on `name` shows `expect` and
// module preparation is idle; its log.
async function serve(root, cacheDir, { name = 'greeting_length', expect = /greeting_length\(/, env = {} } = {}) {
  const main = path.join(root, 'main.cpp');
  const text = fs.readFileSync(main, 'utf8');
  const uri = fileUri(main);
  const server = start({ marnel, cwd: root, cacheDir, env, args: ['--log-level', 'debug'] });
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest(() => null);
  try {
    await server.connection.sendRequest('initialize', initializeParams(root));
    await server.connection.sendNotification('initialized', {});
    await server.connection.sendNotification('textDocument/didOpen', {
      textDocument: { uri, languageId: 'cpp', version: 1, text },
    });
    const line = text.split('\n').findIndex((l) => l.includes(name));
    const at = { textDocument: { uri }, position: { line, character: text.split('\n')[line].indexOf(name) + 2 } };
    let hover = null;
    for (let i = 0; i < 600 && !expect.test(hover?.contents?.value ?? ''); ++i) {
      hover = await server.connection.sendRequest('textDocument/hover', at).catch(() => null);
      if (!expect.test(hover?.contents?.value ?? '')) await sleep(500);
    }
    assert.match(hover?.contents?.value ?? '', expect, server.logs().join(''));
    const idle = /module preparation idle \(.*?\): (\d+) of \1 modules prepared/;
    for (let i = 0; i < 600 && !idle.test(server.logs().join('')); ++i) await sleep(200);
    assert.match(server.logs().join(''), idle);
    let grants = null;
    if (!/clangd is not confined/.test(server.logs().join(''))) {
      const report = await server.connection.sendRequest('cxxModules/report', { redact: false });
      const starts = report.roots[0].events.filter((e) => e.kind === 'engine-start');
      grants = starts.at(-1)?.detail?.grants ?? [];
    }
    await server.connection.sendRequest('shutdown');
    await server.connection.sendNotification('exit');
    assert.equal((await server.stop(60000)).code, 0, server.logs().join(''));
    // This session's own: the cache folder's logs hold the earlier ones too.
    return { log: server.stderr(), grants };
  } finally {
    await server.stop(5000).catch(() => {});
  }
}

const builtStd = /\] Built module std to (\S+)/;

test('a second workspace reads the std its toolchain built once, and only an intact one built alike', async () => {
  const cacheDir = tempDir('marnel-toolchain-cache-');
  const store = fs.realpathSync(cacheDir) + path.sep + 'toolchain-modules';

  const first = await serve(project(), cacheDir);
  const built = first.log.match(builtStd);
  assert.ok(built, first.log);
  assert.ok(built[1].startsWith(store + path.sep), built[1]);
  const kept = stored(cacheDir);
  assert.ok(kept.size >= 1, [...kept.keys()].join('\n'));
  if (first.grants) {
    assert.ok(first.grants.some((g) => g.path === store && g.writable), JSON.stringify(first.grants));
  }

  // Another project in another folder, other warnings and include folders:
  // std is read from the store, the same files as the first left.
  const second = await serve(project(['-Wall', '-I/nonexistent']), cacheDir);
  assert.doesNotMatch(second.log, builtStd);
  assert.match(second.log, /Reusing (owned |persistent )?module std from /);
  assert.ok([...kept].every(([file, inode]) => stored(cacheDir).get(file) === inode));

  // Flags that change the module file build one of their own.
  const other = await serve(project(['-fno-exceptions']), cacheDir);
  const apart = other.log.match(builtStd);
  assert.ok(apart, other.log);
  assert.ok(!kept.has(apart[1]), apart[1]);

  // Damaged in place, a stored module file is not read: it is built again.
  for (const file of kept.keys()) {
    const bytes = fs.readFileSync(file);
    bytes.fill(0x5a, bytes.length / 2, bytes.length / 2 + 4096);
    fs.writeFileSync(file, bytes);
  }
  const damaged = await serve(project(), cacheDir);
  assert.match(damaged.log, /\] (Built|Rebuilding) module std\b/);
});

// A package's module unit in a package store the test owns: built into the
// store once, read by a second project in another folder with other
// include folders and warnings, and built again once its source changes,
// the changed declaration then shown.
test('a package unit in a toolchain source is shared until its source changes', async () => {
  const cacheDir = tempDir('marnel-toolchain-cache-');
  const home = tempDir('marnel-toolchain-zuvo-');
  const unit = path.join(home, 'registry', 'data', 'drumals', 'pkg', 'pkg.cppm');
  fs.mkdirSync(path.dirname(unit), { recursive: true });
  fs.writeFileSync(unit, 'export module pkg;\nexport int pkg_answer() { return 42; }\n');
  const env = { ZUVO_HOME: home };
  // The project's own include folder and warnings are no part of the
  // package's command.
  const packaged = (warnings) => {
    const root = tempDir('marnel-toolchain-pkg-');
    const flags = [...warnings, `-I${path.join(root, 'include')}`];
    fs.writeFileSync(path.join(root, 'main.cpp'), 'import pkg;\n\nint main() { return pkg_answer(); }\n');
    const command = (file) => ({ directory: root, file,
      arguments: ['clang++-22', '-std=c++23', '-stdlib=libc++', ...flags, '-c', file, '-o', path.join(root, `${path.basename(file)}.o`)] });
    fs.writeFileSync(path.join(root, 'compile_commands.json'),
      JSON.stringify([command(unit), command(path.join(root, 'main.cpp'))]));
    return root;
  };
  const builtPkg = /\] Built module pkg to (\S+)/;
  const store = fs.realpathSync(cacheDir) + path.sep + 'toolchain-modules';

  const first = await serve(packaged([]), cacheDir, { name: 'pkg_answer', expect: /int pkg_answer\(/, env });
  const built = first.log.match(builtPkg);
  assert.ok(built, first.log);
  assert.ok(built[1].startsWith(store + path.sep), built[1]);

  const second = await serve(packaged(['-Wall', '-Wextra']), cacheDir, { name: 'pkg_answer', expect: /int pkg_answer\(/, env });
  assert.doesNotMatch(second.log, builtPkg);
  assert.ok(second.log.includes(`module pkg from ${built[1]}`), second.log);

  // Its source changed, the stored file is refused: built again, and the
  // importer sees the new declaration.
  fs.writeFileSync(unit, 'export module pkg;\nexport long pkg_answer() { return 42; }\n');
  const changed = await serve(packaged([]), cacheDir, { name: 'pkg_answer', expect: /long pkg_answer\(/, env });
  const again = changed.log.match(builtPkg);
  assert.ok(again, changed.log);
  assert.notEqual(again[1], built[1]);
  assert.ok(!changed.log.includes(`module pkg from ${built[1]}`), changed.log);
});
