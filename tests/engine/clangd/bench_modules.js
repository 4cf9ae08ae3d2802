// Generated `import std` projects of several sizes (scripts/gen-modules-project)
// opened through a real LSP client, for marnel with clangd-22 behind it and
// for `clangd-22 --experimental-modules-support` alone on the same compile
// database, cold (empty caches) and warm (a second start over the first one's
// caches), side by side:
//   - time to the first diagnostics of main.cpp (and how many errors they hold),
//   - time until a hover on an imported function shows its declaration,
//   - time until module preparation is idle: marnel's log line "module
//     preparation idle (<root>): N of M modules prepared"; clangd alone
//     prepares modules while it builds main.cpp, so its figure is the hover's,
//   - references of m0's exported common_value (every module and main.cpp
//     call it: N + 3 with its declaration and definition), and the time
//     until that many were found,
//   - the errors in main.cpp's last diagnostics.
// Usage: node bench_modules.js --marnel <marnel> --clangd <clangd>
//          [--sizes 8,32,128] [--quick]
// --quick: 8 modules, cold only; the marnel side is reported as not ready
// when it answers no hover on an imported function in time, and the run
// fails only when clangd alone answers none.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const rpc = require('vscode-jsonrpc/node');
const { start, tempDir, fileUri, initializeParams, killAll, option } = require('../../server/lsp_client');

const quick = process.argv.slice(2).includes('--quick');
const marnel = path.resolve(option('--marnel'));
const clangd = option('--clangd', 'clangd-22');
const sizes = quick ? [8] : option('--sizes', '8,32,128').split(',').map(Number);
const GENERATOR = path.join(__dirname, '..', '..', '..', 'scripts', 'gen-modules-project');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const errors = (d) => d.diagnostics.filter((x) => (x.severity ?? 1) === 1).length;
const IDLE = /module preparation idle \((.*?)\): (\d+) of (\d+) modules prepared/;

function generate(count) {
  const root = tempDir(`marnel-bench-${count}-`);
  execFileSync(GENERATOR, [String(count), root], { stdio: 'ignore' });
  return root;
}

// clangd alone, as an editor would start it on the project's database, with
// a private temporary folder for the module files it builds.
function startClangd(root, tmp) {
  const child = spawn(clangd, ['--experimental-modules-support', `--compile-commands-dir=${root}`,
    '--background-index', '--header-insertion=never', '--log=error'],
  { cwd: root, stdio: ['pipe', 'pipe', 'ignore'], env: { ...process.env, TMPDIR: tmp } });
  const connection = rpc.createMessageConnection(new rpc.StreamMessageReader(child.stdout),
    new rpc.StreamMessageWriter(child.stdin));
  const server = { connection, diagnostics: [], idleAt: null, idleText: '' };
  connection.onNotification('textDocument/publishDiagnostics', (p) => server.diagnostics.push({ at: performance.now(), ...p }));
  connection.onRequest(() => null);
  connection.listen();
  server.stop = () => { connection.dispose(); child.kill('SIGKILL'); };
  return server;
}

function startMarnel(root, cacheDir, tmp) {
  const started = start({ marnel, args: ['--clangd', clangd], cwd: root, cacheDir, env: { TMPDIR: tmp } });
  const server = { connection: started.connection, diagnostics: [], idleAt: null, idleText: '' };
  server.connection.onNotification('textDocument/publishDiagnostics',
    (p) => server.diagnostics.push({ at: performance.now(), ...p }));
  server.connection.onRequest(() => null);
  // The idle line, from the log the server writes on its error output: only
  // the new text (and the unfinished line before it) is searched, since the
  // whole log grows to megabytes and searching it each time would slow this
  // client down.
  let tail = '';
  started.child.stderr.on('data', (d) => {
    const text = tail + d;
    tail = text.slice(text.lastIndexOf('\n') + 1);
    const match = server.idleAt === null ? IDLE.exec(text) : null;
    if (match) {
      server.idleAt = performance.now();
      server.idleText = `${match[2]} of ${match[3]}`;
    }
  });
  server.stop = () => started.child.kill('SIGKILL');
  return server;
}

async function until(test, limitMs) {
  const end = performance.now() + limitMs;
  while (performance.now() < end) {
    const value = test();
    if (value) return value;
    await sleep(20);
  }
  return null;
}

// One start of one server on one project; every figure in ms from the start.
async function measure(kind, root, count, state) {
  const limit = 120000 + 2000 * count;
  const began = performance.now();
  const server = kind === 'marnel' ? startMarnel(root, state.cache, state.tmp) : startClangd(root, state.tmp);
  const { connection } = server;
  const main = path.join(root, 'main.cpp');
  const text = fs.readFileSync(main, 'utf8');
  const uri = fileUri(main);
  const out = { first: null, firstErrors: null, lastErrors: null, hover: null, idle: null, idleText: '', references: 0, referencesAt: null };
  try {
    await connection.sendRequest('initialize', initializeParams(root));
    await connection.sendNotification('initialized', {});
    await connection.sendNotification('textDocument/didOpen',
      { textDocument: { uri, languageId: 'cpp', version: 1, text } });
    const first = await until(() => server.diagnostics.find((d) => d.uri === uri), limit);
    if (!first) return out;
    out.first = first.at - began;
    out.firstErrors = errors(first);
    // Hover on the imported function: its declaration is known, so the
    // modules main.cpp imports were prepared.
    const lines = text.split('\n');
    const line = lines.findIndex((l) => l.includes('common_value('));
    const at = { textDocument: { uri }, position: { line, character: lines[line].indexOf('common_value') + 2 } };
    const hoverEnd = performance.now() + (quick ? 60000 : limit);
    while (performance.now() < hoverEnd) {
      const hover = await connection.sendRequest('textDocument/hover', at);
      if (JSON.stringify(hover ?? '').includes('int common_value(int')) {
        out.hover = performance.now() - began;
        break;
      }
      await sleep(100);
    }
    if (kind === 'marnel') {
      await until(() => server.idleAt, quick ? 30000 : limit);
      if (server.idleAt !== null) {
        out.idle = server.idleAt - began;
        out.idleText = server.idleText;
      }
    } else {
      out.idle = out.hover;
    }
    // References of common_value from its call in main.cpp, until all are
    // found (the background index may still be reading the other units).
    const params = { ...at, context: { includeDeclaration: true } };
    // Polled until all are found, or the count has not grown for a while
    // once some were.
    const expected = count + 3;
    const end = performance.now() + (quick ? 60000 : limit);
    const patience = quick ? 10000 : 30000;
    let grown = null;
    while (performance.now() < end && (grown === null || performance.now() - grown < patience)) {
      const found = await connection.sendRequest('textDocument/references', params);
      const n = Array.isArray(found) ? found.length : 0;
      if (n > out.references) {
        out.references = n;
        out.referencesAt = performance.now() - began;
        grown = performance.now();
      }
      if (n >= expected) break;
      await sleep(500);
    }
    const last = server.diagnostics.filter((d) => d.uri === uri).pop();
    out.lastErrors = last ? errors(last) : null;
    return out;
  } finally {
    server.stop();
  }
}

const ms = (v) => (v === null ? 'n/a' : v.toFixed(0));
const ratio = (a, b) => (a === null || b === null || b === 0 ? 'n/a' : (a / b).toFixed(2));

function row(label, m, c) {
  console.log(`${label.padEnd(44)} ${String(m).padStart(12)} ${String(c).padStart(14)} ${ratio(
    typeof m === 'number' ? m : null, typeof c === 'number' ? c : null).padStart(7)}`);
}

function table(count, phase, m, c) {
  const num = (v) => (v === null ? 'n/a' : Math.round(v));
  row(`${phase}: first diagnostics of main.cpp, ms`, num(m.first), num(c.first));
  row(`${phase}:   errors in them`, m.firstErrors ?? 'n/a', c.firstErrors ?? 'n/a');
  row(`${phase}: hover on common_value answered, ms`, num(m.hover), num(c.hover));
  row(`${phase}: modules prepared (idle), ms`, num(m.idle), num(c.idle));
  if (m.idleText) console.log(`${''.padEnd(6)}marnel: ${m.idleText} modules prepared`);
  row(`${phase}: references of common_value (of ${count + 3})`, m.references, c.references);
  row(`${phase}:   found after, ms`, num(m.referencesAt), num(c.referencesAt));
  row(`${phase}: errors in main.cpp's last diagnostics`, m.lastErrors ?? 'n/a', c.lastErrors ?? 'n/a');
}

let failed = false;
(async () => {
  console.log('generated import-std projects (scripts/gen-modules-project); ratio = marnel / clangd alone');
  for (const count of sizes) {
    const projects = { marnel: generate(count), clangd: generate(count) };
    const state = {
      marnel: { cache: tempDir('marnel-bench-cache-'), tmp: tempDir('marnel-bench-tmp-') },
      clangd: { tmp: tempDir('marnel-bench-tmp-') },
    };
    const results = {};
    for (const phase of quick ? ['cold'] : ['cold', 'warm']) {
      for (const kind of ['clangd', 'marnel']) {
        results[`${kind} ${phase}`] = await measure(kind, projects[kind], count, state[kind]);
      }
    }
    console.log(`\n${count} modules (${3 * count + 1} sources, ${count * 2 + 1} module units with std)`);
    console.log(`${''.padEnd(44)} ${'marnel'.padStart(12)} ${'clangd alone'.padStart(14)} ${'ratio'.padStart(7)}`);
    for (const phase of quick ? ['cold'] : ['cold', 'warm']) {
      const m = results[`marnel ${phase}`];
      const c = results[`clangd ${phase}`];
      if (quick && m.hover === null) {
        console.log(`${phase}: marnel not ready (no hover on an imported function)`);
      }
      table(count, phase, m, c);
    }
    for (const dir of Object.values(projects)) fs.rmSync(dir, { recursive: true, force: true });
    // The short form checks the generated project itself: clangd alone
    // must see it without errors.
    if (quick && results['clangd cold'].hover === null) failed = true;
  }
  killAll();
  process.exit(failed ? 1 : 0);
})().catch((e) => { console.error(e); killAll(); process.exit(1); });
