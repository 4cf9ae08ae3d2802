// The changed clangd's image under the Linux test loader keeps its
// background index as the native changed clangd does: the shards it writes
// hold a compressed string table, and a second session reads them back; on
// a project that imports std, it writes shards for the files the native
// changed clangd writes them for and no others. Ends with 77 (skipped) when
// the image is not built.
// Usage: node image_shards_test.js <qvload> <clangd.qve> <native changed clangd> <fixture>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { start, tempDir, fileUri, killAll, until } = require('../server/lsp_client');
const { writeFixtureDatabase } = require('./windows_copy');

const given = process.argv.slice(2);
if (given.length !== 4) throw new Error('usage: node image_shards_test.js <qvload> <clangd.qve> <native changed clangd> <fixture>');
const [loader, image, native, fixture] = given.map((a) => path.resolve(a));
const missing = [loader, image, native].find((p) => !fs.existsSync(p));
if (missing) {
  console.log(`not built: ${missing}`);
  process.exit(77);
}
test.after(killAll);

// The string table of a shard: its "stri" chunk begins with the size the
// table has uncompressed, which is 0 when it is stored as it is.
function stringTableSize(file) {
  const data = fs.readFileSync(file);
  assert.equal(data.toString('latin1', 0, 4), 'RIFF', file);
  assert.equal(data.toString('latin1', 8, 12), 'CdIx', file);
  for (let at = 12; at + 8 <= data.length;) {
    const id = data.toString('latin1', at, at + 4);
    const size = data.readUInt32LE(at + 4);
    if (id === 'stri') return data.readUInt32LE(at + 8);
    at += 8 + size + (size & 1);
  }
  assert.fail(`${file} has no string table`);
}

// One session of the image (or another program) that opens a file and
// waits until the log says what Done looks for; its log.
async function session(root, done, level = 'info', { program = loader, words = [image], open = 'a.cpp' } = {}) {
  const home = path.join(root, '..', 'home');
  const server = start({
    marnel: program, cwd: root,
    args: [...words, '--background-index', '--experimental-modules-support', `--compile-commands-dir=${root}`, `--log=${level}`],
    env: { TMPDIR: tempDir('marnel-image-shards-tmp-'), HOME: home, XDG_CACHE_HOME: path.join(home, '.cache') },
  });
  server.connection.onRequest(() => null);
  await server.connection.sendRequest('initialize', {
    processId: process.pid, rootUri: fileUri(root), capabilities: {},
    workspaceFolders: [{ uri: fileUri(root), name: path.basename(root) }],
  });
  await server.connection.sendNotification('initialized', {});
  const file = path.join(root, open);
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri: fileUri(file), languageId: 'cpp', version: 1, text: fs.readFileSync(file, 'utf8') } });
  const reached = await until(() => done(server.stderr()), 240000);
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  const ended = await server.stop();
  return { reached, ended, log: server.stderr() };
}

test('the image writes compressed index shards and reads them back', async () => {
  const top = tempDir('marnel-image-shards-');
  const root = path.join(top, 'project');
  fs.mkdirSync(root);
  for (const name of ['m.cppm', 'a.cpp']) fs.copyFileSync(path.join(fixture, name), path.join(root, name));
  writeFixtureDatabase(root, false);
  const shards = path.join(root, '.cache', 'clangd', 'index');
  const written = () => (fs.existsSync(shards) ? fs.readdirSync(shards) : []);
  const indexed = (log) => ['a.cpp', 'm.cppm'].every((n) => log.includes(`Indexed ${path.join(root, n)} `))
    && ['a.cpp.', 'm.cppm.'].every((n) => written().some((s) => s.startsWith(n) && s.endsWith('.idx')));

  const first = await session(root, indexed);
  assert.ok(first.reached, `the image indexed nothing\n${first.log.slice(-6000)}`);
  assert.deepEqual(first.ended, { code: 0, signal: null }, first.log.slice(-6000));
  for (const shard of written().filter((s) => /^(a\.cpp|m\.cppm)\..*\.idx$/.test(s))) {
    assert.ok(stringTableSize(path.join(shards, shard)) > 0, `${shard} holds its strings uncompressed`);
  }

  // The index is built again from the shards only once one was read.
  const loaded = /BackgroundIndex: building version \d+ after loading index from disk/;
  const again = await session(root, (log) => loaded.test(log), 'verbose');
  const said = `\n${again.log.slice(-6000)}`;
  assert.ok(again.reached, `the second session read no shard${said}`);
  assert.deepEqual(again.ended, { code: 0, signal: null }, said);
  assert.doesNotMatch(again.log, /Error while reading shard|Failed to load shard/, said);
});

// The host lists the runner's descriptors under /proc/self/fd, numbered
// unlike the image's, and LLVM takes a file's real name from there: the
// index then named module lock files, leases, pidfds and pipes as the
// files it read. The std build opens enough of them to show it.
test('the image writes shards for the files the native clangd does, on a project that imports std', async () => {
  const generator = path.join(__dirname, '..', '..', 'scripts', 'gen-modules-project');
  // The files each program wrote a shard for (less the digest of the path).
  const shardsOf = async (name, options) => {
    const root = path.join(tempDir(`marnel-image-shards-${name}-`), 'project');
    execFileSync(generator, ['2', root]);
    const sources = JSON.parse(fs.readFileSync(path.join(root, 'compile_commands.json'), 'utf8')).map((e) => e.file);
    // A source is said indexed once its shards are written.
    const indexed = (log) => sources.every((f) => log.includes(`Indexed ${f} `));
    const ran = await session(root, indexed, 'info', { ...options, open: 'main.cpp' });
    const said = `${name}\n${ran.log.slice(-6000)}`;
    assert.ok(ran.reached, `${name} did not index the project\n${said}`);
    assert.deepEqual(ran.ended, { code: 0, signal: null }, said);
    assert.doesNotMatch(ran.log, /Failed to write background-index shard/, said);
    const index = path.join(root, '.cache', 'clangd', 'index');
    return fs.readdirSync(index).filter((n) => n.endsWith('.idx')).map((n) => n.replace(/\.[0-9A-F]{16}\.idx$/, '')).sort();
  };
  const expected = await shardsOf('native', { program: native, words: [] });
  assert.ok(expected.includes('std.cppm') && expected.includes('vector'), expected.join(' '));
  assert.deepEqual(await shardsOf('image', {}), expected);
});
