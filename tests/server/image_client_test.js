// The server as an image, driven by a real LSP client (vscode-jsonrpc) beside
// the native program: one session each on a copy of the example modules
// project (initialize, open, a module hover from the native engine, a frame
// whose header is refused, an unknown method, shutdown, exit). Under a Linux
// loader every answer must be the native program's byte for byte; with
// --windows the image runs under the Windows runner on the copy named by its
// drive path (Z:), and must answer the hover with the unit that provides the
// module, and refuse the unknown method with the native program's code.
// Ends with 77 (skipped) when the image is not built.
// Usage: node image_client_test.js [--windows] <marnel> <project> <loader> [<loader arguments>...]
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll, until } = require('./lsp_client');

const argv = process.argv.slice(2);
const windows = argv[0] === '--windows';
if (windows) argv.shift();
if (argv.length < 3) throw new Error('usage: node image_client_test.js [--windows] <marnel> <project> <loader> [<arguments>...]');
// Each server runs in a folder of its own, so the programs and the image are
// named by their full paths.
const [marnel, project, loader, ...loaderArgs] = argv.map((a, i) => (i < 3 || a.endsWith('.qve') ? path.resolve(a) : a));
// The Windows tree runs the native tree's image, which may not be built yet.
const image = loaderArgs.findLast((a) => a.endsWith('.qve'));
if (image && !fs.existsSync(image)) {
  console.log(`not built: ${image}`);
  process.exit(77);
}

test.after(killAll);

// Wine's drive Z: is the file-system root.
const windowsUri = (p) => 'file:///Z:' + p.split('/').map(encodeURIComponent).join('/');

function copyOfProject() {
  const root = tempDir('marnel-image-');
  for (const name of fs.readdirSync(project)) {
    if (/\.(cppm|cpp)$/.test(name)) fs.copyFileSync(path.join(project, name), path.join(root, name));
  }
  return root;
}

// One session; the answers that must agree and the exit status.
async function session(program, args, root, uriOf, env = {}) {
  const server = start({ marnel: program, args: [...args, '--engine', 'none'], cwd: root, env });
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest(() => null);
  const params = initializeParams(root);
  params.rootUri = uriOf(root);
  params.workspaceFolders = [{ uri: uriOf(root), name: path.basename(root) }];
  const initialized = await server.connection.sendRequest('initialize', params);
  await server.connection.sendNotification('initialized', {});
  const main = path.join(root, 'main.cpp');
  const uri = uriOf(main);
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(main, 'utf8') },
  });
  // "import geometry;": answered at once, and with the unit that provides
  // the module once the project is read.
  const ask = () => server.connection.sendRequest('textDocument/hover', { textDocument: { uri }, position: { line: 1, character: 9 } });
  const hover = await until(async () => {
    const answer = await ask();
    return answer && JSON.stringify(answer).includes('geometry.cppm') ? answer : null;
  }, 60000);
  // A header without a usable length costs its own frame alone (a shutdown
  // here, which must not be taken), and a method the server does not know
  // is refused with the same code however the server runs.
  await server.raw('Content-Length: abc\r\n\r\n{"jsonrpc":"2.0","id":"lost","method":"shutdown"}');
  const unknown = await server.connection.sendRequest('marnel/unknown', {}).then(() => 'answered', (e) => e.code);
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  const ended = await server.stop();
  // What the session left in its workspace's cache folder: the image keeps
  // one as the native program does, not a session without any.
  const workspaces = path.join(server.cacheDir, 'workspaces');
  const kept = fs.existsSync(workspaces)
    ? fs.readdirSync(workspaces).flatMap((key) => fs.readdirSync(path.join(workspaces, key))).sort()
    : [];
  return { initialized, hover, unknown, ended, kept, stderr: server.stderr() };
}

// The Windows runner takes the image by its drive path.
const imageArgs = windows ? loaderArgs.map((a) => (a === image ? 'Z:' + a.replaceAll('/', '\\') : a)) : loaderArgs;

test('the image answers a session as the native program does', async () => {
  const root = copyOfProject();
  const native = await session(marnel, [], root, fileUri);
  assert.ok(native.hover, 'the native program answered the hover');
  // Under Wine, the runner's count of the calls the image made.
  const profile = windows && tempDir('marnel-image-prof-');
  const env = windows ? { QVRUN_PROF: `calls:Z:${profile.replaceAll('/', '\\')}` } : {};
  const answered = await session(loader, imageArgs, root, windows ? windowsUri : fileUri, env);
  assert.deepEqual(answered.ended, { code: 0, signal: null }, answered.stderr);
  assert.ok(answered.hover, `the image answered no module hover\n${answered.stderr}`);
  assert.equal(native.unknown, -32601);
  assert.equal(answered.unknown, -32601, answered.stderr);
  if (windows) {
    assert.deepEqual(answered.initialized, native.initialized);
  } else {
    assert.equal(JSON.stringify(answered.initialized), JSON.stringify(native.initialized));
    assert.equal(JSON.stringify(answered.hover), JSON.stringify(native.hover));
  }
  assert.deepEqual(native.ended, { code: 0, signal: null });
  if (windows) {
    // The runtime's directories are read once and again only for a path
    // none of them holds, not for every path the server locates: each
    // answer enumerates the drives under Windows.
    const reports = fs.readdirSync(profile).filter((n) => /^qvprof-\d+\.json$/.test(n));
    assert.ok(reports.length > 0, `no profile written\n${answered.stderr}`);
    for (const name of reports) {
      const calls = JSON.parse(fs.readFileSync(path.join(profile, name), 'utf8')).calls;
      const asked = calls.find((c) => c.name === 'qrv_fs_preopen_count')?.count ?? 0;
      assert.ok(asked <= 8, `${name}: the directories were asked for ${asked} times in a session`);
    }
  }
  // Under Wine the cache folder named by a Unix path is refused alike.
  if (!windows) {
    assert.ok(native.kept.includes('owner.lock'), `the native program kept no workspace folder: ${native.kept}`);
    assert.deepEqual(answered.kept, native.kept, answered.stderr);
  }
});
