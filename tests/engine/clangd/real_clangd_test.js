// marnel with the real clangd-22 behind it, driven by a real LSP client on
// the modules fixture: interface m exporting int f(), a.cpp importing it.
// Usage: node real_clangd_test.js <marnel> <clangd>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { start, tempDir, fileUri, initializeParams, killAll } = require('../../server/lsp_client');

const marnel = process.argv[2] && path.resolve(process.argv[2]);
const clangd = process.argv[3];
if (!marnel || !clangd) throw new Error('usage: node real_clangd_test.js <marnel> <clangd>');
test.after(killAll);

const FIXTURE = path.join(__dirname, '..', '..', 'fixtures', 'clangd-modules');

function project() {
  const root = tempDir('marnel-clangd-');
  for (const name of ['m.cppm', 'a.cpp']) fs.copyFileSync(path.join(FIXTURE, name), path.join(root, name));
  execFileSync(path.join(FIXTURE, 'make-database'), [root]);
  return root;
}

async function opened(server, root) {
  await server.connection.sendRequest('initialize', initializeParams(root));
  await server.connection.sendNotification('initialized', {});
  const uri = fileUri(path.join(root, 'a.cpp'));
  const text = fs.readFileSync(path.join(root, 'a.cpp'), 'utf8');
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri, languageId: 'cpp', version: 1, text },
  });
  return { uri, text };
}

async function shutDown(server) {
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  return server.stop();
}

function logText(server) { return server.logs().join('') + server.stderr(); }

// The clangd engine's part of the server report.
async function clangdReport(server) {
  const report = await server.connection.sendRequest('cxxModules/report', { redact: false });
  const found = [];
  (function walk(v) {
    if (Array.isArray(v)) v.forEach(walk);
    else if (v && typeof v === 'object') {
      if (v.id === 'clangd' && v.detail) found.push(v.detail);
      Object.values(v).forEach(walk);
    }
  })(report);
  assert.equal(found.length, 1);
  return found[0];
}

test('hover on an imported function answers its declaration; a syntax error is published', async () => {
  const root = project();
  const server = start({ marnel, args: ['--clangd', clangd], cwd: root });
  const { uri, text } = await opened(server, root);
  // Until clangd has built m, the hover may come back empty: ask again.
  let hover = null;
  for (let i = 0; i < 60 && !JSON.stringify(hover ?? '').includes('int f()'); ++i) {
    hover = await server.connection.sendRequest('textDocument/hover', { textDocument: { uri }, position: { line: 2, character: 20 } });
    if (!JSON.stringify(hover ?? '').includes('int f()')) await new Promise((r) => setTimeout(r, 500));
  }
  assert.equal(hover.contents.kind, 'markdown');
  assert.match(hover.contents.value, /int f\(\)/);

  await server.connection.sendNotification('textDocument/didChange', {
    textDocument: { uri, version: 2 },
    contentChanges: [{ text: text.replace('return f();', 'return f() +;') }],
  });
  const published = await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' &&
    m.params.uri === uri && m.params.diagnostics.some((d) => d.severity === 1), 30000);
  assert.ok(published.params.diagnostics.some((d) => d.severity === 1 && d.range.start.line === 2));

  const engine = await clangdReport(server);
  assert.equal(engine.state, 'ready');
  assert.equal(engine.version, '22.1.8');
  assert.deepEqual(engine.issues, []);
  assert.deepEqual(engine.notices.map((n) => n.code), ['engine-version-untested']);
  assert.equal(engine.workarounds.length, 14);
  assert.ok(engine.arguments.includes('--experimental-modules-support'));

  assert.equal((await shutDown(server)).code, 0);
  const log = logText(server);
  assert.match(log, /clangd 22\.1\.8 at /);
  assert.match(log, /workarounds for clangd 22\.1\.8: WA-CLANGD-001/);
  assert.doesNotMatch(log, /Unknown command line argument/);
});

test('an option clangd rejects is one clear issue, and clangd is not started again', async () => {
  const root = project();
  const server = start({ marnel, args: ['--clangd', clangd], cwd: root,
    env: { MARNEL_ENGINE_ARGUMENTS: '--no-such-option' } });
  await opened(server, root);
  // Long enough for a restart, were one made.
  await new Promise((r) => setTimeout(r, 2500));
  const { issues } = await clangdReport(server);
  assert.deepEqual(issues.map((i) => i.code), ['engine-incompatible']);
  assert.match(issues[0].message, /does not accept the option --no-such-option/);
  assert.equal((await shutDown(server)).code, 0);
  const log = logText(server);
  assert.match(log, /Unknown command line argument '--no-such-option'/);
  assert.doesNotMatch(log, /restarting clangd/);
});
