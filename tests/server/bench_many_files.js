// Many open files the build does not describe, as a session restore or an
// agent opens them: N sources beside a small compile database, opened at
// once through a real client (vscode-jsonrpc). Measured: the time until every
// open is taken in (a hover answered after the last one), hover latency on a
// described file while the server takes the opens into its plan (median,
// 99th percentile, worst), the time of a hover on one of the opened files,
// and the time `shutdown` takes to be answered; from the server's debug log,
// how many replans ran and how long each held the session thread.
// With the clangd engine the same session is then run against clangd alone
// (the same files, the same requests, clangd started as marnel starts it but
// reading the project's own database), so the figures can be read as ratios;
// --no-alone leaves that side out.
// Usage: node bench_many_files.js --marnel <marnel> [--files N] [--engine none|clangd --clangd <clangd>]
//        [--hovers N] [--quiet] [--no-alone] [--log <file>]
// --log keeps marnel's log of the run in <file>.
// With --check, the short form run from CTest: every request is answered and
// the opened files reach the plan; nothing about speed is asserted.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll, option } = require('./lsp_client');

const marnel = path.resolve(option('--marnel'));
const FILES = Number(option('--files', '10000'));
const HOVERS = Number(option('--hovers', '40'));
const engine = option('--engine', 'none');
const clangd = option('--clangd', 'clangd-22');
const check = process.argv.includes('--check');
const quiet = process.argv.includes('--quiet');
const alone = engine === 'clangd' && !check && !process.argv.includes('--no-alone');
const logFile = option('--log', '');

// A described main.cpp and util.cpp; N undescribed sources in 100 folders.
function project() {
  const root = tempDir('marnel-bench-many-');
  const described = ['main.cpp', 'util.cpp'];
  fs.writeFileSync(path.join(root, 'util.cpp'), 'int util_value(int v) { return v + 1; }\n');
  fs.writeFileSync(path.join(root, 'main.cpp'),
    'int util_value(int v);\nint main() {\n  int total = util_value(2);\n  return total;\n}\n');
  fs.writeFileSync(path.join(root, 'compile_commands.json'), JSON.stringify(described.map((name) => ({
    directory: root, file: path.join(root, name),
    arguments: ['clang++-22', '-std=c++23', '-c', path.join(root, name), '-o', path.join(root, `${name}.o`)],
  }))));
  const files = [];
  for (let i = 0; i < FILES; ++i) {
    const dir = path.join(root, 'extra', `d${i % 100}`);
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, `f${i}.cpp`);
    const text = `int extra_${i}(int v) {\n  int local_${i} = v * ${i};\n  return local_${i};\n}\n`;
    fs.writeFileSync(file, text);
    files.push({ file, text });
  }
  return { root, files };
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
};
const ms = (value) => `${value.toFixed(1)} ms`;

async function timed(promise) {
  const begin = process.hrtime.bigint();
  const value = await promise;
  return { value, ms: Number(process.hrtime.bigint() - begin) / 1e6 };
}

// One session: the described file opened and hovered, every file opened at
// once, hovers while they are taken in, a hover on an opened file, shutdown.
async function session(server, root, files) {
  server.connection.onRequest(() => null);
  const c = server.connection;
  await c.sendRequest('initialize', initializeParams(root));
  await c.sendNotification('initialized', {});
  const mainUri = fileUri(path.join(root, 'main.cpp'));
  await c.sendNotification('textDocument/didOpen', {
    textDocument: { uri: mainUri, languageId: 'cpp', version: 1, text: fs.readFileSync(path.join(root, 'main.cpp'), 'utf8') },
  });
  const hoverMain = () => c.sendRequest('textDocument/hover', { textDocument: { uri: mainUri }, position: { line: 2, character: 16 } });
  await hoverMain();

  const begin = process.hrtime.bigint();
  for (const { file, text } of files) {
    c.sendNotification('textDocument/didOpen', { textDocument: { uri: fileUri(file), languageId: 'cpp', version: 1, text } });
  }
  const first = await timed(hoverMain());
  const takenIn = Number(process.hrtime.bigint() - begin) / 1e6;

  // Hovers while the opens are planned (each open asks for a replan a
  // moment later): one every 100 ms.
  const latencies = [];
  for (let i = 0; i < HOVERS; ++i) {
    latencies.push((await timed(hoverMain())).ms);
    await new Promise((r) => setTimeout(r, 100));
  }
  const last = files[files.length - 1];
  const opened = await timed(c.sendRequest('textDocument/hover',
    { textDocument: { uri: fileUri(last.file) }, position: { line: 1, character: 8 } }));

  if (check) {
    // Every opened file reaches the plan as an open source, whatever the
    // order of replans; the report is asked until it does (bounded).
    const want = Math.min(FILES, 4096);
    let seen = 0;
    for (const end = Date.now() + 60000; Date.now() < end;) {
      const report = await c.sendRequest('cxxModules/report', { redact: false });
      seen = report.roots[0].plan.openSources.length;
      if (seen >= want) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(seen, want, 'the opened files are in the plan');
    assert.ok(opened.value === null || typeof opened.value === 'object');
  }

  // With every file in the plan, one more opened: what a replan then costs
  // (from marnel's debug log; clangd alone has no replans).
  let oneMoreReplanMs = null;
  if (!check && server.stderr().includes('replanned ')) {
    const extra = path.join(root, 'extra', 'one_more.cpp');
    fs.writeFileSync(extra, 'int one_more(int v) { return v; }\n');
    c.sendNotification('textDocument/didOpen',
      { textDocument: { uri: fileUri(extra), languageId: 'cpp', version: 1, text: fs.readFileSync(extra, 'utf8') } });
    const want = new RegExp(`replanned .* in (\\d+) us: [a-z ]+, ${files.length + 1} open sources`);
    // Only what came since is searched: the log is tens of MiB by now, and
    // a client slow to read it would hold the server up on its writes.
    let from = server.stderr().length;
    for (const end = Date.now() + 30000; Date.now() < end && oneMoreReplanMs === null;) {
      const log = server.stderr();
      const m = log.slice(Math.max(0, from - 200)).match(want);
      from = log.length;
      if (m) oneMoreReplanMs = Number(m[1]) / 1000;
      else await new Promise((r) => setTimeout(r, 50));
    }
  }

  const shutdown = await timed(c.sendRequest('shutdown'));
  await c.sendNotification('exit');
  const exit = await server.stop(30000);
  if (check) assert.equal(exit.code, 0);
  return {
    takenInMs: takenIn, hoverAfterOpensMs: first.ms,
    hoverMedianMs: percentile(latencies, 50), hoverP99Ms: percentile(latencies, 99), hoverWorstMs: Math.max(...latencies),
    hoverOpenedFileMs: opened.ms, shutdownMs: shutdown.ms, oneMoreReplanMs,
  };
}

function print(label, f) {
  console.log(`  ${label}:`);
  console.log(`    every open taken in, first hover answered: ${ms(f.takenInMs)} (hover ${ms(f.hoverAfterOpensMs)})`);
  console.log(`    hover on a described file, ${HOVERS} requests: median ${ms(f.hoverMedianMs)}, p99 ${ms(f.hoverP99Ms)}, worst ${ms(f.hoverWorstMs)}`);
  console.log(`    hover on an opened file: ${ms(f.hoverOpenedFileMs)}`);
  console.log(`    shutdown answered: ${ms(f.shutdownMs)}`);
  if (f.oneMoreReplanMs !== null) console.log(`    replan after one more file opened: ${ms(f.oneMoreReplanMs)}`);
}

async function main() {
  const { root, files } = project();
  const args = engine === 'clangd' ? ['--engine', 'clangd', '--clangd', clangd] : ['--engine', 'none'];
  if (!check) args.push('--log-level', 'debug');
  const server = start({ marnel, args, cwd: root });
  const measured = await session(server, root, files);
  if (logFile) fs.writeFileSync(logFile, server.stderr());

  // "replanned <root> in <us> us: patched|from scratch, <n> open sources"
  const replans = [...server.stderr().matchAll(/replanned .* in (\d+) us: (patched|from scratch)/g)]
    .map((m) => ({ ms: Number(m[1]) / 1000, patched: m[2] === 'patched' }));
  const replanMs = replans.map((r) => r.ms);
  const figures = {
    files: FILES, engine, ...measured,
    replans: replans.length, replansPatched: replans.filter((r) => r.patched).length,
    replanTotalMs: replanMs.reduce((a, b) => a + b, 0), replanWorstMs: replanMs.length ? Math.max(...replanMs) : 0,
  };
  if (alone) {
    // clangd as marnel starts it, on the project's own database at the root.
    const cacheDir = tempDir('marnel-bench-alone-');
    const own = start({
      marnel: clangd, cwd: root, env: { XDG_CACHE_HOME: cacheDir },
      args: [`--compile-commands-dir=${root}`, '--background-index', '--header-insertion=never', '--pretty=false',
        '-j=8', '--limit-results=1000'],
    });
    figures.alone = await session(own, root, files);
  }
  if (!quiet) {
    console.log(`${FILES} undescribed files opened (engine ${engine})`);
    print('marnel', measured);
    console.log(`    replans on the session thread: ${replans.length} (${figures.replansPatched} patched), ` +
      `total ${ms(figures.replanTotalMs)}, worst ${ms(figures.replanWorstMs)}`);
    if (figures.alone) {
      print(`${path.basename(clangd)} alone`, figures.alone);
      const ratio = (key) => (figures[key] / Math.max(figures.alone[key], 0.001)).toFixed(2);
      console.log(`  marnel / clangd alone: taken in ${ratio('takenInMs')}, hover median ${ratio('hoverMedianMs')}, ` +
        `p99 ${ratio('hoverP99Ms')}, worst ${ratio('hoverWorstMs')}, opened-file hover ${ratio('hoverOpenedFileMs')}`);
    }
  }
  console.log(JSON.stringify(figures));
}

main().then(() => process.exit(0), (error) => {
  console.error(error);
  killAll();
  process.exit(1);
});
