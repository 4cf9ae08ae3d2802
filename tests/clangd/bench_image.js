// The changed clangd's programs side by side, for scripts/bench-clangd-image:
// for each configuration (the native program, the image under a runner) the
// time from its start to the initialize reply, and on a generated 8-module
// `import std` project (scripts/gen-modules-project) the first correct hover
// on the last module's function from didOpen, cold (a fresh copy of the
// project, so nothing is kept in its owned module cache, its module memos or
// its temporary folder) and warm (the same copy again), then the steady
// latency of that hover asked many times in a row once the server is idle.
// The background index is off, so only the editor's file is built. Rounds
// alternate the configurations, each round starting with the next one.
// Prints a table of the medians over the rounds, each with its ratio to the
// first configuration, and the load average seen at each round's start.
//
// A Windows configuration sees its copy by its drive path (Wine's Z:), with a
// database in Windows form. No compiler of such a database starts under
// Wine, so its commands name the native compiler's search list themselves
// (-nostdinc and each folder by -isystem) and its target, and clangd asks
// the driver for none of it; the parse is the same.
//
// Usage: node bench_image.js --configs <file.json> [--rounds 3] [--starts 9] [--hovers 200] [--size 8] [--work <folder>]
//   each configuration: { "name", "program", "args": [...], "windows": bool,
//   "hovers": bool (false: starts only), "env": {...},
//   "trivial": { "program", "args", "env" } (a trivial program under the same loader, timed beside) }
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { start, tempDir, fileUri, option } = require('../server/lsp_client');
const { median, alternate, trivialStart, trivialLines } = require('../server/bench_rounds');
const { lastModuleHover } = require('../server/first_hover');
const { drivePath, driveUri } = require('./windows_copy');

const configs = JSON.parse(fs.readFileSync(option('--configs'), 'utf8'));
const rounds = Number(option('--rounds', '3'));
const starts = Number(option('--starts', '9'));
const hovers = Number(option('--hovers', '200'));
const size = Number(option('--size', '8'));
// Where the copies go. Under Wine a file that is not there costs a read of
// its whole folder (the search for another case of its name), and clangd
// asks for style and configuration files in every folder above a file, so
// a copy in a folder of thousands of entries, as a shared temporary folder
// is, measures that folder.
const work = option('--work') ? path.resolve(option('--work')) : null;
const GENERATOR = path.join(__dirname, '..', '..', 'scripts', 'gen-modules-project');
const LIMIT_MS = 300000;

const now = () => Number(process.hrtime.bigint()) / 1e6;

// The native compiler's include search list for C++ with libc++, in order.
let windowsIncludes = null;
function includesForWindows() {
  if (!windowsIncludes) {
    const result = spawnSync('clang++-22',
      ['-std=c++23', '-stdlib=libc++', '-E', '-v', '-x', 'c++', '/dev/null', '-o', '/dev/null'], { encoding: 'utf8' });
    const text = result.stderr;
    const begin = text.indexOf('#include <...> search starts here:');
    const end = text.indexOf('End of search list.');
    if (result.status !== 0 || begin < 0 || end < begin) throw new Error(`no search list from clang++-22\n${text}`);
    windowsIncludes = text.slice(begin, end).split('\n').slice(1).map((l) => l.trim()).filter(Boolean)
      .map((p) => path.resolve(p));
  }
  return windowsIncludes;
}

// A fresh copy of the project for one configuration, with its own state
// folders; in Windows form for a Windows configuration.
function project(config) {
  const top = work ? fs.mkdtempSync(path.join(work, 'copy-')) : tempDir('marnel-bench-clangd-image-');
  const root = path.join(top, 'project');
  execFileSync(GENERATOR, [String(size), root], { stdio: 'ignore' });
  const state = { top, root, tmp: path.join(top, 'tmp'), memos: path.join(top, 'memos') };
  for (const dir of [state.tmp, state.memos]) fs.mkdirSync(dir);
  if (config.windows) {
    const database = JSON.parse(fs.readFileSync(path.join(root, 'compile_commands.json'), 'utf8'));
    const spell = (a) => (a.startsWith('/') ? drivePath(a) : a);
    const own = ['--target=x86_64-pc-linux-gnu', '-nostdinc', ...includesForWindows().flatMap((p) => ['-isystem', drivePath(p)])];
    for (const entry of database) {
      const [compiler, ...rest] = entry.arguments;
      entry.directory = spell(entry.directory);
      entry.file = spell(entry.file);
      entry.arguments = [compiler, ...own, ...rest.filter((a) => a !== '-stdlib=libc++').map(spell)];
    }
    fs.writeFileSync(path.join(root, 'compile_commands.json'), JSON.stringify(database, null, 2));
  }
  return state;
}

// The user's cache folder, one for the whole run as a user has one: the
// runner keeps the digest of an image it has seen there, which a start
// from a snapshot needs and a fresh folder would make it compute again.
let sharedCache = null;
function userCache() {
  if (!sharedCache) {
    sharedCache = work ? path.join(work, 'user-cache') : tempDir('marnel-bench-clangd-image-cache-');
    fs.mkdirSync(sharedCache, { recursive: true });
  }
  return sharedCache;
}

function launch(config, state) {
  const spell = config.windows ? drivePath : (p) => p;
  // The input recheck window is the one marnel gives this clangd.
  const args = [...config.args, '--experimental-modules-support', `--compile-commands-dir=${spell(state.root)}`,
    '--background-index=false', '--header-insertion=never', '--log=error', `--module-memo-dir=${spell(state.memos)}`,
    '--module-input-recheck=10'];
  // A Windows program takes its temporary folder from Wine (whose own server
  // would put its socket in a TMPDIR given in Windows form).
  const env = { ...(config.windows ? {} : { TMPDIR: state.tmp, XDG_CACHE_HOME: userCache() }), ...(config.env ?? {}) };
  return start({ marnel: config.program, args, cwd: state.root, cacheDir: path.join(state.top, 'cache'), env });
}

async function initialize(server, config, root) {
  const uriOf = config.windows ? driveUri : fileUri;
  server.connection.onRequest(() => null);
  // A server that ends first fails the run: the reply would never come.
  const ended = server.exited.then((how) => {
    throw new Error(`${config.name} ended before it answered initialize: ${JSON.stringify(how)}\n${server.stderr().slice(-4000)}`);
  });
  await Promise.race([ended, server.connection.sendRequest('initialize', {
    processId: process.pid, rootUri: uriOf(root),
    capabilities: { textDocument: { hover: { contentFormat: ['markdown', 'plaintext'] } } },
    workspaceFolders: [{ uri: uriOf(root), name: path.basename(root) }],
  })]);
  ended.catch(() => {});
  await server.connection.sendNotification('initialized', {});
}

async function end(server, config) {
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  const ended = await server.stop();
  if (ended.code !== 0) throw new Error(`${config.name} ended with ${JSON.stringify(ended)}\n${server.stderr().slice(-4000)}`);
}

// The time from the start to the initialize reply, in a fresh folder.
async function startTime(config) {
  const state = project(config);
  const begun = now();
  const server = launch(config, state);
  await initialize(server, config, state.root);
  const took = now() - begun;
  await end(server, config);
  fs.rmSync(state.top, { recursive: true, force: true });
  return took;
}

// The processor time a process has used, in clock ticks.
function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

// Resolves once the process has used no processor time for half a second:
// after its first answer clangd goes on indexing the standard library for a
// while, and a steady hover is one asked of an idle server.
async function settled(pid) {
  const end = now() + LIMIT_MS;
  let last = cpuTicks(pid);
  let quiet = 0;
  while (quiet < 5 && now() < end) {
    await new Promise((r) => setTimeout(r, 100));
    const ticks = cpuTicks(pid);
    quiet = ticks === last ? quiet + 1 : 0;
    last = ticks;
  }
}

// One session on a copy: the first correct hover from didOpen (asked again
// 10 ms after each wrong answer), then `steady` more of it, each timed.
async function hoverSession(config, state, steady) {
  const server = launch(config, state);
  await initialize(server, config, state.root);
  const target = lastModuleHover(state.root, size);
  if (config.windows) target.at.textDocument.uri = driveUri(path.join(state.root, 'main.cpp'));
  const main = path.join(state.root, 'main.cpp');
  const opened = now();
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri: target.at.textDocument.uri, languageId: 'cpp', version: 1, text: fs.readFileSync(main, 'utf8') },
  });
  const ask = () => server.connection.sendRequest('textDocument/hover', target.at).catch(() => null);
  let first = null;
  while (now() - opened < LIMIT_MS) {
    if (JSON.stringify((await ask()) ?? '').includes(target.expect)) {
      first = now() - opened;
      break;
    }
    await new Promise((r) => setTimeout(r, 10));
  }
  if (first === null) throw new Error(`${config.name}: no correct hover in ${LIMIT_MS} ms\n${server.stderr().slice(-4000)}`);
  if (steady > 0) await settled(server.child.pid);
  const times = [];
  for (let i = 0; i < steady; ++i) {
    const t = now();
    const answer = await ask();
    times.push(now() - t);
    if (!JSON.stringify(answer ?? '').includes(target.expect)) throw new Error(`${config.name}: a steady hover went wrong`);
  }
  await end(server, config);
  return { first, steady: median(times) };
}

async function measure(config) {
  const startTimes = [];
  for (let i = 0; i < starts; ++i) startTimes.push(await startTime(config));
  const out = { start: median(startTimes) };
  if (config.trivial) out.trivial = trivialStart(config.trivial, starts);
  if (config.hovers !== false) {
    const state = project(config);
    out.cold = (await hoverSession(config, state, 0)).first;
    const warm = await hoverSession(config, state, hovers);
    out.warm = warm.first;
    out.steady = warm.steady;
    fs.rmSync(state.top, { recursive: true, force: true });
  }
  return out;
}

(async () => {
  const { results, loads } = await alternate(configs, rounds, measure);
  const of = (name, key) => median(results[name].map((r) => r[key] ?? null));
  const base = configs[0].name;
  const cell = (name, key, unit, digits) => {
    const value = of(name, key);
    if (value === null) return ''.padStart(22);
    const ratio = of(base, key) ? ` ${(value / of(base, key)).toFixed(2)}x` : '';
    return `${(unit === 's' ? value / 1000 : value).toFixed(digits)} ${unit}${ratio}`.padStart(22);
  };
  console.log(`${size}-module import std project, ${rounds} rounds, load ${Math.min(...loads).toFixed(1)}-` +
    `${Math.max(...loads).toFixed(1)}; medians, ratios to ${base}`);
  console.log(`${''.padEnd(24)}${'to initialize'.padStart(22)}${'cold first hover'.padStart(22)}` +
    `${'warm first hover'.padStart(22)}${'steady hover'.padStart(22)}`);
  for (const { name } of configs) {
    console.log(`${name.padEnd(24)}${cell(name, 'start', 'ms', 1)}${cell(name, 'cold', 's', 2)}` +
      `${cell(name, 'warm', 's', 2)}${cell(name, 'steady', 'ms', 3)}`);
  }
  for (const line of trivialLines(configs, results)) console.log(line);
  console.log(JSON.stringify({ loads, results }));
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
