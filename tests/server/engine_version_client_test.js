// A clangd whose name gives its series starts before it has said its
// version: a stand-in clangd-22 whose --version answers only when the test
// lets it. clangd is sent initialize meanwhile, and nothing of the editor's
// until the version is known; a version of another series is reported and
// starts clangd again with its own options; the version is kept, so the
// next start asks nothing. One build of clangd keeps its module files in
// one cache context whether a command or a session met it first.
// Usage: node engine_version_client_test.js <marnel> <fake_clangd.js>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { start, tempDir, initializeParams, fileUri, killAll } = require('./lsp_client');

const [marnel, fakeClangd] = process.argv.slice(2, 4).map((a) => a && path.resolve(a));
if (!marnel || !fakeClangd) throw new Error('usage: node engine_version_client_test.js <marnel> <fake_clangd.js>');
// The stand-in clangd records what it reads beside itself, where a clangd
// held to its grants may not write: it runs unconfined.
const UNCONFINED = ['--engine-confine', 'off'];

test.after(killAll);

// clangd-22 notes each --version it is asked and answers it once the test
// writes the release mark (or after its own bound, against a hang).
function heldClangd(version) {
  const tools = tempDir('marnel-version-ahead-tools-');
  fs.copyFileSync(fakeClangd, path.join(tools, 'fake_clangd.js'));
  fs.writeFileSync(path.join(tools, 'fake-clangd.json'), JSON.stringify({ publishOnOpen: true }));
  const release = path.join(tools, 'release');
  const clangd = path.join(tools, 'clangd-22');
  fs.writeFileSync(clangd, '#!/bin/sh\nif [ "$1" = --version ]; then\n' +
    `  echo asked >> '${tools}/asked'\n  i=0\n` +
    `  while [ ! -e '${release}' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done\n` +
    `  echo "clangd version ${version}"\n  exit 0\nfi\n` +
    // marnel check runs clangd --check, which the stand-in passes.
    `case "$1" in --check=*) exit 0 ;; esac\nexec node '${tools}/fake_clangd.js' "$@"\n`, { mode: 0o755 });
  const received = () => {
    const file = path.join(tools, 'received.jsonl');
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line).method);
  };
  const asked = () => {
    const file = path.join(tools, 'asked');
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).length : 0;
  };
  return { clangd, release: () => fs.writeFileSync(release, ''), received, asked, tools };
}

// A module beside the file, so that clangd keeps its modules support.
function project() {
  const root = tempDir('marnel-version-ahead-');
  fs.writeFileSync(path.join(root, 'm.cppm'), 'export module m;\nexport int answer() { return 0; }\n');
  fs.writeFileSync(path.join(root, 'a.cpp'), 'import m;\nint main() { return answer(); }\n');
  return root;
}

async function hoverAfterRelease(server, stand, root) {
  const uri = fileUri(path.join(root, 'a.cpp'));
  await server.connection.sendNotification('initialized', {});
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(path.join(root, 'a.cpp'), 'utf8') } });
  const hover = server.connection.sendRequest('textDocument/hover',
    { textDocument: { uri }, position: { line: 1, character: 5 } });
  // Held while the version is asked: clangd has had nothing of the editor's.
  assert.ok(!stand.received().includes('textDocument/didOpen'), `clangd got ${stand.received()}`);
  stand.release();
  return hover;
}

for (const { version, restarted } of [
  { version: '22.1.8', restarted: false },
  { version: '21.1.8', restarted: true },
]) {
  // The bound catches a server that waits for the version first: the
  // version comes only when the test lets it, and the server gives up
  // asking after 20 s.
  test(`clangd-22 starts before it says its version (${version})`, { timeout: 15000 }, async () => {
    const stand = heldClangd(version);
    const root = project();
    const server = start({ marnel, args: [...UNCONFINED, '--engine', 'clangd', '--clangd', stand.clangd], cwd: root });
    const answer = await server.connection.sendRequest('initialize', initializeParams(root));
    assert.ok(answer.capabilities.hoverProvider, 'initialize was answered with clangd\'s capabilities');
    assert.ok(stand.received().includes('initialize'), 'clangd got initialize before its version answered');

    const hover = await hoverAfterRelease(server, stand, root);
    assert.match(JSON.stringify(hover), /fake hover/);
    const initializes = stand.received().filter((m) => m === 'initialize').length;
    assert.equal(initializes, restarted ? 2 : 1, `clangd got ${stand.received()}`);
    const warning = server.messages.find((m) => m.method === 'window/showMessage' &&
      /not of the 22 series/.test(m.params.message));
    assert.equal(Boolean(warning), restarted, 'a version of another series is reported');
    // Nothing of the editor's reached a clangd before its first initialize.
    const sent = stand.received();
    assert.ok(sent.lastIndexOf('initialize') < sent.indexOf('textDocument/didOpen'), `clangd got ${sent}`);

    await server.connection.sendRequest('shutdown');
    await server.connection.sendNotification('exit');
    assert.equal((await server.stop()).code, 0);

    // The version was kept: the next start neither asks nor waits.
    const again = start({ marnel, args: [...UNCONFINED, '--engine', 'clangd', '--clangd', stand.clangd, '--log-level', 'debug'],
      cwd: root, cacheDir: server.cacheDir });
    await again.connection.sendRequest('initialize', initializeParams(root));
    await again.connection.sendRequest('shutdown');
    await again.connection.sendNotification('exit');
    assert.equal((await again.stop()).code, 0);
    assert.equal(stand.asked(), 1, 'the kept version was read, not asked again');
    assert.match(again.logs().join(''), new RegExp(`clangd ${version.replace(/\./g, '\\.')} at `));
  });
}

// marnel check asks the version before it starts anything; a session starts
// clangd ahead of it. Whichever came first, the sessions of this clangd
// keep their module files in one context, and the version is asked once.
for (const sessionFirst of [false, true]) {
  test(`one cache context for one clangd (${sessionFirst ? 'a session' : 'marnel check'} first)`,
    { timeout: 30000 }, async () => {
      const stand = heldClangd('22.1.8');
      stand.release();
      const root = project();
      const cacheDir = tempDir('marnel-context-cache-');
      const check = () => {
        const ran = spawnSync(marnel, ['check', ...UNCONFINED, '--clangd', stand.clangd, '--root', root, 'a.cpp'],
          { cwd: root, env: { ...process.env, MARNEL_CACHE_DIR: cacheDir }, encoding: 'utf8' });
        assert.equal(ran.status, 0, ran.stdout + ran.stderr);
      };
      const session = async () => {
        const server = start({ marnel, args: [...UNCONFINED, '--engine', 'clangd', '--clangd', stand.clangd], cwd: root, cacheDir });
        await server.connection.sendRequest('initialize', initializeParams(root));
        await server.connection.sendNotification('initialized', {});
        const uri = fileUri(path.join(root, 'a.cpp'));
        await server.connection.sendNotification('textDocument/didOpen',
          { textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(path.join(root, 'a.cpp'), 'utf8') } });
        const hover = await server.connection.sendRequest('textDocument/hover',
          { textDocument: { uri }, position: { line: 1, character: 5 } });
        assert.match(JSON.stringify(hover), /fake hover/);
        await server.connection.sendRequest('shutdown');
        await server.connection.sendNotification('exit');
        assert.equal((await server.stop()).code, 0);
      };
      if (sessionFirst) {
        await session();
        check();
      } else {
        check();
      }
      await session();
      const contexts = [];
      for (const folder of fs.readdirSync(path.join(cacheDir, 'workspaces'))) {
        const dir = path.join(cacheDir, 'workspaces', folder, 'contexts');
        if (fs.existsSync(dir)) contexts.push(...fs.readdirSync(dir));
      }
      assert.deepEqual(contexts, ['external-22']);
      assert.equal(stand.asked(), 1, 'the version was asked once and kept');
    });
}
