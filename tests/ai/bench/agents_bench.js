// Agents side by side on one workspace daemon over clangd-22: agent A runs
// cxx_verify and cxx_review in turn, agent B one cxx_diagnostics of a file
// whose constant evaluation takes seconds, agent C a series of lookups
// (cxx_outline, cxx_symbol, cxx_references; at least --lookups, and on
// until B's call and two of A's have ended), and a fourth client sends
// tools/list without ever reading its answers. Prints, per project, B's
// time alone and beside the others, p50/p95 of C's lookups alone and beside
// them, and the load average. Run on demand (scripts/bench-agents); it
// checks no goal.
// Usage: node agents_bench.js <marnel> <clangd> <examples/modules> <write-compile-commands> <gen-modules-project>
//        [--lookups N] [--spin STEPS]
'use strict';

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  if (at < 0) return fallback;
  const value = Number(args[at + 1]);
  args.splice(at, 2);
  return value;
};
const lookups = option('--lookups', 200);
const spin = option('--spin', 32000000);
const [marnel, clangd, example, writeCompileCommands, generator] = args.map((p) => path.resolve(p));
if (!generator) throw new Error('usage: agents_bench.js <marnel> <clangd> <example> <write-compile-commands> <gen-modules-project>');

const made = [];
process.on('exit', () => { for (const dir of made) fs.rmSync(dir, { recursive: true, force: true }); });
const tempDir = (prefix) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  made.push(dir);
  return dir;
};
const git = (root, ...rest) => execFileSync('git', ['-C', root, '-c', 'user.name=b', '-c', 'user.email=b@b',
  '-c', 'commit.gpgsign=false', ...rest], { encoding: 'utf8' });

// Two slow files (one timed alone, one beside the others) in the database,
// and a git history for review.
function slowFiles(root) {
  const database = path.join(root, 'compile_commands.json');
  const entries = JSON.parse(fs.readFileSync(database, 'utf8'));
  for (const [name, quarter] of [['slow_alone.cpp', Math.floor(spin / 4)], ['slow_beside.cpp', Math.floor(spin / 4) + 1]]) {
    fs.writeFileSync(path.join(root, name), 'constexpr unsigned long long spin(unsigned long long n) {\n'
      + '  unsigned long long x = 0;\n  for (unsigned long long i = 0; i < n; ++i) x += i ^ (x >> 3);\n'
      + `  return x;\n}\nstatic_assert(spin(${quarter}ull) != 1);\n`);
    entries.push({ directory: root, file: path.join(root, name),
      arguments: ['clang++-22', '-std=c++23', `-fconstexpr-steps=${spin}`, '-c', name] });
  }
  fs.writeFileSync(database, JSON.stringify(entries, null, 2));
  git(root, 'init', '-q');
  git(root, 'add', '.');
  git(root, 'commit', '-qm', 'base');
}

function exampleProject() {
  const root = tempDir('marnel-agents-example-');
  const sources = ['geometry-shapes.cppm', 'geometry.cppm', 'geometry.cpp', 'report.cppm', 'main.cpp'];
  for (const name of sources) fs.copyFileSync(path.join(example, name), path.join(root, name));
  execFileSync(writeCompileCommands, [root, ...sources]);
  slowFiles(root);
  return { name: 'the modules example', root, edited: 'geometry.cpp' };
}

function generatedProject() {
  const root = tempDir('marnel-agents-std32-');
  execFileSync(generator, ['32', root]);
  slowFiles(root);
  return { name: 'a generated 32-module import std project', root, edited: 'm1.cpp' };
}

// One agent: marnel mcp --daemon over its standard streams.
function agent(place, reads = true) {
  const child = spawn(marnel, ['mcp', '--daemon', '--root', place.root, '--clangd', clangd, '--tool-timeout', '600'],
    { env: place.env });
  const waiting = new Map();
  let next = 1;
  if (reads) {
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      if (!line.trim()) return;
      const message = JSON.parse(line);
      const resolve = message.method === undefined && waiting.get(message.id);
      if (!resolve) return;
      waiting.delete(message.id);
      resolve(message);
    });
  }
  child.stderr.on('data', () => {});
  const send = (method, params) => {
    const id = next++;
    child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
    return id;
  };
  const ask = (method, params) => {
    const id = send(method, params);
    return new Promise((resolve) => waiting.set(id, resolve));
  };
  const call = async (name, args) => {
    const started = process.hrtime.bigint();
    const answer = await ask('tools/call', { name, arguments: args });
    return { answer, ms: Number(process.hrtime.bigint() - started) / 1e6 };
  };
  return { child, send, ask, call, end: () => child.kill('SIGKILL') };
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const show = (ms) => `${(ms / 1000).toFixed(2)} s`;

// At least count lookups, and on while busy() says the others still work.
async function lookupSeries(c, place, count, busy = () => false) {
  const files = place.files;
  const times = [];
  for (let i = 0; i < count || busy(); ++i) {
    const file = files[i % files.length];
    const kind = i % 3;
    const { ms } = kind === 0 ? await c.call('cxx_outline', { file })
      : kind === 1 ? await c.call('cxx_symbol', { name: place.names[i % place.names.length] })
        : await c.call('cxx_references', { name: place.names[i % place.names.length], maxResults: 50 });
    times.push(ms);
  }
  return times;
}

async function bench(place) {
  place.env = { ...process.env, MARNEL_CACHE_DIR: tempDir('marnel-agents-cache-') };
  const all = JSON.parse(fs.readFileSync(path.join(place.root, 'compile_commands.json'), 'utf8'));
  place.files = all.map((e) => path.basename(e.file)).filter((f) => !f.startsWith('slow_')).slice(0, 12);
  const c = agent(place);
  await c.ask('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'c', version: '1' } });
  // Warm: every file built once, and the names the lookups ask for.
  await c.call('cxx_diagnostics', { files: place.files });
  place.names = [];
  for (const file of place.files.slice(0, 4)) {
    const { answer } = await c.call('cxx_outline', { file });
    const symbols = (answer.result && answer.result.structuredContent && answer.result.structuredContent.symbols) || [];
    for (const symbol of symbols.slice(0, 3)) if (symbol.name) place.names.push(symbol.name);
  }
  if (place.names.length === 0) place.names.push('main');
  const cAlone = await lookupSeries(c, place, Math.min(lookups, 60));
  const b = agent(place);
  await b.ask('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'b', version: '1' } });
  const bAlone = (await b.call('cxx_diagnostics', { files: ['slow_alone.cpp'] })).ms;

  // Side by side: A's edit stays in its overlay; the deaf client floods.
  const a = agent(place);
  await a.ask('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'a', version: '1' } });
  fs.appendFileSync(path.join(place.root, place.edited), '\n// edited\n');
  const deaf = agent(place, false);
  deaf.send('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'd', version: '1' } });
  for (let i = 0; i < 4000; ++i) deaf.send('tools/list', {});
  let cDone = false;
  const aTimes = [];
  const aErrors = [];
  const aLoop = (async () => {
    for (let i = 0; !cDone; ++i) {
      const { answer, ms } = await a.call(i % 2 === 0 ? 'cxx_verify' : 'cxx_review', i % 2 === 0 ? { changed: true } : {});
      aTimes.push(ms);
      if (!answer.result || answer.result.isError) aErrors.push(JSON.stringify(answer.error || answer.result.content[0].text));
    }
  })();
  let bMs = 0;
  const bBeside = b.call('cxx_diagnostics', { files: ['slow_beside.cpp'] }).then((r) => { bMs = r.ms; });
  // C's lookups overlap B's call and two of A's.
  const cBeside = await lookupSeries(c, place, lookups, () => bMs === 0 || aTimes.length < 2);
  cDone = true;
  await bBeside;
  await aLoop;
  const load = os.loadavg().map((l) => l.toFixed(1)).join(' ');
  console.log(`${place.name}:`);
  console.log(`  B cxx_diagnostics: alone ${show(bAlone)}, beside the others ${show(bMs)} (${(bMs / bAlone).toFixed(2)}x)`);
  console.log(`  C lookups alone (${cAlone.length}): p50 ${show(percentile(cAlone, 50))}, p95 ${show(percentile(cAlone, 95))}`);
  console.log(`  C lookups beside (${cBeside.length}): p50 ${show(percentile(cBeside, 50))}, p95 ${show(percentile(cBeside, 95))}`);
  if (aTimes.length > 0)
    console.log(`  A verify/review (${aTimes.length}, ${aErrors.length} errors${aErrors.length ? `, first ${aErrors[0].slice(0, 160)}` : ''}): `
      + `p50 ${show(percentile(aTimes, 50))}, p95 ${show(percentile(aTimes, 95))}`);
  console.log(`  load average: ${load}`);
  for (const x of [a, b, c, deaf]) x.end();
  const pid = daemonPid(place.env);
  execFileSync(marnel, ['daemon', 'stop', '--root', place.root], { env: place.env, stdio: 'ignore' });
  // The daemon goes on shutting down after its answer to stop; its folders
  // are removed only once it has ended.
  while (pid > 0 && fs.existsSync(`/proc/${pid}`)) await new Promise((resolve) => setTimeout(resolve, 50));
}

// The process daemon.json names, or 0.
function daemonPid(env) {
  const workspaces = path.join(env.MARNEL_CACHE_DIR, 'workspaces');
  for (const key of fs.existsSync(workspaces) ? fs.readdirSync(workspaces) : []) {
    const file = path.join(workspaces, key, 'daemon.json');
    if (fs.existsSync(file)) return JSON.parse(fs.readFileSync(file, 'utf8')).pid ?? 0;
  }
  return 0;
}

(async () => {
  for (const make of [exampleProject, generatedProject]) await bench(make());
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
