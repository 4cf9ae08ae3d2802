// The server's programs side by side, for scripts/bench-image: for each
// configuration (the native program, the image under a runner) the time from
// its start to the initialize reply (a fresh cache folder each start), and
// the latency of a hover on "import geometry;" answered by the core engine
// once the example project is read. Every session runs with --engine none,
// so no start waits on a clangd. Rounds alternate the configurations, each
// round starting with the next one, so a change of the machine's load falls
// on all of them alike. Prints a table of the medians over the rounds with
// their ratios to the first configuration and the load average seen at each
// round's start, then one JSON line of every round's figures.
//
// Usage: node bench_image.js --configs <file.json> --project <folder> [--rounds 3] [--runs 9] [--hovers 200]
//   each configuration: { "name", "program", "args": [...], "windows": bool, "env": {...},
//   "trivial": { "program", "args", "env" } (a trivial program under the same loader, timed beside) }
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, until, option } = require('./lsp_client');
const { median, alternate, trivialStart, trivialLines } = require('./bench_rounds');

const configs = JSON.parse(fs.readFileSync(option('--configs'), 'utf8'));
const project = option('--project');
const rounds = Number(option('--rounds', '3'));
const runs = Number(option('--runs', '9'));
const hovers = Number(option('--hovers', '200'));

const root = tempDir('marnel-bench-image-');
for (const name of fs.readdirSync(project)) {
  if (/\.(cppm|cpp)$/.test(name)) fs.copyFileSync(path.join(project, name), path.join(root, name));
}

const driveUri = (p) => 'file:///Z:' + p.split('/').map(encodeURIComponent).join('/');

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
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest(() => null);
  const params = initializeParams(root);
  params.rootUri = uriOf(root);
  params.workspaceFolders = [{ uri: uriOf(root), name: 'bench' }];
  await server.connection.sendRequest('initialize', params);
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

async function measure(config) {
  const starts = [];
  for (let i = 0; i < runs; ++i) starts.push((await session(config, 0)).started);
  const { times } = await session(config, hovers);
  const out = { start: median(starts), hover: median(times) };
  if (config.trivial) out.trivial = trivialStart(config.trivial, runs);
  return out;
}

(async () => {
  const { results, loads } = await alternate(configs, rounds, measure);
  const of = (name, key) => median(results[name].map((r) => r[key]));
  const base = configs[0].name;
  const cell = (name, key, digits) => {
    const value = of(name, key);
    if (value === null) return ''.padStart(22);
    return `${value.toFixed(digits)} ms ${(value / of(base, key)).toFixed(2)}x`.padStart(22);
  };
  console.log(`${rounds} rounds of ${runs} starts, load ${Math.min(...loads).toFixed(1)}-` +
    `${Math.max(...loads).toFixed(1)}; medians, ratios to ${base}`);
  console.log(`${''.padEnd(24)}${'to initialize'.padStart(22)}${'hover'.padStart(22)}`);
  for (const { name } of configs) console.log(`${name.padEnd(24)}${cell(name, 'start', 1)}${cell(name, 'hover', 3)}`);
  for (const line of trivialLines(configs, results)) console.log(line);
  console.log(JSON.stringify({ loads, results }));
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
