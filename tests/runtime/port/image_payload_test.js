// The payload that scripts/windows-payload or scripts/linux-payload lays
// out, started as an editor starts it, through a real LSP client
// (vscode-jsonrpc): on Windows (under Wine) the runner with the server's
// image, on Linux the program marnel, no payload named. marnel finds the
// payload above its folder and starts the clangd image through the runner
// inside it, which answers a hover on a name of an `import std` project
// (the example; on Windows with the semantic kit the layout made, none
// given by hand); a payload whose engine identity names the wrong platform
// is refused with a text that names the one expected.
// Ends with 77 (skipped) when the images or the runners are not built.
// Usage: node image_payload_test.js windows <wine> <windows-payload script> <native tree> <windows tree> <fixture>
//        node image_payload_test.js linux <linux-payload script> <native tree> <fixture>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { start, tempDir, fileUri, initializeParams, killAll, until } = require('../../server/lsp_client');
const { drivePath, driveUri, writeFixtureDatabase, exampleCopy, driveDatabase } = require('../../clangd/windows_copy');

const windows = process.argv[2] === 'windows';
const [wine, script, nativeTree, windowsTree, fixture] = windows
  ? process.argv.slice(3).map((a) => path.resolve(a))
  : [null, ...process.argv.slice(3, 5).map((a) => path.resolve(a)), null, path.resolve(process.argv[5])];
const platform = windows ? 'win32-x64' : 'linux-x64';
// How the server names a path of this machine, and its URI.
const spell = windows ? drivePath : (p) => p;
const uriOf = windows ? driveUri : fileUri;
const built = windows
  ? [path.join(windowsTree, 'qvrun.exe'), path.join(nativeTree, 'cli', 'marnel.qve')]
  : [path.join(nativeTree, 'cli', 'marnel'), path.join(nativeTree, 'runner', 'qvload')];
for (const file of [...built, path.join(nativeTree, 'clangd', 'clangd.qve'), path.join(nativeTree, 'payload.json')]) {
  if (!fs.existsSync(file)) {
    console.log(`not built: ${file}`);
    process.exit(77);
  }
}
test.after(killAll);

function layOutAt(out) {
  return spawnSync('bash', [script, out], {
    env: { ...process.env, MARNEL_BUILD_DIR: nativeTree, ...(windows ? { MARNEL_WINDOWS_BUILD_DIR: windowsTree } : {}) },
    encoding: 'utf8',
  });
}

// The payload as the script lays it out, and a copy of a project whose
// database a build on the platform wrote: the example, which imports std,
// or the module fixture. The caches lie in the scratch folder, so that runs
// share nothing.
function layOut(project = fixtureCopy) {
  const top = tempDir('marnel-image-payload-');
  const payload = path.join(top, 'marnel');
  const laid = layOutAt(payload);
  assert.equal(laid.status, 0, laid.stdout + laid.stderr);
  const env = {};
  for (const name of ['cache', 'qvrun']) {
    fs.mkdirSync(path.join(top, name));
    env[name] = spell(path.join(top, name));
  }
  return { top, payload, project: project(top), env: { MARNEL_CACHE_DIR: env.cache, QVRUN_CACHE: env.qvrun } };
}

function fixtureCopy(top) {
  const project = path.join(top, 'project');
  fs.mkdirSync(project);
  for (const name of ['m.cppm', 'a.cpp']) fs.copyFileSync(path.join(fixture, name), path.join(project, name));
  writeFixtureDatabase(project, windows);
  return project;
}

// The example with the database its script writes, on Windows every
// absolute path by its drive.
function example(top) {
  const copy = exampleCopy(path.resolve(fixture, '../../..'), top);
  if (windows) driveDatabase(copy);
  return copy;
}

async function initialize(server, project) {
  const params = initializeParams(project);
  params.rootUri = uriOf(project);
  params.workspaceFolders = [{ uri: uriOf(project), name: 'project' }];
  await server.connection.sendRequest('initialize', params);
  await server.connection.sendNotification('initialized', {});
}

// The server and nothing else, as an editor starts it: on Windows the
// runner with the server's image.
function editorSession(payload, project, env) {
  const bin = path.join(payload, 'bin');
  const program = windows
    ? { marnel: wine, args: [path.join(bin, 'qvrun.exe'), drivePath(path.join(bin, 'marnel.qve'))] }
    : { marnel: path.join(bin, 'marnel'), args: [] };
  const server = start({ ...program, cwd: project, cacheDir: env.MARNEL_CACHE_DIR, env });
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest(() => null);
  return server;
}

test('the laid-out payload serves import std to a session started as an editor starts it', async () => {
  const { payload, project, env } = layOut(example);
  assert.ok(fs.existsSync(path.join(payload, 'kit', 'kit.json')), 'the layout made no kit');
  const server = editorSession(payload, project, env);
  await initialize(server, project);
  const file = path.join(project, 'main.cpp');
  const uri = uriOf(file);
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(file, 'utf8') } });
  let hover = null;
  hover = await until(async () => {
    hover = await server.connection.sendRequest('textDocument/hover',
      { textDocument: { uri }, position: { line: 7, character: 44 } });
    return /function `area`/.test(JSON.stringify(hover)) ? hover : null;
  }, 240000) ?? hover;
  assert.match(JSON.stringify(hover), /function `area`/, `no engine hover\n${server.stderr()}`);
  // From the payload's image, not a clangd found elsewhere.
  assert.ok(server.stderr().includes(`at ${spell(payload).replaceAll('\\', '/')}/clangd/quarvel/bin/clangd.qve`),
    server.stderr());
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop()).code, 0, server.stderr());
});

// The session names what the identity was expected to say.
test('an engine identity of the wrong platform is refused naming the platform expected', async () => {
  const { payload, project, env } = layOut();
  const manifest = path.join(payload, 'payload.json');
  const written = JSON.parse(fs.readFileSync(manifest, 'utf8'));
  written.platforms[platform].engines.clangd.identity.platform = platform;
  fs.writeFileSync(manifest, JSON.stringify(written));
  const server = editorSession(payload, project, env);
  await initialize(server, project);
  const refused = new RegExp(`platform identity differs \\(the identity says version "[^"]+" and platform "${platform}"; expected "[^"]+" and "quarvel"`);
  await until(() => refused.test(server.stderr()), 60000);
  assert.match(server.stderr(), refused);
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop()).code, 0, server.stderr());
});

// The script refuses to lay out over a folder it did not make.
test('the layout leaves a folder of other files alone', () => {
  const top = tempDir('marnel-image-payload-');
  fs.writeFileSync(path.join(top, 'notes.txt'), 'mine');
  const laid = layOutAt(top);
  assert.equal(laid.status, 1, laid.stderr);
  assert.match(laid.stderr, /is not a payload laid out before/);
  assert.equal(fs.readFileSync(path.join(top, 'notes.txt'), 'utf8'), 'mine');
});
