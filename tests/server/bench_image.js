// The server's programs side by side, for scripts/bench-image: for each
// configuration (the native program, the image under a runner) the time from
// its start to the initialize reply (a fresh cache folder each start), and
// the latency of a hover on "import geometry;" answered by the core engine
// once the example project is read. Every such session runs with --engine
// none, so no start waits on a clangd. A configuration with a pair also
// times the cold first hover of the server with the changed clangd of a
// payload (its image under the same runner, for an image): on a fresh copy
// of the example with the database its script writes (in Windows form for a
// Windows pair), with fresh cache folders, from didOpen of main.cpp to a
// hover on `area` that the engine answers. Rounds alternate the
// configurations, each round starting with the next one, so a change of
// the machine's load falls on all of them alike; --load N runs N busy loops
// beside them. Prints a table of the medians over the rounds with their
// ratios to the first configuration and the load average seen at each
// round's start, then one JSON line of every round's figures.
//
// Usage: node bench_image.js --configs <file.json> --project <folder> [--rounds 3] [--runs 9] [--hovers 200]
//                            [--load 0] [--work <folder>]
//   each configuration: { "name", "program", "args": [...], "windows": bool, "env": {...},
//   "trivial": { "program", "args", "env" } (a trivial program under the same loader, timed beside),
//   "pair": { "program", "args", "env", "against": name } (the server with the payload's clangd; its cold
//   hover is also set beside that of the configuration named) }
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, until, option } = require('./lsp_client');
const { median, alternate, trivialStart, trivialLines, busyLoops } = require('./bench_rounds');
const { drivePath, driveUri, exampleCopy, driveDatabase } = require('../clangd/windows_copy');

const configs = JSON.parse(fs.readFileSync(option('--configs'), 'utf8'));
const project = option('--project');
const rounds = Number(option('--rounds', '3'));
const runs = Number(option('--runs', '9'));
const hovers = Number(option('--hovers', '200'));
const load = Number(option('--load', '0'));
// Where the pairs' copies go: under Wine a file that is not there costs a
// read of its whole folder, so not the shared temporary folder.
const work = option('--work') ? path.resolve(option('--work')) : null;
const PAIR_LIMIT_MS = 300000;

const root = tempDir('marnel-bench-image-');
for (const name of fs.readdirSync(project)) {
  if (/\.(cppm|cpp)$/.test(name)) fs.copyFileSync(path.join(project, name), path.join(root, name));
}

// The initialize reply for a session on folder, which the server is told by
// its drive path under Wine; a server that ends first fails the run, since
// the reply would never come.
async function initialized(server, config, folder) {
  const uriOf = config.windows ? driveUri : fileUri;
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest(() => null);
  const params = initializeParams(folder);
  params.rootUri = uriOf(folder);
  params.workspaceFolders = [{ uri: uriOf(folder), name: 'bench' }];
  const ended = server.exited.then((how) => {
    throw new Error(`${config.name} ended before it answered initialize: ${JSON.stringify(how)}\n${server.stderr().slice(-4000)}`);
  });
  await Promise.race([ended, server.connection.sendRequest('initialize', params)]);
  ended.catch(() => {});
}

async function session(config, hoverCount) {
  const uriOf = config.windows ? driveUri : fileUri;
  const begun = process.hrtime.bigint();
  // A Windows program is given its cache folder by its drive path: one
  // without a drive is not absolute there, the server refuses it, and the
  // run would measure its fallback to a private folder.
  const cacheDir = tempDir('marnel-cache-');
  const env = { ...(config.env ?? {}) };
  if (config.windows) env.MARNEL_CACHE_DIR = 'Z:' + cacheDir.replaceAll('/', '\\');
  const server = start({ marnel: config.program, args: [...(config.args ?? []), '--engine', 'none'], cwd: root, cacheDir, env });
  await initialized(server, config, root);
  const started = Number(process.hrtime.bigint() - begun) / 1e6;
  await server.connection.sendNotification('initialized', {});
  const times = [];
  if (hoverCount > 0) {
    const main = path.join(root, 'main.cpp');
    const uri = uriOf(main);
    await server.connection.sendNotification('textDocument/didOpen', {
      textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(main, 'utf8') },
    });
    const ask = () => server.connection.sendRequest('textDocument/hover', { textDocument: { uri }, position: { line: 1, character: 9 } });
    const ready = await until(async () => JSON.stringify((await ask()) ?? '').includes('geometry.cppm'), 60000);
    if (!ready) throw new Error(`${config.name}: no module hover\n${server.stderr()}`);
    for (let i = 0; i < hoverCount; ++i) {
      const t = process.hrtime.bigint();
      await ask();
      times.push(Number(process.hrtime.bigint() - t) / 1e6);
    }
  }
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  const { code, signal } = await server.stop();
  if (code !== 0) throw new Error(`${config.name}: ended with ${code ?? signal}\n${server.stderr()}`);
  fs.rmSync(cacheDir, { recursive: true, force: true });
  return { started, times };
}

// The pair's cold first hover in ms from didOpen, on a fresh copy of the
// example with fresh cache folders.
async function pairHover(config) {
  const top = fs.mkdtempSync(path.join(work ?? tempDir('marnel-bench-pair-'), 'pair-'));
  const copy = exampleCopy(path.resolve(project, '..', '..'), top);
  const spell = config.windows ? drivePath : (p) => p;
  const uriOf = config.windows ? driveUri : fileUri;
  if (config.windows) driveDatabase(copy);
  const cacheDir = path.join(top, 'cache');
  fs.mkdirSync(cacheDir);
  const { pair } = config;
  const server = start({ marnel: pair.program, args: pair.args ?? [], cwd: copy, cacheDir,
    env: { ...(pair.env ?? {}), MARNEL_CACHE_DIR: spell(cacheDir) } });
  await initialized(server, config, copy);
  await server.connection.sendNotification('initialized', {});
  const main = path.join(copy, 'main.cpp');
  const uri = uriOf(main);
  const opened = process.hrtime.bigint();
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(main, 'utf8') },
  });
  const at = { textDocument: { uri }, position: { line: 7, character: 44 } };
  const answered = await until(async () =>
    /function `area`/.test(JSON.stringify((await server.connection.sendRequest('textDocument/hover', at)) ?? '')), PAIR_LIMIT_MS);
  const took = Number(process.hrtime.bigint() - opened) / 1e6;
  if (!answered) throw new Error(`${config.name}: the pair answered no hover on area\n${server.stderr().slice(-4000)}`);
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  const { code, signal } = await server.stop();
  if (code !== 0) throw new Error(`${config.name}: the pair ended with ${code ?? signal}\n${server.stderr().slice(-4000)}`);
  fs.rmSync(top, { recursive: true, force: true });
  return took;
}

async function measure(config) {
  const starts = [];
  for (let i = 0; i < runs; ++i) starts.push((await session(config, 0)).started);
  const { times } = await session(config, hovers);
  const out = { start: median(starts), hover: median(times) };
  if (config.trivial) out.trivial = trivialStart(config.trivial, runs);
  if (config.pair) out.pair = await pairHover(config);
  return out;
}

(async () => {
  busyLoops(load);
  const { results, loads } = await alternate(configs, rounds, measure);
  const of = (name, key) => median(results[name].map((r) => r[key] ?? null));
  const base = configs[0].name;
  const cell = (name, key, digits) => {
    const value = of(name, key);
    if (value === null) return ''.padStart(22);
    const ratio = of(base, key) ? ` ${(value / of(base, key)).toFixed(2)}x` : '';
    return `${value.toFixed(digits)} ms${ratio}`.padStart(22);
  };
  const pairs = configs.some((c) => c.pair);
  console.log(`${rounds} rounds of ${runs} starts, load ${Math.min(...loads).toFixed(1)}-` +
    `${Math.max(...loads).toFixed(1)}${load ? ` beside ${load} busy loops` : ''}; medians, ratios to ${base}`);
  console.log(`${''.padEnd(24)}${'to initialize'.padStart(22)}${'hover'.padStart(22)}` +
    `${pairs ? 'cold hover, clangd'.padStart(22) : ''}`);
  for (const { name } of configs) {
    console.log(`${name.padEnd(24)}${cell(name, 'start', 1)}${cell(name, 'hover', 3)}${pairs ? cell(name, 'pair', 0) : ''}`);
  }
  for (const { name, pair } of configs) {
    if (!pair?.against || of(name, 'pair') === null || !of(pair.against, 'pair')) continue;
    console.log(`${name.padEnd(24)}cold hover with clangd ${(of(name, 'pair') / of(pair.against, 'pair')).toFixed(2)}x ` +
      `${pair.against}'s`);
  }
  for (const line of trivialLines(configs, results)) console.log(line);
  console.log(JSON.stringify({ loads, results }));
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
