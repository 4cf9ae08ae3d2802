// Time to first diagnostics and to the first correct hover, cold (fresh
// project and caches), warm (a second start over the first one's) and on a
// new project (a fresh copy of it, the caches of the starts before kept: what
// a user who has run marnel before meets on each project they open), and
// definition and completion latency, for marnel with clangd-22 behind it and
// for clangd-22 alone on the same files, side by side: each round starts
// both, one after the other, and the figures are the rounds' medians. For
// marnel, each phase of the start its log tells (and what the client saw),
// in milliseconds from initialize, so that what the first answer waits for
// shows.
// On the modules fixture, or with --modules N on a generated import-std
// project of N modules (scripts/gen-modules-project), hovering main.cpp's
// call of the last module's function.
// Usage: node bench_clangd.js --marnel <marnel> --clangd <clangd>
//          [--requests N] [--rounds N] [--modules N] [--logs DIR]
// --logs DIR: each marnel start leaves its log there as
// marnel-<phase>-<round>.log, to see where its time went.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { start, tempDir, fileUri, initializeParams, killAll, option } = require('../../server/lsp_client');
const { lastModuleHover, pollHover, startSteps } = require('../../server/first_hover');

const marnel = path.resolve(option('--marnel'));
const clangd = option('--clangd', 'clangd-22');
const REQUESTS = Number(option('--requests', '100'));
const ROUNDS = Number(option('--rounds', '3'));
const MODULES = option('--modules') ? Number(option('--modules')) : null;
const LOGS = option('--logs') ? path.resolve(option('--logs')) : null;
const FIXTURE = path.join(__dirname, '..', '..', 'fixtures', 'clangd-modules');
const GENERATOR = path.join(__dirname, '..', '..', '..', 'scripts', 'gen-modules-project');
// A cold start of a generated project builds every module: its bound only
// catches a hang.
const LIMIT = MODULES ? 120000 + 4000 * MODULES : 60000;

// The project, with the database its build would write, and what a correct
// hover in its opened file holds.
function project() {
  const root = tempDir('marnel-bench-');
  if (MODULES) {
    execFileSync(GENERATOR, [String(MODULES), root], { stdio: 'ignore' });
    return { root, file: path.join(root, 'main.cpp'), target: lastModuleHover(root, MODULES) };
  }
  for (const name of ['m.cppm', 'a.cpp']) fs.copyFileSync(path.join(FIXTURE, name), path.join(root, name));
  execFileSync(path.join(FIXTURE, 'make-database'), [root]);
  const file = path.join(root, 'a.cpp');
  return { root, file, target: { at: { textDocument: { uri: fileUri(file) }, position: { line: 2, character: 20 } },
    expect: 'int f()' } };
}

// clangd alone as an editor would start it on this project, or marnel; the
// caches of a configuration are its own and kept from its cold start to
// its warm one.
function launch(kind, root, cache) {
  const args = kind === 'marnel' ? ['--clangd', clangd]
    : ['--experimental-modules-support', `--compile-commands-dir=${root}`, '--background-index',
      '--header-insertion=never', '--log=error'];
  const server = start({ marnel: kind === 'marnel' ? marnel : clangd, args, cwd: root, cacheDir: cache.dir,
    env: { XDG_CACHE_HOME: cache.xdg, TMPDIR: cache.tmp } });
  const diagnostics = [];
  server.connection.onNotification('textDocument/publishDiagnostics', (p) => diagnostics.push(p));
  server.connection.onRequest(() => null);
  return { server, diagnostics };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const median = (values) => {
  const known = values.filter((v) => v !== null && v !== undefined);
  return known.length ? percentile(known, 50) : null;
};

// One start: the times from initialize, marnel's phases, and when `latency`
// the request latencies once the hover is correct.
async function measure(kind, p, cache, latency, name) {
  const { server, diagnostics } = launch(kind, p.root, cache);
  const { connection } = server;
  const uri = fileUri(p.file);
  const out = { steps: [], latency: {} };
  try {
    const began = performance.now();
    const beganAt = Date.now();
    const since = () => performance.now() - began;
    await connection.sendRequest('initialize', initializeParams(p.root));
    out.initialized = since();
    await connection.sendNotification('initialized', {});
    await connection.sendNotification('textDocument/didOpen',
      { textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(p.file, 'utf8') } });
    out.opened = since();
    // The first correct hover the user's way, asked from didOpen on.
    out.hover = await pollHover(connection, p.target, began, LIMIT);
    for (let waited = 0; !diagnostics.some((d) => d.uri === uri) && waited < LIMIT; waited += 2) await sleep(2);
    out.firstDiagnostics = diagnostics.some((d) => d.uri === uri) ? since() : null;
    if (kind === 'marnel') {
      const client = [['initialize answered (client)', out.initialized], ['didOpen sent (client)', out.opened],
        ['first correct hover (client)', out.hover]];
      out.steps = [...startSteps(server.stderr(), beganAt),
        ...client.filter(([, ms]) => ms !== null).map(([step, ms]) => ({ step, ms: Math.round(ms) }))]
        .sort((a, b) => a.ms - b.ms);
    }
    if (latency && out.hover !== null) {
      const at = p.target.at;
      const next = { ...at, position: { ...at.position, character: at.position.character + 1 } };
      for (const [name, method, params] of [
        ['hover', 'textDocument/hover', at],
        ['definition', 'textDocument/definition', at],
        ['completion', 'textDocument/completion', next],
      ]) {
        const times = [];
        for (let i = 0; i < REQUESTS; ++i) {
          const t = performance.now();
          await connection.sendRequest(method, params);
          times.push(performance.now() - t);
        }
        out.latency[name] = { median: percentile(times, 50), p95: percentile(times, 95) };
      }
    }
    return out;
  } finally {
    await connection.sendRequest('shutdown').catch(() => {});
    await connection.sendNotification('exit').catch(() => {});
    await server.stop(30000);
    if (LOGS && kind === 'marnel') {
      fs.mkdirSync(LOGS, { recursive: true });
      fs.writeFileSync(path.join(LOGS, `marnel-${name}.log`), server.stderr());
    }
  }
}

const KINDS = ['marnel', 'clangd'];
const PHASES = ['cold', 'warm', 'new project'];

function row(label, marnelMs, aloneMs) {
  const cell = (v, w) => (v === null || v === undefined ? 'n/a' : v.toFixed(2)).padStart(w);
  const ratio = marnelMs && aloneMs ? (marnelMs / aloneMs).toFixed(2) : 'n/a';
  console.log(`${label.padEnd(34)} ${cell(marnelMs, 10)} ${cell(aloneMs, 12)} ${ratio.padStart(8)}`);
}

// Each phase of marnel's start by its median over the rounds; a step some
// round did not log is shown with the rounds it came in.
function phaseLines(phase, runs) {
  const byStep = new Map();
  for (const run of runs) for (const { step, ms } of run.steps) {
    const key = step.replace(/ \(.*waited \d+ ms.*\)$/, '');
    if (!byStep.has(key)) byStep.set(key, []);
    byStep.get(key).push(ms);
  }
  const lines = [...byStep].map(([step, times]) => ({ step, ms: median(times), seen: times.length }))
    .sort((a, b) => a.ms - b.ms);
  console.log(`marnel, ${phase} start, ms from initialize (median of ${runs.length}):`);
  let last = 0;
  for (const { step, ms, seen } of lines) {
    const note = seen < runs.length ? ` (in ${seen} of ${runs.length} rounds)` : '';
    console.log(`  ${String(ms).padStart(7)}  +${String(Math.max(ms - last, 0)).padEnd(6)} ${step}${note}`);
    last = Math.max(last, ms);
  }
}

(async () => {
  const runs = {};
  for (const kind of KINDS) for (const phase of PHASES) runs[`${kind} ${phase}`] = [];
  for (let round = 0; round < ROUNDS; ++round) {
    // Alternating which goes first, so that neither always meets the
    // machine's load first.
    for (const kind of round % 2 ? [...KINDS].reverse() : KINDS) {
      const p = project();
      const cache = { dir: tempDir('marnel-bench-cache-'), xdg: tempDir('marnel-bench-xdg-'),
        tmp: tempDir('marnel-bench-tmp-') };
      const copies = [];
      for (const phase of PHASES) {
        const on = phase === 'new project' ? project() : p;
        if (on !== p) copies.push(on.root);
        const r = await measure(kind, on, cache, phase === 'cold' && round === 0,
          `${phase.replace(' ', '-')}-${round + 1}`);
        runs[`${kind} ${phase}`].push(r);
        const shown = (v) => (v === null ? 'n/a' : `${v.toFixed(0)} ms`);
        console.error(`round ${round + 1} ${kind} ${phase}: first diagnostics ${shown(r.firstDiagnostics)}, ` +
          `first correct hover ${shown(r.hover)}`);
      }
      for (const dir of [p.root, ...copies, cache.dir, cache.xdg, cache.tmp])
        fs.rmSync(dir, { recursive: true, force: true });
    }
  }
  const of = (kind, phase, pick) => median(runs[`${kind} ${phase}`].map(pick));
  console.log(`${MODULES ? `generated ${MODULES}-module import-std project` : 'modules fixture'}, ${ROUNDS} ` +
    `rounds (medians), ${REQUESTS} requests each; milliseconds`);
  console.log(`${''.padEnd(34)} ${'marnel'.padStart(10)} ${'clangd alone'.padStart(12)} ${'ratio'.padStart(8)}`);
  for (const phase of PHASES) {
    row(`${phase}: first diagnostics`, of('marnel', phase, (r) => r.firstDiagnostics),
      of('clangd', phase, (r) => r.firstDiagnostics));
    row(`${phase}: first correct hover`, of('marnel', phase, (r) => r.hover), of('clangd', phase, (r) => r.hover));
  }
  const first = { marnel: runs['marnel cold'][0].latency, clangd: runs['clangd cold'][0].latency };
  for (const name of ['hover', 'definition', 'completion']) {
    if (!first.marnel[name] || !first.clangd[name]) continue;
    row(`${name} median`, first.marnel[name].median, first.clangd[name].median);
    row(`${name} p95`, first.marnel[name].p95, first.clangd[name].p95);
  }
  for (const phase of PHASES) phaseLines(phase, runs[`marnel ${phase}`]);
  killAll();
  // Either side that never answered a correct hover fails the run.
  const missing = Object.entries(runs).filter(([, list]) => list.some((r) => r.hover === null)).map(([k]) => k);
  if (missing.length) console.log(`no correct hover within ${LIMIT} ms: ${missing.join(', ')}`);
  process.exit(missing.length ? 1 : 0);
})().catch((e) => { console.error(e); killAll(); process.exit(1); });
