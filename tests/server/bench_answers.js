// Kept answers against clangd-22 on a generated project of 8 modules: hover,
// definition and completion latency through a real client, for marnel at a
// warm start before clangd-22 is ready (kept answers), for marnel once
// clangd-22 is ready, and for clangd-22 alone once ready; median and 99th
// percentile, and the ratios to clangd-22 alone. The server time of kept
// answers comes from marnel's own report.
// Usage: node bench_answers.js --marnel <marnel> --clangd <clangd> [--requests N]
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const rpc = require('vscode-jsonrpc/node');
const { start, tempDir, fileUri, initializeParams, killAll, option } = require('./lsp_client');

const marnel = path.resolve(option('--marnel'));
const clangd = option('--clangd', 'clangd-22');
const REQUESTS = Number(option('--requests', '40'));
const MODULES = 8;

// m0 … m7, each importing the one before, and main.cpp using the last.
function project() {
  const root = tempDir('marnel-bench-answers-');
  const entries = [];
  const entry = (name) => {
    const file = path.join(root, name);
    entries.push({ directory: root, file, arguments: ['clang++-22', '-std=c++23', '-c', file, '-o', `${file}.o`] });
  };
  for (let k = 0; k < MODULES; ++k) {
    // Standard headers in each module's global fragment: building the
    // module interfaces takes clangd-22 a while, as in real projects.
    const lines = ['module;', '#include <vector>', '#include <string>', '#include <map>', '#include <algorithm>',
      '#include <functional>', `export module m${k};`];
    if (k > 0) lines.push(`import m${k - 1};`);
    lines.push(`export struct Widget${k} {`, '  int value = 0;');
    for (let i = 0; i < 60; ++i) lines.push(`  int get_${i}() const { return value + ${i}; }`);
    lines.push('};');
    for (let i = 0; i < 60; ++i) lines.push(`export int f${k}_${i}(int v) { return v * ${i + 1}; }`);
    fs.writeFileSync(path.join(root, `m${k}.cppm`), lines.join('\n') + '\n');
    entry(`m${k}.cppm`);
  }
  const last = MODULES - 1;
  fs.writeFileSync(path.join(root, 'main.cpp'), [
    `import m${last};`,
    '',
    'int main() {',
    `  Widget${last} widget;`,
    `  int total = f${last}_3(widget.value);`,
    '  widget.get_1();',
    '  return total;',
    '}',
    '',
  ].join('\n'));
  entry('main.cpp');
  fs.writeFileSync(path.join(root, 'compile_commands.json'), JSON.stringify(entries));
  return root;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
};

function startClangd(root) {
  const child = spawn(clangd, ['--experimental-modules-support', `--compile-commands-dir=${root}`,
    '--header-insertion=never', '--log=error'], { cwd: root, stdio: ['pipe', 'pipe', 'ignore'] });
  const connection = rpc.createMessageConnection(new rpc.StreamMessageReader(child.stdout),
    new rpc.StreamMessageWriter(child.stdin));
  connection.onRequest(() => null);
  connection.onNotification(() => {});
  connection.listen();
  return { connection, stop: async () => { connection.dispose(); child.kill(); } };
}

function startMarnel(root, cacheDir) {
  const server = start({ marnel, args: ['--engine', 'clangd', '--clangd', clangd], cwd: root, cacheDir });
  server.connection.onRequest(() => null);
  return {
    connection: server.connection,
    stop: async () => {
      await server.connection.sendRequest('shutdown');
      await server.connection.sendNotification('exit');
      await server.stop();
    },
  };
}

const REQUESTS_OF = (uri) => [
  ['hover', 'textDocument/hover', { textDocument: { uri }, position: { line: 4, character: 16 } }],
  ['definition', 'textDocument/definition', { textDocument: { uri }, position: { line: 4, character: 16 } }],
  ['completion', 'textDocument/completion', { textDocument: { uri }, position: { line: 5, character: 9 } }],
];

async function opened(server, root) {
  const uri = fileUri(path.join(root, 'main.cpp'));
  await server.connection.sendRequest('initialize', initializeParams(root));
  await server.connection.sendNotification('initialized', {});
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(path.join(root, 'main.cpp'), 'utf8') },
  });
  return uri;
}

// Until the compiler's hover names the function: every module built.
async function untilReady(server, uri) {
  for (let i = 0; i < 600; ++i) {
    const hover = await server.connection.sendRequest('textDocument/hover', REQUESTS_OF(uri)[0][2]);
    if (JSON.stringify(hover ?? '').includes(`f${MODULES - 1}_3`) && !JSON.stringify(hover).includes('marnel:')) return;
    await sleep(200);
  }
  throw new Error('the compiler never answered the hover');
}

async function sample(server, uri, rounds) {
  const out = { hover: [], definition: [], completion: [] };
  for (let i = 0; i < rounds; ++i) {
    for (const [name, method, params] of REQUESTS_OF(uri)) {
      const t0 = performance.now();
      await server.connection.sendRequest(method, params);
      out[name].push(performance.now() - t0);
    }
  }
  return out;
}

async function main() {
  const root = project();
  const cacheDir = tempDir('marnel-bench-answers-cache-');

  // clangd-22 alone, once ready.
  let server = startClangd(root);
  let uri = await opened(server, root);
  await untilReady(server, uri);
  const alone = await sample(server, uri, REQUESTS);
  await server.stop();

  // marnel once ready; its answers are kept and saved at shut-down.
  server = startMarnel(root, cacheDir);
  uri = await opened(server, root);
  await untilReady(server, uri);
  const ready = await sample(server, uri, REQUESTS);
  await server.stop();

  // A warm start: asked at once, before clangd-22 has built the modules.
  // The first of each kind waits for the kept-answer wait; the rest are
  // served at once while its check is out.
  server = startMarnel(root, cacheDir);
  uri = await opened(server, root);
  await sample(server, uri, 1);
  const kept = await sample(server, uri, REQUESTS);
  const report = (await server.connection.sendRequest('cxxModules/report', { redact: false })).roots[0];
  await server.stop();
  killAll();

  const row = (label, values) => `${label.padEnd(34)} ${percentile(values, 50).toFixed(2).padStart(8)} ${percentile(values, 99).toFixed(2).padStart(8)}`;
  console.log(`generated project: ${MODULES} modules, ${REQUESTS} requests of each kind; client round trip in ms`);
  console.log(`${''.padEnd(34)} ${'median'.padStart(8)} ${'p99'.padStart(8)}`);
  for (const name of ['hover', 'definition', 'completion']) {
    console.log(row(`${name}: marnel, kept (warm start)`, kept[name]));
    console.log(row(`${name}: marnel, clangd-22 ready`, ready[name]));
    console.log(row(`${name}: clangd-22 alone`, alone[name]));
    const ratio = (p) => (percentile(kept[name], p) / percentile(alone[name], p)).toFixed(2);
    console.log(`${name}: kept / clangd-22 alone = ${ratio(50)} (median), ${ratio(99)} (p99)`);
  }
  const cache = report.answerCache;
  console.log(`kept answers served: ${JSON.stringify(cache.answers)}`);
  console.log(`completions at the warm start: ${JSON.stringify(report.completion)}`);
  // Whole milliseconds from the request's arrival: the first of each kind
  // includes the kept-answer wait (the budget), the others none.
  console.log(`server time of kept answers (ms): ${JSON.stringify(cache.fromCache)}`);
}

main().catch((error) => {
  console.error(error);
  killAll();
  process.exit(1);
});
