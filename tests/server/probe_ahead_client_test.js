// A first start asks clangd its version and probes the database's compiler
// side by side: a clangd whose --version answers only once the compiler has
// been run, over a root compile_commands.json naming a compiler that marks
// its runs. One after the other, the version would never come (the
// stand-in gives up after its bound and names another version).
// Usage: node probe_ahead_client_test.js <marnel> <fake_clangd.js>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, initializeParams, killAll } = require('./lsp_client');

const [marnel, fakeClangd] = process.argv.slice(2, 4).map((a) => a && path.resolve(a));
if (!marnel || !fakeClangd) throw new Error('usage: node probe_ahead_client_test.js <marnel> <fake_clangd.js>');
// The stand-in clangd records what it reads beside itself, where a clangd
// held to its grants may not write: it runs unconfined.
const UNCONFINED = ['--engine-confine', 'off'];

test.after(killAll);

// The compiler answers the probe's queries, marking each run first.
function markingCompiler(dir, marks) {
  const compiler = path.join(dir, 'clang++');
  fs.writeFileSync(compiler, `#!/bin/sh\n: > '${marks}/compiler-ran'\ncase "$*" in\n` +
    `  *-print-resource-dir*) echo "clang version 22.1.8" >&2; echo "Target: x86_64-pc-linux-gnu" >&2; echo '${dir}/resource' ;;\n` +
    '  *) exit 1 ;;\nesac\n', { mode: 0o755 });
  return compiler;
}

// clangd's --version waits (bounded, against a hang) for the compiler's
// mark; everything else goes to the scriptable stand-in beside it.
function waitingClangd(dir, marks) {
  fs.copyFileSync(fakeClangd, path.join(dir, 'fake_clangd.js'));
  fs.writeFileSync(path.join(dir, 'fake-clangd.json'), JSON.stringify({ publishOnOpen: true }));
  const clangd = path.join(dir, 'clangd');
  fs.writeFileSync(clangd, '#!/bin/sh\nif [ "$1" = --version ]; then\n  i=0\n' +
    `  while [ ! -e '${marks}/compiler-ran' ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i + 1)); done\n` +
    `  if [ -e '${marks}/compiler-ran' ]; then echo "clangd version 22.1.8"; else echo "clangd version 0.0.1"; fi\n` +
    `  exit 0\nfi\nexec node '${dir}/fake_clangd.js' "$@"\n`, { mode: 0o755 });
  return clangd;
}

test('the compiler is probed while clangd is asked its version', async () => {
  const tools = tempDir('marnel-probe-ahead-tools-');
  const marks = tempDir('marnel-probe-ahead-marks-');
  const root = tempDir('marnel-probe-ahead-');
  const compiler = markingCompiler(tools, marks);
  const clangd = waitingClangd(tools, marks);
  fs.writeFileSync(path.join(root, 'a.cpp'), 'int main() { return 0; }\n');
  fs.writeFileSync(path.join(root, 'compile_commands.json'), JSON.stringify([
    { directory: root, file: path.join(root, 'a.cpp'), arguments: [compiler, '-std=c++23', '-c', 'a.cpp'] },
  ]));

  const server = start({ marnel, args: [...UNCONFINED, '--engine', 'clangd', '--clangd', clangd, '--log-level', 'debug'], cwd: root });
  const answer = await server.connection.sendRequest('initialize', initializeParams(root));
  assert.ok(answer.capabilities, 'initialize was answered');
  await server.connection.sendNotification('initialized', {});
  const log = server.stderr();
  assert.match(log, /\] clangd 22\.1\.8 at /, 'clangd answered its version once the compiler had run');
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  const exit = await server.stop();
  assert.equal(exit.code, 0);
});

// The version is asked on a worker: the loop still reads the client, so an
// exit sent meanwhile ends the server while the stand-in's --version waits
// (up to its bound, then it marks that it answered).
test('an exit while clangd is asked its version ends the server at once', async () => {
  const tools = tempDir('marnel-version-wait-tools-');
  const marks = tempDir('marnel-version-wait-marks-');
  const root = tempDir('marnel-version-wait-');
  fs.copyFileSync(fakeClangd, path.join(tools, 'fake_clangd.js'));
  const clangd = path.join(tools, 'clangd');
  fs.writeFileSync(clangd, '#!/bin/sh\nif [ "$1" = --version ]; then\n' +
    `  : > '${marks}/asked'\n  i=0\n  while [ $i -lt 300 ]; do sleep 0.05; i=$((i + 1)); done\n` +
    `  : > '${marks}/answered'\n  echo "clangd version 22.1.8"\n  exit 0\nfi\n` +
    `exec node '${tools}/fake_clangd.js' "$@"\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(root, 'a.cpp'), 'int main() { return 0; }\n');

  const server = start({ marnel, args: [...UNCONFINED, '--engine', 'clangd', '--clangd', clangd], cwd: root });
  server.connection.sendRequest('initialize', initializeParams(root)).catch(() => {});
  // Exit only once the version is being asked.
  while (!fs.existsSync(path.join(marks, 'asked'))) await new Promise((resolve) => setTimeout(resolve, 10));
  await server.connection.sendNotification('exit');
  const exit = await server.stop();
  assert.equal(exit.code, 1, 'an exit without shutdown ends with 1');
  assert.ok(!fs.existsSync(path.join(marks, 'answered')), 'the server ended before clangd gave its version');
});
