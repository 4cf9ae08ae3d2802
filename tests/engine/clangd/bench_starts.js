// The start benchmark of bench_modules.js --starts: the first correct hover
// on an imported name, in ms from the server's spawn, of marnel with its
// payload's clangd beside `clangd-22 --experimental-modules-support` alone,
// in rounds where the two take turns, each figure as a ratio to clangd-22
// alone in the same round, with the load average of the round and the
// build floor beside it:
//   - a second project on a machine that served one: a fresh project folder
//     opened on the caches a first project of the same shape left (8 and 32
//     generated `import std` modules, and examples/modules);
//   - a first project cold, 32 and 128 small modules: nothing of marnel's
//     caches but the payload's remembered digest, once on a quiet machine
//     and once beside busy loops of twice the cores, which this benchmark
//     starts and always stops;
//   - the first start ever, on examples/modules: nothing of marnel's caches
//     and no remembered payload digest;
//   - warm: a second start on the same project and caches (8 and 32).
// The build floor compiles the module files main.cpp reaches with
// `clang++-22 --precompile` in dependency order, as many at once as marnel
// gives clangd workers, then main.cpp with -fsyntax-only: what a cold start
// cannot go below. For marnel each scenario also prints the steps of its
// last start that the log times.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { start, tempDir, fileUri, initializeParams, option } = require('../../server/lsp_client');
const { lastModuleHover, pollHover, startSteps } = require('../../server/first_hover');
const { median } = require('../../server/bench_rounds');

const SCRIPTS = path.join(__dirname, '..', '..', '..', 'scripts');
const EXAMPLE = path.join(__dirname, '..', '..', '..', 'examples', 'modules');
const MARNEL = 'marnel';
const BASE = 'clangd-22';
const FLOOR = 'floor';
const CORES = os.availableParallelism();
// The -j marnel gives clangd on this machine (engine_workers, balanced).
const JOBS = CORES <= 2 ? 2 : CORES <= 9 ? CORES - 1 : 8;

// A project to open: its root, the database clangd alone and the floor read
// (the one its build would write, with the std module listed), and the
// hover that is correct once main.cpp's imports are built.
function generated(count, small) {
  const root = tempDir(`marnel-starts-${count}${small ? 's' : ''}-`);
  execFileSync(path.join(SCRIPTS, 'gen-modules-project'), [...(small ? ['--small'] : []), String(count), root],
    { stdio: 'ignore' });
  return { root, database: root, target: lastModuleHover(root, count) };
}

function example() {
  const root = tempDir('marnel-starts-example-');
  fs.cpSync(EXAMPLE, root, { recursive: true });
  const sources = ['geometry-shapes.cppm', 'geometry.cppm', 'geometry.cpp', 'report.cppm', 'main.cpp'];
  execFileSync(path.join(SCRIPTS, 'write-compile-commands'), ['--std-entry', root, ...sources], { stdio: 'ignore' });
  const database = tempDir('marnel-starts-db-');
  fs.renameSync(path.join(root, 'compile_commands.json'), path.join(database, 'compile_commands.json'));
  // marnel opens it as a user does after the example's own script
  // (make-compile-commands): std comes from the standard library's manifest.
  execFileSync(path.join(SCRIPTS, 'write-compile-commands'), [root, ...sources], { stdio: 'ignore' });
  const main = path.join(root, 'main.cpp');
  const lines = fs.readFileSync(main, 'utf8').split('\n');
  const line = lines.findIndex((l) => l.includes('describe('));
  return { root, database, target: { at: { textDocument: { uri: fileUri(main) },
    position: { line, character: lines[line].indexOf('describe(') + 1 } }, expect: 'describe(' } };
}

// The caches of one machine and user; `digest` keeps the payload's
// remembered digest (a machine where marnel started before).
function machine(digest = null) {
  const state = { cache: tempDir('marnel-starts-cache-'), tmp: tempDir('marnel-starts-tmp-'),
    xdg: tempDir('marnel-starts-xdg-') };
  if (digest) fs.writeFileSync(path.join(state.cache, 'payload-integrity.json'), digest);
  return state;
}
let rememberedDigest = null;
function keepDigest(state) {
  try {
    rememberedDigest = fs.readFileSync(path.join(state.cache, 'payload-integrity.json'));
  } catch {
    // A start that checked nothing leaves none.
  }
}

// One start to the first correct hover; null when none came within the limit.
async function hoverStart(config, kind, project, state, label) {
  const began = performance.now();
  const env = { TMPDIR: state.tmp, XDG_CACHE_HOME: state.xdg };
  const server = kind === MARNEL
    ? start({ marnel: config.marnel, cwd: project.root, cacheDir: state.cache, env })
    : start({ marnel: config.clangd, cwd: project.root, cacheDir: state.cache, env,
      args: ['--experimental-modules-support', `--compile-commands-dir=${project.database}`, '--background-index',
        '--header-insertion=never', '--log=error'] });
  const { connection } = server;
  const main = path.join(project.root, 'main.cpp');
  try {
    const initAt = Date.now();
    await connection.sendRequest('initialize', initializeParams(project.root));
    await connection.sendNotification('initialized', {});
    await connection.sendNotification('textDocument/didOpen',
      { textDocument: { uri: fileUri(main), languageId: 'cpp', version: 1, text: fs.readFileSync(main, 'utf8') } });
    const ms = await pollHover(connection, project.target, began, config.limit);
    const steps = kind === MARNEL ? startSteps(server.stderr(), initAt) : [];
    return { ms, steps };
  } finally {
    await connection.sendRequest('shutdown').catch(() => {});
    await connection.sendNotification('exit').catch(() => {});
    await server.stop(30000);
    if (config.logs && kind === MARNEL) {
      fs.mkdirSync(config.logs, { recursive: true });
      fs.writeFileSync(path.join(config.logs, `${label.replace(/[^\w.-]+/g, '-')}.log`), server.stderr());
    }
  }
}

// The module units of a database: the module each declares and the modules
// it imports, a partition named with its module.
function moduleUnits(database) {
  const entries = JSON.parse(fs.readFileSync(path.join(database, 'compile_commands.json'), 'utf8'));
  const units = new Map();
  let main = null;
  for (const entry of entries) {
    const text = fs.readFileSync(entry.file, 'utf8').replace(/\/\/.*$/gm, '');
    const declared = /^\s*(export\s+)?module\s+([\w.]+)(:[\w.]+)?\s*;/m.exec(text);
    const own = declared ? declared[2] : '';
    const imports = [...text.matchAll(/^\s*(?:export\s+)?import\s+([\w.:]+)\s*;/gm)]
      .map((m) => (m[1].startsWith(':') ? own + m[1] : m[1]));
    if (path.basename(entry.file) === 'main.cpp') main = { entry, imports };
    else if (declared && (declared[1] || declared[3])) units.set(own + (declared[3] ?? ''), { entry, imports });
  }
  if (!main) throw new Error(`${database} lists no main.cpp`);
  return { units, main };
}

function run(args, cwd) {
  return new Promise((resolve, reject) => {
    const child = spawn(args[0], args.slice(1), { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
    let error = '';
    child.stderr.on('data', (d) => { error += d; });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`${args.join(' ')}: exit ${code}\n${error.slice(0, 2000)}`))));
  });
}

// The build floor of a project: ms from the first module build to the end
// of main.cpp's syntax check.
async function buildFloor(project) {
  const { units, main } = moduleUnits(project.database);
  const out = tempDir('marnel-starts-floor-');
  const closure = new Map();
  const reach = (name) => {
    if (closure.has(name)) return closure.get(name);
    const unit = units.get(name);
    if (!unit) throw new Error(`no unit declares module ${name}`);
    const all = new Set();
    closure.set(name, all);
    for (const dep of unit.imports) for (const n of [dep, ...reach(dep)]) all.add(n);
    return all;
  };
  const needed = new Set();
  for (const name of main.imports) for (const n of [name, ...reach(name)]) needed.add(n);
  const pcm = (name) => path.join(out, `${name.replace(':', '-')}.pcm`);
  const command = ({ entry }, deps, action) => {
    const args = [];
    for (let i = 0; i < entry.arguments.length; ++i) {
      const a = entry.arguments[i];
      if (a === '-o') ++i;
      else if (a !== '-c' && a !== entry.file) args.push(a);
    }
    return [...args, ...[...deps].map((d) => `-fmodule-file=${d}=${pcm(d)}`), ...action, entry.file];
  };
  const began = performance.now();
  const done = new Set();
  const started = new Set();
  await new Promise((resolve, reject) => {
    let running = 0;
    const pump = () => {
      if (done.size === needed.size) return resolve();
      for (const name of needed) {
        if (running >= JOBS) break;
        if (started.has(name) || ![...units.get(name).imports].every((d) => done.has(d))) continue;
        started.add(name);
        ++running;
        run(command(units.get(name), reach(name), ['--precompile', '-o', pcm(name)]), units.get(name).entry.directory)
          .then(() => { --running; done.add(name); pump(); }, reject);
      }
    };
    pump();
  });
  await run(command(main, needed, ['-fsyntax-only']), main.entry.directory);
  const ms = performance.now() - began;
  fs.rmSync(out, { recursive: true, force: true });
  return { ms, steps: [] };
}

// Busy loops of twice the cores, ended when the benchmark ends whatever way.
const loops = new Set();
process.on('exit', () => { for (const loop of loops) loop.kill('SIGKILL'); });
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => process.exit(130));
function loadMachine() {
  for (let i = 0; i < 2 * CORES; ++i) {
    const loop = spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' });
    loops.add(loop);
    loop.on('exit', () => loops.delete(loop));
  }
}
async function quietMachine() {
  const ended = [...loops].map((loop) => new Promise((resolve) => { loop.on('exit', resolve); loop.kill('SIGKILL'); }));
  await Promise.all(ended);
}

const seconds = (v) => (v === null || v === undefined ? 'n/a' : (v / 1000).toFixed(2));
const ratio = (v, base) => (v === null || !base ? '' : ` (${(v / base).toFixed(2)}x)`);

// One scenario: rounds in which marnel, clangd-22 alone and the floor take
// turns, each measured by `once(kind, round)`.
async function scenario(config, label, once) {
  const kinds = [MARNEL, BASE, FLOOR];
  const results = Object.fromEntries(kinds.map((k) => [k, []]));
  const loads = [];
  for (let round = 0; round < config.rounds; ++round) {
    loads.push(os.loadavg()[0]);
    for (let i = 0; i < kinds.length; ++i) {
      const kind = kinds[(round + i) % kinds.length];
      try {
        results[kind].push(await once(kind, round));
      } catch (error) {
        console.error(`${label} ${kind} round ${round + 1}: ${error.message}`);
        results[kind].push({ ms: null, steps: [] });
      }
    }
    const of = (k) => results[k][round].ms;
    console.log(`  ${label}, round ${round + 1} (load ${loads[round].toFixed(1)}): marnel ${seconds(of(MARNEL))} s` +
      `${ratio(of(MARNEL), of(BASE))}, clangd-22 alone ${seconds(of(BASE))} s, floor ${seconds(of(FLOOR))} s` +
      `${ratio(of(FLOOR), of(BASE))}`);
  }
  const m = Object.fromEntries(kinds.map((k) => [k, median(results[k].map((r) => r.ms))]));
  const row = { label, marnel: m[MARNEL], base: m[BASE], floor: m[FLOOR], loads,
    steps: results[MARNEL].at(-1)?.steps ?? [] };
  config.rows.push(row);
  return row;
}

// The floor and clangd-22 alone open a fresh project for every figure.
async function other(config, kind, make) {
  const project = make();
  return kind === FLOOR ? buildFloor(project) : hoverStart(config, kind, project, machine(), 'alone');
}

async function secondProject(config, name, make) {
  return scenario(config, `second project, ${name}`, async (kind, round) => {
    if (kind === FLOOR) return buildFloor(make());
    const state = machine();
    const first = await hoverStart(config, kind, make(), state, `second-${name}-${kind}-first-${round + 1}`);
    if (first.ms === null) throw new Error('the first project had no correct hover');
    if (kind === MARNEL) keepDigest(state);
    return hoverStart(config, kind, make(), state, `second-${name}-${round + 1}`);
  });
}

async function firstCold(config, count, loaded) {
  const name = `${count} small modules${loaded ? `, load of ${2 * CORES} busy loops` : ', quiet'}`;
  if (loaded) loadMachine();
  try {
    return await scenario(config, `first project cold, ${name}`, async (kind, round) => {
      if (kind !== MARNEL) return other(config, kind, () => generated(count, true));
      return hoverStart(config, kind, generated(count, true), machine(rememberedDigest),
        `cold-${count}${loaded ? '-loaded' : ''}-${round + 1}`);
    });
  } finally {
    await quietMachine();
  }
}

async function firstEver(config) {
  return scenario(config, 'first start ever, examples/modules', async (kind, round) => {
    if (kind !== MARNEL) return other(config, kind, example);
    const state = machine();
    const result = await hoverStart(config, kind, example(), state, `ever-${round + 1}`);
    keepDigest(state);
    return result;
  });
}

async function warm(config, count) {
  return scenario(config, `warm, ${count} modules`, async (kind, round) => {
    const project = generated(count, false);
    if (kind === FLOOR) return buildFloor(project);
    const state = machine();
    const first = await hoverStart(config, kind, project, state, `warm-${count}-${kind}-first-${round + 1}`);
    if (first.ms === null) throw new Error('the cold start had no correct hover');
    return hoverStart(config, kind, project, state, `warm-${count}-${round + 1}`);
  });
}

async function runStarts({ marnel, clangd, quick }) {
  const config = { marnel, clangd, quick, rows: [], logs: option('--logs'),
    rounds: Number(option('--rounds', quick ? '1' : '3')), limit: quick ? 120000 : 300000 };
  if (!Number.isInteger(config.rounds) || config.rounds < 1) throw new Error('--rounds: a count of 1 or more');
  const list = (name, fallback) => option(name, fallback).split(',').filter(Boolean).map(Number);
  const sizes = list('--sizes', quick ? '8' : '8,32');
  const small = list('--small-sizes', quick ? '8' : '32,128');
  const only = option('--only', 'ever,second,cold,warm').split(',');
  console.log(`starts: first correct hover on an imported name, seconds from the spawn, marnel with its payload's ` +
    `clangd beside clangd-22 alone (ratios), medians of ${config.rounds} round(s); ${CORES} cores, floor -j${JOBS}`);
  if (only.includes('ever')) await firstEver(config);
  if (only.includes('second')) {
    for (const count of sizes) await secondProject(config, `${count} modules`, () => generated(count, false));
    await secondProject(config, 'examples/modules', example);
  }
  for (const count of only.includes('cold') ? small : []) {
    if (!only.includes('loaded-only')) await firstCold(config, count, false);
    if (!only.includes('quiet-only')) await firstCold(config, count, true);
  }
  for (const count of only.includes('warm') ? sizes : []) await warm(config, count);

  console.log(`\n${'scenario'.padEnd(58)}${'marnel'.padStart(16)}${'clangd-22 alone'.padStart(17)}` +
    `${'floor'.padStart(16)}  loads`);
  for (const row of config.rows) {
    console.log(`${row.label.padEnd(58)}${`${seconds(row.marnel)}${ratio(row.marnel, row.base)}`.padStart(16)}` +
      `${seconds(row.base).padStart(17)}${`${seconds(row.floor)}${ratio(row.floor, row.base)}`.padStart(16)}  ` +
      `${row.loads.map((l) => l.toFixed(1)).join(' ')}`);
  }
  for (const row of config.rows) {
    if (!row.steps.length) continue;
    console.log(`marnel, ${row.label}: its last start, ms from initialize`);
    for (const { step, ms } of row.steps) console.log(`  ${String(ms).padStart(7)}  ${step}`);
  }
  return config.rows.every((row) => row.base !== null);
}

module.exports = { runStarts };
