// Time to first diagnostics and hover, definition and completion latency on
// the modules fixture, for marnel with clangd-22 behind it and for clangd-22
// alone on the same files, side by side.
// Usage: node bench_clangd.js --marnel <marnel> --clangd <clangd> [--requests N]
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const rpc = require('vscode-jsonrpc/node');
const { start, tempDir, fileUri, initializeParams, killAll, option } = require('../../server/lsp_client');

const marnel = path.resolve(option('--marnel'));
const clangd = option('--clangd', 'clangd-22');
const REQUESTS = Number(option('--requests', '100'));
const FIXTURE = path.join(__dirname, '..', '..', 'fixtures', 'clangd-modules');

function project() {
  const root = tempDir('marnel-bench-');
  for (const name of ['m.cppm', 'a.cpp']) fs.copyFileSync(path.join(FIXTURE, name), path.join(root, name));
  execFileSync(path.join(FIXTURE, 'make-database'), [root]);
  return root;
}

// clangd alone, as an editor would start it on this project.
function startClangd(root) {
  const child = spawn(clangd, ['--experimental-modules-support', `--compile-commands-dir=${root}`,
    '--background-index', '--header-insertion=never', '--log=error'], { cwd: root, stdio: ['pipe', 'pipe', 'ignore'] });
  const connection = rpc.createMessageConnection(new rpc.StreamMessageReader(child.stdout),
    new rpc.StreamMessageWriter(child.stdin));
  const diagnostics = [];
  connection.onNotification('textDocument/publishDiagnostics', (p) => diagnostics.push(p));
  connection.onRequest(() => null);
  connection.listen();
  return { connection, child, diagnostics, stop: () => { connection.dispose(); child.kill(); } };
}

function startMarnel(root) {
  const server = start({ marnel, args: ['--clangd', clangd], cwd: root });
  const diagnostics = [];
  server.connection.onNotification('textDocument/publishDiagnostics', (p) => diagnostics.push(p));
  server.connection.onRequest(() => null);
  return { connection: server.connection, diagnostics, stop: () => server.child.kill() };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

async function measure(kind) {
  const root = project();
  const server = kind === 'marnel' ? startMarnel(root) : startClangd(root);
  const { connection } = server;
  const uri = fileUri(path.join(root, 'a.cpp'));
  const began = performance.now();
  await connection.sendRequest('initialize', initializeParams(root));
  await connection.sendNotification('initialized', {});
  await connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(path.join(root, 'a.cpp'), 'utf8') },
  });
  while (!server.diagnostics.some((d) => d.uri === uri)) await sleep(2);
  const firstDiagnostics = performance.now() - began;
  // Warm: the module built and the file's AST ready.
  for (let i = 0; i < 50; ++i) {
    const h = await connection.sendRequest('textDocument/hover', { textDocument: { uri }, position: { line: 2, character: 20 } });
    if (JSON.stringify(h ?? '').includes('int f()')) break;
    await sleep(100);
  }
  const at = { textDocument: { uri }, position: { line: 2, character: 20 } };
  const out = { firstDiagnostics };
  for (const [name, method, params] of [
    ['hover', 'textDocument/hover', at],
    ['definition', 'textDocument/definition', at],
    ['completion', 'textDocument/completion', { textDocument: { uri }, position: { line: 2, character: 21 } }],
  ]) {
    const times = [];
    for (let i = 0; i < REQUESTS; ++i) {
      const t = performance.now();
      await connection.sendRequest(method, params);
      times.push(performance.now() - t);
    }
    out[name] = { median: percentile(times, 50), p95: percentile(times, 95) };
  }
  server.stop();
  return out;
}

(async () => {
  const alone = await measure('clangd');
  const withMarnel = await measure('marnel');
  const row = (label, a, b) =>
    console.log(`${label.padEnd(26)} ${b.toFixed(2).padStart(10)} ${a.toFixed(2).padStart(12)} ${(b / a).toFixed(2).padStart(8)}`);
  console.log(`modules fixture, ${REQUESTS} requests each; milliseconds`);
  console.log(`${''.padEnd(26)} ${'marnel'.padStart(10)} ${'clangd alone'.padStart(12)} ${'ratio'.padStart(8)}`);
  row('time to first diagnostics', alone.firstDiagnostics, withMarnel.firstDiagnostics);
  for (const name of ['hover', 'definition', 'completion']) {
    row(`${name} median`, alone[name].median, withMarnel[name].median);
    row(`${name} p95`, alone[name].p95, withMarnel[name].p95);
  }
  killAll();
  process.exit(0);
})().catch((e) => { console.error(e); killAll(); process.exit(1); });
