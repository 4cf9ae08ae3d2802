// Generated `import std` projects of several sizes (scripts/gen-modules-project)
// opened through a real LSP client, cold (empty caches) and warm (a second
// start over the first one's caches), for up to four configurations side by
// side: marnel with the changed clangd, marnel with clangd-22, the changed
// clangd alone and `clangd-22 --experimental-modules-support --background-index`
// alone, each against clangd-22 alone as a ratio:
//   - time to the first diagnostics of main.cpp (and how many errors they hold),
//   - time until a hover on an imported function shows its declaration,
//   - time until module preparation is idle: marnel's log line "module
//     preparation idle (<root>): N of M modules prepared"; clangd alone
//     prepares modules while it builds main.cpp, so its figure is the hover's,
//   - references of m0's exported common_value (its declaration and
//     definition, f0's call, the call in every other implementation unit and
//     in main.cpp: N + 3), polled until all are found, and the time until the
//     last of those found arrived; the poll ends early once the server's
//     background index has finished and the count has not grown since,
//   - when main.cpp's last diagnostics came and the errors in them: marnel
//     may send diagnostics before clangd has built the file, so the first
//     are not always the compiler's; the last ones are,
//   - the peak resident memory of the server process (VmHWM) at the end,
//   - 50 keystrokes typed into the body of main.cpp once its references are
//     found (one character more in a declaration each time, each waited
//     for): the time from each change to the diagnostics of that version,
//     as median and 90th percentile (not with --quick),
//   - the changed clangd alone, after its warm start, starts a third time
//     on the same caches with its verbose log, which tells each dependency
//     scan it runs ("memo miss") and each it replays: the scans a warm
//     start runs (0 for unchanged units is the goal); the verbose log slows
//     that start, so its times are not reported,
//   - the first correct hover the user's way: on the function of the last
//     module main.cpp calls, asked every 100 ms from didOpen (before any
//     other request), and for marnel each step of the cold and the warm
//     start its log times (and didOpen and that hover), from initialize,
//   - marnel with the changed clangd in a second window: a server started
//     on the project while a first one, started cold, runs; its hover
//     against the first's cold one,
//   - with the changed clangd, "changed+workers": the changed clangd alone
//     with its module builds in supervised workers and the owned module
//     cache, and a second server started on the same project while the
//     first still runs: its time to every reference against the first's
//     cold time.
// Beside those, a project of small modules (gen-modules-project --small, 32
// by default: a few one-line functions and a class each, main.cpp importing
// only the last module), whose hover and references are of that module's
// function f<N-1> in main.cpp (its declaration, definition and call: 3).
// Usage: node bench_modules.js --marnel <marnel> --clangd <clangd-22>
//          [--changed <changed clangd>] [--sizes 8,32,128] [--small-sizes 32]
//          [--kinds marnel+changed,marnel+clangd-22,changed,changed+workers,clangd-22] [--quick]
//          [--fixtures cmake-optional-modules,conditional-imports,cmake-missing-package,review-signature,
//                      cmake-slow-configure-20,cmake-slow-configure-3]
//          [--rounds N] [--logs DIR] [--shell-delay S] [--no-keystrokes]
// --fixtures: instead of generated projects, the first correct hover on each
// named fixture of tests/fixtures, cold and warm, opened as a new user opens
// it, then on a new copy with the caches the two left (a new project on a
// machine marnel has served); clangd alone is given the database the
// project's build would write.
// --rounds N: with --fixtures, N rounds in which the configurations take
// turns, each on a fresh copy and fresh caches; the medians are reported.
// On a fixture with a build tool the cold session lasts until the build tool
// has described the project (at most 120 s), as a user's first session does,
// so that the warm start finds what it left.
// --logs DIR: each marnel start leaves its log there as
// <fixture>-<configuration>-<phase>.log, or <N>[-small]-<configuration>-<phase>.log
// on a generated project, to see where its time went.
// --shell-delay S: marnel's login shell takes S seconds to start (a user's
// slow start-up files), as on machines where reading it held every cold
// start up.
// Without --changed only the clangd-22 configurations run.
// --small-sizes: the sizes of the small-module project, empty for none.
// --no-keystrokes: leave the 50 keystrokes out (a shorter run of the starts).
// --starts: instead, the start benchmark of bench_starts.js (marnel with the
// payload beside it): a second project on a machine that served one, a
// first project cold (quiet and loaded), the first start ever and warm
// starts, each beside clangd-22 alone and the build floor; --rounds N
// (default 3), --sizes and --small-sizes for other shapes, --only
// ever,second,cold,warm for some of them (with quiet-only or loaded-only
// for one half of the cold ones), --quick for one round of small shapes.
// --quick: 8 modules and 4 small ones, cold only, shorter waits; the marnel side is reported as
// not ready when it answers no hover on an imported function in time, and the
// run fails only when clangd-22 alone answers none.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { start, tempDir, fileUri, initializeParams, killAll, option } = require('../../server/lsp_client');
const { lastModuleHover, pollHover, startSteps } = require('../../server/first_hover');
const { median, alternate } = require('../../server/bench_rounds');
const { runStarts } = require('./bench_starts');

const quick = process.argv.slice(2).includes('--quick');
const skipKeystrokes = process.argv.slice(2).includes('--no-keystrokes');
const marnel = path.resolve(option('--marnel'));
const clangd = option('--clangd', 'clangd-22');
const changed = option('--changed') ? path.resolve(option('--changed')) : null;
const sizes = quick ? [8] : option('--sizes', '8,32,128').split(',').filter(Boolean).map(Number);
const smallSizes = (quick ? '4' : option('--small-sizes', '32')).split(',').filter(Boolean).map(Number);
const GENERATOR = path.join(__dirname, '..', '..', '..', 'scripts', 'gen-modules-project');
const BASE = 'clangd-22';
const ALL = changed ? ['marnel+changed', 'marnel+clangd-22', 'changed', 'changed+workers', BASE]
  : ['marnel+clangd-22', BASE];
const WORKERS = ['--modules-builder-worker-policy=when-supported', '--modules-builder-owned-cache-payload-mib=4096'];
// "changed" builds its modules in clangd: from its sixth mark the changed
// clangd builds them in workers unless told otherwise.
const IN_CLANGD = ['--modules-builder-worker-policy=in-process', '--modules-builder-owned-cache-payload-mib=0'];
const kinds = option('--kinds', ALL.join(',')).split(',');
for (const kind of kinds) {
  if (!ALL.includes(kind)) throw new Error(`unknown or unavailable configuration ${kind} (of ${ALL.join(', ')})`);
}
if (!kinds.includes(BASE)) kinds.push(BASE);
const phases = quick ? ['cold'] : ['cold', 'warm'];
const fixturePhases = quick ? phases : [...phases, 'new project'];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const errors = (d) => d.diagnostics.filter((x) => (x.severity ?? 1) === 1).length;
const IDLE = /module preparation idle \((.*?)\): (\d+) of (\d+) modules prepared/;

function generate(shape) {
  const root = tempDir(`marnel-bench-${shape.count}-`);
  execFileSync(GENERATOR, [...(shape.small ? ['--small'] : []), String(shape.count), root], { stdio: 'ignore' });
  return root;
}

// What a project of `count` modules is asked: the name hovered in main.cpp,
// what its hover shows, and how many references it has.
function shapeOf(count, small) {
  return small ? { count, small, name: `f${count - 1}`, expect: `int f${count - 1}(int`, references: 3 }
    : { count, small, name: 'common_value', expect: 'int common_value(int', references: count + 3 };
}

// One server of one configuration, with the figures its notifications give:
// diagnostics as they come, the end of the background index's work (from
// clangd's progress reports, which marnel passes on), and marnel's idle line.
// A login shell that takes `seconds` before it runs bash, named bash so the
// server takes it for a POSIX shell.
let slowShell = null;
function slowLoginShell(seconds) {
  if (!slowShell) {
    slowShell = path.join(tempDir('marnel-bench-shell-'), 'bash');
    fs.writeFileSync(slowShell, `#!/bin/sh\nsleep ${Number(seconds)}\nexec /bin/bash "$@"\n`, { mode: 0o755 });
  }
  return slowShell;
}

function launch(kind, root, state, verbose = false, database = root) {
  const alone = !kind.startsWith('marnel');
  const program = kind.endsWith('changed') || kind === 'changed+workers' ? changed : clangd;
  const env = { TMPDIR: state.tmp, XDG_CACHE_HOME: state.xdg };
  if (!alone && option('--shell-delay')) env.SHELL = slowLoginShell(option('--shell-delay'));
  // The changed clangd keeps its module memos where it is told; marnel tells
  // its own payload, so marnel+changed runs on the payload beside marnel
  // (--changed names that build) rather than on an external engine.
  const memos = path.join(state.cache, 'clangd-memos');
  const own = kind === 'changed' || kind === 'changed+workers';
  if (own) fs.mkdirSync(memos, { recursive: true });
  const started = alone
    ? start({ marnel: program, cwd: root, cacheDir: state.cache, env,
      args: ['--experimental-modules-support', `--compile-commands-dir=${database}`, '--background-index',
        '--header-insertion=never', verbose ? '--log=verbose' : '--log=error',
        ...(own ? [`--module-memo-dir=${memos}`] : []),
        ...(kind === 'changed+workers' ? WORKERS : kind === 'changed' ? IN_CLANGD : [])] })
    : start({ marnel, cwd: root, cacheDir: state.cache, env, args: kind === 'marnel+changed' ? [] : ['--clangd', program] });
  const server = { started, connection: started.connection, diagnostics: [], indexing: false, indexedAt: null,
    idleAt: null, idleText: '', producerAt: null };
  server.connection.onNotification('textDocument/publishDiagnostics',
    (p) => server.diagnostics.push({ at: performance.now(), ...p }));
  server.connection.onNotification('$/progress', (p) => {
    const kindOf = p?.value?.kind;
    if (kindOf === 'begin' || kindOf === 'report') server.indexing = true;
    if (kindOf === 'end') {
      server.indexing = false;
      server.indexedAt = performance.now();
    }
  });
  // The build tool has answered once the status leaves "loading": a model
  // the project's own database gives is planned with while it still runs.
  let loading = false;
  server.connection.onNotification('cxxModules/status', (p) => {
    if (p?.state === 'loading') loading = true;
    else if (loading && server.producerAt === null) server.producerAt = performance.now();
  });
  server.connection.onRequest(() => null);
  // The idle line, from the log marnel writes on its error output: only the
  // new text (and the unfinished line before it) is searched, since the
  // whole log grows to megabytes.
  let tail = '';
  if (!alone) {
    started.child.stderr.on('data', (d) => {
      const text = tail + d;
      tail = text.slice(text.lastIndexOf('\n') + 1);
      const match = server.idleAt === null ? IDLE.exec(text) : null;
      if (match) {
        server.idleAt = performance.now();
        server.idleText = `${match[2]} of ${match[3]}`;
      }
    });
  }
  return server;
}

// A request whose error answer counts as no answer: a server may refuse
// one while its engine restarts or has not taken the file yet.
function ask(server, method, params) {
  return server.connection.sendRequest(method, params).catch(() => null);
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

// Polls the references until all `expected` are there. A server whose
// background index has finished gets a few seconds more (its last results
// are merged into the index as it ends); one that reports no index work
// gets a longer patience after the count last grew; the limit bounds both.
// Asked every 100 ms, so the time of the last reference is not the poll's.
async function references(server, params, expected, began, limitMs) {
  const out = { found: 0, at: null };
  const end = performance.now() + limitMs;
  const settled = quick ? 5000 : 10000;
  const patience = quick ? 10000 : 60000;
  let grown = performance.now();
  while (performance.now() < end) {
    const answer = await ask(server, 'textDocument/references', params);
    const n = Array.isArray(answer) ? answer.length : 0;
    const now = performance.now();
    if (n > out.found) {
      out.found = n;
      out.at = now - began;
      grown = now;
    }
    if (n >= expected) break;
    // Only once some were found: an empty answer may just mean the server
    // has not built main.cpp yet.
    const quiet = now - Math.max(grown, server.indexedAt ?? 0);
    if (out.found > 0 && !server.indexing && server.indexedAt !== null && quiet >= settled) break;
    if (out.found > 0 && server.indexedAt === null && !server.indexing && now - grown >= patience) break;
    await sleep(100);
  }
  return out;
}

// The time from `began` until a hover at `at` shows `expect` (and, when
// `clean`, the file's last diagnostics hold no error); null when none does
// within the limit.
async function firstHover(server, at, expect, began, limitMs, clean = false) {
  const end = performance.now() + limitMs;
  const uri = at.textDocument.uri;
  const tidy = () => {
    const last = server.diagnostics.filter((d) => d.uri === uri).pop();
    return last !== undefined && errors(last) === 0;
  };
  while (performance.now() < end) {
    const hover = await ask(server, 'textDocument/hover', at);
    if (JSON.stringify(hover ?? '').includes(expect) && (!clean || tidy())) return performance.now() - began;
    await sleep(100);
  }
  return null;
}

// The fixtures of real projects' patterns: the file opened, the name
// hovered (its first use there), what a correct hover shows, and the
// sources of the database the project's own build writes.
const FIXTURES = {
  'cmake-optional-modules': { file: 'src/tool.cpp', name: 'scaled', expect: 'scaled(', sources: ['src/gauges.cppm', 'src/tool.cpp'],
    producer: true },
  'conditional-imports': { file: 'main.cpp', name: 'shape_name', expect: 'shape_name()', sources: ['shapes.cppm', 'main.cpp'] },
  'cmake-missing-package': { file: 'app/main.cpp', name: 'reading', expect: 'reading()', sources: ['app/main.cpp'],
    flags: ['-Ilibs/core/include'], producer: true },
  'review-signature': { file: 'user2.cpp', name: 'draw', expect: 'draw(int x)', sources: ['shapes.cppm', 'user2.cpp'] },
  // The project's own root database beside a CMakeLists.txt whose configure
  // takes 20 s or 3 s: correct once the module's function is known and
  // main.cpp's diagnostics hold no error (VALUE comes from the database).
  'cmake-slow-configure-20': { from: 'cmake-slow-configure', configure: 20, file: 'main.cpp', name: 'answer',
    expect: 'answer()', clean: true, ownDatabase: true, producer: true },
  'cmake-slow-configure-3': { from: 'cmake-slow-configure', configure: 3, file: 'main.cpp', name: 'answer',
    expect: 'answer()', clean: true, ownDatabase: true, producer: true },
};
const WRITER = path.join(__dirname, '..', '..', '..', 'scripts', 'write-compile-commands');

// The first correct hover of one start of one configuration on a fixture.
async function hoverFixture(kind, root, fixture, state, database, label, phase) {
  const began = performance.now();
  const server = launch(kind, root, state, false, database);
  const file = path.join(root, fixture.file);
  const text = fs.readFileSync(file, 'utf8');
  const uri = fileUri(file);
  try {
    // The status tells when the build tool has answered.
    await server.connection.sendRequest('initialize', initializeParams(root, {
      capabilities: { ...initializeParams(root).capabilities, experimental: { cxxModules: { status: true } } } }));
    await server.connection.sendNotification('initialized', {});
    await server.connection.sendNotification('textDocument/didOpen',
      { textDocument: { uri, languageId: 'cpp', version: 1, text } });
    const lines = text.split('\n');
    const line = lines.findIndex((l) => new RegExp(`\\b${fixture.name}\\b`).test(l) && !/^\s*(import|#)/.test(l));
    const at = { textDocument: { uri }, position: { line, character: lines[line].search(new RegExp(`\\b${fixture.name}\\b`)) + 1 } };
    const hover = await firstHover(server, at, fixture.expect, began, quick ? 60000 : 180000, fixture.clean);
    if (fixture.producer && phase === 'cold' && kind.startsWith('marnel')) {
      const until = performance.now() + 120000;
      while (server.producerAt === null && performance.now() < until) await new Promise((r) => setTimeout(r, 100));
      if (server.producerAt === null) console.log(`${label}: the build tool had not answered after 120 s`);
    }
    return hover;
  } finally {
    await server.connection.sendRequest('shutdown').catch(() => {});
    await server.connection.sendNotification('exit').catch(() => {});
    await server.started.stop(30000);
    if (option('--logs') && kind.startsWith('marnel')) {
      fs.mkdirSync(option('--logs'), { recursive: true });
      fs.writeFileSync(path.join(option('--logs'), `${label}.log`), server.started.stderr());
    }
  }
}

async function fixtures(names) {
  const rounds = Number(option('--rounds', '1'));
  if (!Number.isInteger(rounds) || rounds < 1) throw new Error(`--rounds ${option('--rounds')}: a count of 1 or more`);
  console.log('first correct hover on the fixtures, seconds from the start (ratio to clangd-22 alone)' +
    (rounds > 1 ? `, medians of ${rounds} rounds` : ''));
  console.log(`${''.padEnd(46)}${kinds.map((k) => LABEL[k].padStart(WIDTH)).join('')}`);
  for (const name of names) {
    const fixture = FIXTURES[name];
    if (!fixture) throw new Error(`no hover target for fixture ${name} (of ${Object.keys(FIXTURES).join(', ')})`);
    const runsOf = {};
    // A fresh copy of the fixture and the database its build would write.
    const prepare = () => {
      const root = tempDir(`marnel-bench-${name}-`);
      const from = path.join(__dirname, '..', '..', 'fixtures', fixture.from ?? name);
      fs.cpSync(from, root, { recursive: true });
      if (fixture.configure !== undefined) {
        const lists = path.join(root, 'CMakeLists.txt');
        fs.writeFileSync(lists, fs.readFileSync(lists, 'utf8').replace(/-E sleep \d+/, `-E sleep ${fixture.configure}`));
      }
      // clangd alone reads the database the build writes, kept outside the
      // project so that marnel opens it as a new user does; a fixture with
      // its own database keeps it in the root too, where its build wrote it.
      const database = tempDir('marnel-bench-db-');
      if (fixture.ownDatabase) {
        execFileSync(path.join(from, 'make-compile-commands'), [root], { stdio: 'ignore' });
      } else {
        const flags = (fixture.flags ?? []).map((f) => f.replace(/^-I/, `-I${root}/`));
        execFileSync(WRITER, [root, ...fixture.sources], { stdio: 'ignore' });
        const entries = JSON.parse(fs.readFileSync(path.join(root, 'compile_commands.json'), 'utf8'));
        for (const entry of entries) entry.arguments?.splice(1, 0, ...flags);
        fs.writeFileSync(path.join(root, 'compile_commands.json'), JSON.stringify(entries));
      }
      fs.copyFileSync(path.join(root, 'compile_commands.json'), path.join(database, 'compile_commands.json'));
      if (name !== 'cmake-optional-modules' && !fixture.ownDatabase) fs.rmSync(path.join(root, 'compile_commands.json'));
      return { root, database };
    };
    const { results } = await alternate(kinds.map((kind) => ({ name: kind })), rounds, async ({ name: kind }) => {
      const round = runsOf[kind] = (runsOf[kind] ?? 0) + 1;
      const state = { cache: tempDir('marnel-bench-cache-'), tmp: tempDir('marnel-bench-tmp-'),
        xdg: tempDir('marnel-bench-xdg-') };
      const run = {};
      const first = prepare();
      for (const phase of fixturePhases) {
        // A new project is another copy opened on the same caches: what a
        // user meets on a machine where marnel has run before.
        const { root, database } = phase === 'new project' ? prepare() : first;
        run[phase] = await hoverFixture(kind, root, fixture, state, database,
          `${name}-${kind}-${phase.replace(' ', '-')}${rounds > 1 ? `-${round}` : ''}`, phase);
      }
      return run;
    });
    for (const phase of fixturePhases)
      line(`${name} ${phase}`, kinds.map((k) => median(results[k].map((r) => r[phase]))), true);
  }
}

// One start of one configuration on one project; every figure in ms from
// the start.
async function measure(kind, root, shape, state, verbose = false, label = 'run') {
  const { count } = shape;
  // The short form waits for the events it checks: its bound only catches a
  // hang, so a busy machine makes it slow, never failed.
  const limit = quick ? 300000 : 120000 + 2000 * count;
  const began = performance.now();
  const server = launch(kind, root, state, verbose);
  const { connection } = server;
  const main = path.join(root, 'main.cpp');
  const text = fs.readFileSync(main, 'utf8');
  const uri = fileUri(main);
  const out = { first: null, firstErrors: null, lastErrors: null, lastAt: null, hover: null, idle: null, idleText: '',
    references: 0, referencesAt: null, peakMiB: null, polled: null, steps: [], editMedian: null, editP90: null };
  try {
    const initAt = Date.now();
    await connection.sendRequest('initialize', initializeParams(root, {
      capabilities: { ...initializeParams(root).capabilities, window: { workDoneProgress: true } } }));
    await connection.sendNotification('initialized', {});
    const opened = performance.now();
    const openedAt = Date.now();
    await connection.sendNotification('textDocument/didOpen',
      { textDocument: { uri, languageId: 'cpp', version: 1, text } });
    // The first correct hover the user's way, before anything else is asked.
    out.polled = await pollHover(connection, lastModuleHover(root, count), opened, limit);
    if (kind.startsWith('marnel')) {
      const client = [{ step: 'didOpen sent (client)', ms: openedAt - initAt }];
      if (out.polled !== null) client.push({ step: 'first correct hover (client)', ms: Math.round(openedAt - initAt + out.polled) });
      out.steps = [...startSteps(server.started.stderr(), initAt), ...client].sort((a, b) => a.ms - b.ms);
    }
    const first = await until(() => server.diagnostics.find((d) => d.uri === uri), limit);
    if (!first) return out;
    out.first = first.at - began;
    out.firstErrors = errors(first);
    // Hover on the imported function: its declaration is known, so the
    // modules main.cpp imports were prepared.
    const lines = text.split('\n');
    const line = lines.findIndex((l) => l.includes(`${shape.name}(`));
    const at = { textDocument: { uri }, position: { line, character: lines[line].indexOf(shape.name) + 2 } };
    out.hover = await firstHover(server, at, shape.expect, began, limit);
    // The references are asked at once, whatever module preparation is
    // doing: its idle line is only watched for meanwhile.
    const found = await references(server, { ...at, context: { includeDeclaration: true } }, shape.references, began,
      limit);
    out.references = found.found;
    out.referencesAt = found.at;
    if (kind.startsWith('marnel')) {
      await until(() => server.idleAt, quick ? 10000 : 30000);
      if (server.idleAt !== null) {
        out.idle = server.idleAt - began;
        out.idleText = server.idleText;
      }
    } else {
      out.idle = out.hover;
    }
    const last = server.diagnostics.filter((d) => d.uri === uri).pop();
    out.lastErrors = last ? errors(last) : null;
    out.lastAt = last ? last.at - began : null;
    if (!quick && !verbose && !skipKeystrokes) Object.assign(out, await keystrokes(server, uri, text, limit));
    out.peakMiB = peakMiB(server.started.child.pid);
    if (verbose) out.scans = scans(server.started.stderr());
    return out;
  } finally {
    await connection.sendRequest('shutdown').catch(() => {});
    await connection.sendNotification('exit').catch(() => {});
    await server.started.stop(30000);
    if (option('--logs') && kind.startsWith('marnel') && !verbose) {
      fs.mkdirSync(option('--logs'), { recursive: true });
      fs.writeFileSync(path.join(option('--logs'), `${count}${shape.small ? '-small' : ''}-${kind}-${label}.log`),
        server.started.stderr());
    }
  }
}

// Fifty keystrokes at the end of the file's body, each waited for: the time
// from the change to diagnostics of its version (or, from a server that
// sends no version, to the next diagnostics).
async function keystrokes(server, uri, text, limitMs) {
  const times = [];
  for (let i = 1; i <= 50; ++i) {
    const version = i + 1;
    const sent = performance.now();
    await server.connection.sendNotification('textDocument/didChange', { textDocument: { uri, version },
      contentChanges: [{ text: `${text}\nint typed_${'x'.repeat(i)} = 0;\n` }] });
    const fresh = await until(() => server.diagnostics.find((d) => d.uri === uri && d.at > sent &&
      (d.version === undefined || d.version === version)), limitMs);
    if (!fresh) return { editMedian: null, editP90: null };
    times.push(fresh.at - sent);
  }
  times.sort((a, b) => a - b);
  return { editMedian: times[Math.floor(times.length / 2)], editP90: times[Math.floor(times.length * 0.9)] };
}

// The dependency scans a verbose log tells: run (and of how many files),
// replayed from this session's memos, and taken from the last session's.
function scans(log) {
  const files = (re) => [...log.matchAll(re)].map((m) => m[1]);
  const run = files(/Module dependency scan memo miss: (\S+)/g);
  return { run: run.length, files: new Set(run).size, hits: files(/Module dependency scan memo hit: (\S+)/g).length,
    kept: files(/Module dependency scan kept from an earlier session: (\S+)/g).length };
}

// The peak resident set of a process, in MiB; null where /proc has none.
function peakMiB(pid) {
  try {
    const match = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return match ? Math.round(Number(match[1]) / 1024) : null;
  } catch {
    return null;
  }
}

// A second server on the project while a first one, started cold, still
// runs and has found every reference: both share the module cache root.
async function measureSecond(kind, root, shape, state) {
  const limit = (quick ? 60000 : 120000) + 2000 * shape.count;
  const began = performance.now();
  const first = launch(kind, root, state);
  const main = path.join(root, 'main.cpp');
  const text = fs.readFileSync(main, 'utf8');
  const uri = fileUri(main);
  try {
    await first.connection.sendRequest('initialize', initializeParams(root));
    await first.connection.sendNotification('initialized', {});
    await first.connection.sendNotification('textDocument/didOpen',
      { textDocument: { uri, languageId: 'cpp', version: 1, text } });
    const lines = text.split('\n');
    const line = lines.findIndex((l) => l.includes(`${shape.name}(`));
    const at = { textDocument: { uri }, position: { line, character: lines[line].indexOf(shape.name) + 2 },
      context: { includeDeclaration: true } };
    const found = await references(first, at, shape.references, began, limit);
    const second = await measure(kind, root, shape, state);
    second.firstReferencesAt = found.at;
    return second;
  } finally {
    await first.connection.sendRequest('shutdown').catch(() => {});
    await first.connection.sendNotification('exit').catch(() => {});
    await first.started.stop(30000);
  }
}

const LABEL = { 'marnel+changed': 'marnel+changed', 'marnel+clangd-22': 'marnel+clangd-22', changed: 'changed alone',
  'changed+workers': 'changed, workers', [BASE]: 'clangd-22 alone' };
const WIDTH = 24;
const seconds = (v) => (v === null ? 'n/a' : (v / 1000).toFixed(2));

// One line of figures: each configuration's value, and for a time its ratio
// to clangd-22 alone.
function line(label, values, time) {
  const base = values[kinds.indexOf(BASE)];
  const cells = values.map((v, i) => {
    if (!time) return String(v ?? 'n/a');
    if (kinds[i] === BASE || v === null || base === null || base === 0) return seconds(v);
    return `${seconds(v)} (${(v / base).toFixed(3)}x)`;
  });
  console.log(`${label.padEnd(46)}${cells.map((c) => c.padStart(WIDTH)).join('')}`);
}

function table(shape, results) {
  const { count } = shape;
  const expected = shape.references;
  console.log(`\n${count} ${shape.small ? 'small modules, main.cpp importing the last' : 'modules'} ` +
    `(${3 * count + 1} sources, ${count * 2 + 1} module units with std); seconds from the start, ` +
    `(ratio to clangd-22 alone)`);
  console.log(`${''.padEnd(46)}${kinds.map((k) => LABEL[k].padStart(WIDTH)).join('')}`);
  for (const phase of phases) {
    const of = (pick) => kinds.map((k) => pick(results[`${k} ${phase}`]));
    line(`${phase}: f${count - 1} hover after didOpen, 100 ms poll`, of((r) => r.polled), true);
    line(`${phase}: first diagnostics of main.cpp`, of((r) => r.first), true);
    line(`${phase}:   errors in them`, of((r) => r.firstErrors), false);
    line(`${phase}: hover on ${shape.name} answered`, of((r) => r.hover), true);
    line(`${phase}: modules prepared (idle)`, of((r) => r.idle), true);
    const idle = kinds.filter((k) => results[`${k} ${phase}`].idleText)
      .map((k) => `${LABEL[k]} ${results[`${k} ${phase}`].idleText}`);
    if (idle.length) console.log(`      modules prepared: ${idle.join(', ')}`);
    line(`${phase}: references of ${shape.name} found`, of((r) => `${r.references}/${expected}`), false);
    line(`${phase}:   last of them found after`, of((r) => r.referencesAt), true);
    line(`${phase}: main.cpp's last diagnostics sent at`, of((r) => r.lastAt), true);
    line(`${phase}: errors in main.cpp's last diagnostics`, of((r) => r.lastErrors), false);
    line(`${phase}: peak RSS of the server (MiB)`, of((r) => r.peakMiB), false);
    if (!quick) {
      line(`${phase}: 50 keystrokes, fresh diagnostics, median`, of((r) => r.editMedian), true);
      line(`${phase}:   90th percentile`, of((r) => r.editP90), true);
    }
  }
  const counted = results['changed scans'];
  if (counted?.scans) {
    const c = counted.scans;
    console.log(`changed alone, a third (warm) start with its verbose log: ${c.run} dependency scans run ` +
      `(${c.files} files), ${c.kept} taken from the last session's memos, ${c.hits} replayed within it`);
  }
  for (const kind of kinds) {
    for (const phase of phases) {
      const run = results[`${kind} ${phase}`];
      if (!run?.steps?.length) continue;
      console.log(`${LABEL[kind]}, ${phase} start, ms from initialize (the f${count - 1} hover at ` +
        `${run.polled?.toFixed(0) ?? 'n/a'} from didOpen):`);
      for (const { step, ms } of run.steps) console.log(`  ${String(ms).padStart(7)}  ${step}`);
    }
  }
  const window = results['marnel+changed second'];
  if (window) {
    const cold = results['marnel+changed cold'];
    const ratio = window.polled && cold.polled ? (window.polled / cold.polled).toFixed(3) : 'n/a';
    console.log(`second marnel+changed while the first runs: f${count - 1} hover after didOpen ` +
      `${seconds(window.polled)} s, ${ratio}x the first's cold ${seconds(cold.polled)} s`);
    for (const { step, ms } of window.steps) console.log(`  ${String(ms).padStart(7)}  ${step}`);
  }
  const second = results['changed+workers second'];
  if (second) {
    const cold = results['changed+workers cold'];
    const ratio = second.referencesAt && cold.referencesAt ? (second.referencesAt / cold.referencesAt).toFixed(3) : 'n/a';
    console.log(`second changed clangd (workers, owned cache) while the first runs: every reference after ` +
      `${seconds(second.referencesAt)} s (${second.references}/${expected}), ${ratio}x the first's cold ` +
      `${seconds(cold.referencesAt)} s; peak RSS ${second.peakMiB ?? 'n/a'} MiB`);
  }
  for (const kind of kinds) {
    const warm = results[`${kind} warm`] ?? results[`${kind} cold`];
    if (warm.references < expected) {
      console.log(`${LABEL[kind]}: ${warm.references} of the ${expected} references found`);
    }
  }
}

let failed = false;
(async () => {
  if (process.argv.slice(2).includes('--starts')) {
    const ok = await runStarts({ marnel, clangd, quick });
    killAll();
    process.exit(ok ? 0 : 1);
  }
  if (option('--fixtures')) {
    await fixtures(option('--fixtures').split(','));
    killAll();
    process.exit(0);
  }
  console.log('generated import-std projects (scripts/gen-modules-project)');
  const shapes = [...sizes.map((n) => shapeOf(n, false)), ...smallSizes.map((n) => shapeOf(n, true))];
  for (const shape of shapes) {
    const { count } = shape;
    const results = {};
    for (const kind of kinds) {
      const root = generate(shape);
      const state = { cache: tempDir('marnel-bench-cache-'), tmp: tempDir('marnel-bench-tmp-'),
        xdg: tempDir('marnel-bench-xdg-') };
      for (const phase of phases) {
        results[`${kind} ${phase}`] = await measure(kind, root, shape, state, false, phase);
        if ((kind === 'changed+workers' || (kind === 'marnel+changed' && !quick)) && phase === 'cold') {
          // On caches of its own: the first of the pair starts cold.
          const again = generate(shape);
          const own = { cache: tempDir('marnel-bench-cache-'), tmp: tempDir('marnel-bench-tmp-'),
            xdg: tempDir('marnel-bench-xdg-') };
          results[`${kind} second`] = await measureSecond(kind, again, shape, own);
          for (const dir of [again, ...Object.values(own)]) fs.rmSync(dir, { recursive: true, force: true });
        }
        const r = results[`${kind} ${phase}`];
        console.error(`${count}${shape.small ? ' small' : ''} ${LABEL[kind]} ${phase}: first diagnostics ` +
          `${seconds(r.first)} s, ${r.references}/${shape.references} references after ${seconds(r.referencesAt)} s`);
      }
      if (kind === 'changed' && !quick) results['changed scans'] = await measure(kind, root, shape, state, true);
      for (const dir of [root, ...Object.values(state)]) fs.rmSync(dir, { recursive: true, force: true });
    }
    if (quick) {
      for (const kind of kinds) {
        if (kind !== BASE && results[`${kind} cold`].hover === null) {
          console.log(`${LABEL[kind]} not ready (no hover on an imported function)`);
        }
      }
    }
    table(shape, results);
    // The short form checks the generated project itself: clangd-22 alone
    // must see it without errors.
    if (quick && results[`${BASE} cold`].hover === null) failed = true;
  }
  killAll();
  process.exit(failed ? 1 : 0);
})().catch((e) => { console.error(e); killAll(); process.exit(1); });
