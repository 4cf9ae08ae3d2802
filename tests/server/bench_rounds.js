// Rounds that alternate a benchmark's configurations, for the image
// benchmarks: each round measures every configuration once, starting with
// the next one, so a change of the machine's load falls on all of them alike.
'use strict';

const os = require('node:os');
const { spawn, spawnSync } = require('node:child_process');

// The middle value of those that are not null; null when none is.
const median = (values) => {
  const sorted = values.filter((v) => v !== null).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : null;
};

// Every round's figures by configuration name, and the load average at each
// round's start.
async function alternate(configs, rounds, measure) {
  const results = Object.fromEntries(configs.map((c) => [c.name, []]));
  const loads = [];
  for (let round = 0; round < rounds; ++round) {
    loads.push(os.loadavg()[0]);
    for (let k = 0; k < configs.length; ++k) {
      const config = configs[(round + k) % configs.length];
      results[config.name].push(await measure(config));
    }
  }
  return { results, loads };
}

// The median wall time in ms of a trivial program under a configuration's
// loader, from its start to its end: what any program pays there before it
// does anything. trivial: { program, args, env }; each run must end with 0.
function trivialStart(trivial, runs) {
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const t = process.hrtime.bigint();
    const run = spawnSync(trivial.program, trivial.args ?? [], {
      env: { ...process.env, ...(trivial.env ?? {}) }, stdio: ['ignore', 'ignore', 'pipe'],
    });
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
    if (run.status !== 0) {
      throw new Error(`${trivial.program} ${(trivial.args ?? []).join(' ')} ended with ${run.status ?? run.signal}: ` +
        `${run.error ?? ''}${run.stderr}`);
    }
  }
  return median(times);
}

// Lines that set each configuration's start beside the trivial program's
// under the same loader: the start beyond it, and that as a ratio to the
// first configuration's start beyond its own.
function trivialLines(configs, results) {
  const of = (name, key) => median(results[name].map((r) => r[key] ?? null));
  const beyond = (name) => of(name, 'start') - of(name, 'trivial');
  const base = configs[0].name;
  const lines = [];
  for (const { name } of configs) {
    if (of(name, 'trivial') === null || of(name, 'start') === null) continue;
    const ratio = of(base, 'trivial') === null ? '' : `, ${(beyond(name) / beyond(base)).toFixed(2)}x ${base}'s`;
    lines.push(`${name.padEnd(24)}trivial program ${of(name, 'trivial').toFixed(1)} ms, ` +
      `start beyond it ${beyond(name).toFixed(1)} ms${ratio}`);
  }
  return lines;
}

// n busy loops beside the benchmark, for its figures under load. Each is a
// shell that spins only while this process lives, so none outlives the run
// however it ends; they hold no part of the event loop, so the benchmark
// still ends when its work does, and its end stops them at once.
function busyLoops(n) {
  const loops = [];
  for (let i = 0; i < n; ++i) {
    const loop = spawn('sh', ['-c', 'while kill -0 "$PPID" 2>/dev/null; do :; done'], { stdio: 'ignore' });
    loop.unref();
    loops.push(loop);
  }
  process.on('exit', () => {
    for (const loop of loops) loop.kill('SIGKILL');
  });
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));
  return loops;
}

module.exports = { median, alternate, trivialStart, trivialLines, busyLoops };
