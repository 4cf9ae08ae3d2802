// The Windows payload that scripts/windows-payload lays out, started as an
// editor starts it: the runner with the server's image, no payload named,
// through a real LSP client (vscode-jsonrpc), under Wine. marnel finds the
// payload above the runner's folder and starts the clangd image through the
// runner inside it, which answers a hover on the module fixture; a payload
// whose engine identity names the wrong platform is refused with a text
// that names the one expected.
// Ends with 77 (skipped) when the images or the runner are not built.
// Usage: node windows_payload_test.js <wine> <windows-payload script> <native tree> <windows tree> <fixture>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { start, tempDir, initializeParams, killAll, until } = require('../../server/lsp_client');
const { drivePath, driveUri, writeFixtureDatabase } = require('../../clangd/windows_copy');

const [wine, script, nativeTree, windowsTree, fixture] = process.argv.slice(2).map((a) => path.resolve(a));
for (const built of [path.join(windowsTree, 'qvrun.exe'), path.join(nativeTree, 'cli', 'marnel.qve'),
  path.join(nativeTree, 'clangd', 'clangd.qve'), path.join(nativeTree, 'payload.json')]) {
  if (!fs.existsSync(built)) {
    console.log(`not built: ${built}`);
    process.exit(77);
  }
}
test.after(killAll);

// The payload, with a kit that stands for the compiler's facts (no compiler
// of the fixture's database starts under Wine), and a copy of the fixture
// whose database a build on Windows wrote. The caches lie in the scratch
// folder, so that runs share nothing.
function layOut() {
  const top = tempDir('marnel-windows-payload-');
  const kit = path.join(top, 'kit-source');
  fs.mkdirSync(kit);
  fs.writeFileSync(path.join(kit, 'kit.json'), JSON.stringify({
    'kit-version': 2, name: 'marnel-kit', target: 'x86_64-w64-mingw32',
    stdlib: { name: 'libc++', version: '22.1.8', 'module-metadata': 'lib/libc++.modules.json' },
    'system-include-directories': [],
  }));
  const payload = path.join(top, 'marnel');
  const laid = spawnSync('bash', [script, '--kit', kit, payload], {
    env: { ...process.env, MARNEL_BUILD_DIR: nativeTree, MARNEL_WINDOWS_BUILD_DIR: windowsTree }, encoding: 'utf8',
  });
  assert.equal(laid.status, 0, laid.stdout + laid.stderr);
  const project = path.join(top, 'project');
  fs.mkdirSync(project);
  for (const name of ['m.cppm', 'a.cpp']) fs.copyFileSync(path.join(fixture, name), path.join(project, name));
  writeFixtureDatabase(project, true);
  const env = {};
  for (const name of ['cache', 'qvrun']) {
    fs.mkdirSync(path.join(top, name));
    env[name] = drivePath(path.join(top, name));
  }
  return { top, payload, project, env: { MARNEL_CACHE_DIR: env.cache, QVRUN_CACHE: env.qvrun } };
}

async function initialize(server, project) {
  const params = initializeParams(project);
  params.rootUri = driveUri(project);
  params.workspaceFolders = [{ uri: driveUri(project), name: 'project' }];
  await server.connection.sendRequest('initialize', params);
  await server.connection.sendNotification('initialized', {});
}

// The runner with the server's image and nothing else, as an editor starts
// it.
function editorSession(payload, project, env) {
  const server = start({ marnel: wine, args: [path.join(payload, 'bin', 'qvrun.exe'),
    drivePath(path.join(payload, 'bin', 'marnel.qve'))], cwd: project, cacheDir: env.MARNEL_CACHE_DIR, env });
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest(() => null);
  return server;
}

test('the laid-out payload answers a session started as an editor starts it', async () => {
  const { payload, project, env } = layOut();
  const server = editorSession(payload, project, env);
  await initialize(server, project);
  const file = path.join(project, 'a.cpp');
  const uri = driveUri(file);
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(file, 'utf8') } });
  let hover = null;
  hover = await until(async () => {
    hover = await server.connection.sendRequest('textDocument/hover',
      { textDocument: { uri }, position: { line: 2, character: 20 } });
    return /function `f`/.test(JSON.stringify(hover)) ? hover : null;
  }, 120000) ?? hover;
  assert.match(JSON.stringify(hover), /function `f`/, `no engine hover\n${server.stderr()}`);
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop()).code, 0, server.stderr());
});

// The session names what the identity was expected to say.
test('an engine identity of the wrong platform is refused naming the platform expected', async () => {
  const { payload, project, env } = layOut();
  const manifest = path.join(payload, 'payload.json');
  const written = JSON.parse(fs.readFileSync(manifest, 'utf8'));
  written.platforms['win32-x64'].engines.clangd.identity.platform = 'win32-x64';
  fs.writeFileSync(manifest, JSON.stringify(written));
  const server = editorSession(payload, project, env);
  await initialize(server, project);
  const refused = /platform identity differs \(the identity says version "[^"]+" and platform "win32-x64"; expected "[^"]+" and "quarvel"/;
  await until(() => refused.test(server.stderr()), 60000);
  assert.match(server.stderr(), refused);
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop()).code, 0, server.stderr());
});

// The script refuses to lay out over a folder it did not make.
test('the layout leaves a folder of other files alone', () => {
  const top = tempDir('marnel-windows-payload-');
  fs.writeFileSync(path.join(top, 'notes.txt'), 'mine');
  const laid = spawnSync('bash', [script, top], {
    env: { ...process.env, MARNEL_BUILD_DIR: nativeTree, MARNEL_WINDOWS_BUILD_DIR: windowsTree }, encoding: 'utf8',
  });
  assert.equal(laid.status, 1, laid.stderr);
  assert.match(laid.stderr, /is not a payload laid out before/);
  assert.equal(fs.readFileSync(path.join(top, 'notes.txt'), 'utf8'), 'mine');
});
