// Starts marnel the way an editor does and talks LSP to it.
//
// Two ways in: `connection` is a vscode-jsonrpc message connection (what real
// editors build on), and `raw`/`frame` write bytes straight to the server's
// input for traffic no well-behaved client would send. `messages` holds every
// message the server wrote, in order, whichever way the request went out.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const rpc = require('vscode-jsonrpc/node');

const silent = { error() {}, warn() {}, info() {}, log() {} };

// Fresh, empty folders, removed when this process ends; servers still
// running then are killed.
const made = [];
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

// Ends every server still running, for a test run that failed midway.
function killAll() {
  for (const child of running) child.kill('SIGKILL');
}

function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  made.push(dir);
  return dir;
}

function encode(message) {
  const body = Buffer.from(typeof message === 'string' ? message : JSON.stringify(message), 'utf8');
  return Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`, 'ascii'), body]);
}

// options: marnel (program), args, cwd (default: a new empty folder), cacheDir
// (default: a new temporary folder, given as MARNEL_CACHE_DIR), env (extra
// variables), rawOnly (no message connection: nothing but raw and frame
// writes reach the server, so nothing can interleave with them; the
// connection's writer puts header and body in separate writes).
function start(options) {
  const cwd = options.cwd ?? tempDir('marnel-root-');
  const cacheDir = options.cacheDir ?? tempDir('marnel-cache-');
  const env = { ...process.env, MARNEL_CACHE_DIR: cacheDir, ...(options.env ?? {}) };
  delete env.MARNEL_LOG_LEVEL;
  const child = spawn(options.marnel, options.args ?? [], { cwd, env, stdio: ['pipe', 'pipe', 'pipe'] });

  const messages = [];
  const waiters = [];
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { stderr += d; });
  // Writes after the server has gone fail with EPIPE; the tests look at the
  // exit instead.
  child.stdin.on('error', () => {});

  const reader = new rpc.StreamMessageReader(child.stdout);
  const record = (message) => {
    messages.push(message);
    for (const w of [...waiters]) {
      if (w.test(message)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(message); }
    }
  };
  let connection = null;
  if (options.rawOnly) {
    reader.listen(record);
  } else {
    const writer = new rpc.StreamMessageWriter(child.stdin);
    connection = rpc.createMessageConnection(reader, writer, silent);
    // The reader is shared: record every message before the connection sees it.
    const listen = reader.listen.bind(reader);
    reader.listen = (callback) => listen((message) => {
      record(message);
      callback(message);
    });
    connection.onError(() => {});
    connection.listen();
  }

  running.add(child);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    running.delete(child);
    resolve({ code, signal });
  }));

  // What the server said last, for a wait that failed: the cause of a hang
  // seen once on a loaded machine is in the server's log, not in the test's.
  const logs = () => {
    // A generation rotated away since it was listed is left out.
    const dir = path.join(cacheDir, 'logs');
    return namesIn(dir).filter((n) => /^server-.*\.log$/.test(n)).sort().flatMap((n) => {
      try {
        return [fs.readFileSync(path.join(dir, n), 'utf8')];
      } catch (error) {
        if (error.code === 'ENOENT') return [];
        throw error;
      }
    });
  };
  const lastWords = () => {
    const said = messages.slice(-5).map((m) => JSON.stringify(m).slice(0, 600)).join('\n');
    const log = logs().join('').split('\n').slice(-60).join('\n');
    return `last messages:\n${said}\nserver log (end):\n${log}\nstderr (end):\n${stderr.slice(-2000)}`;
  };

  return {
    child,
    connection,
    cwd,
    cacheDir,
    messages,
    exited,
    stderr: () => stderr,
    raw: (bytes) => new Promise((resolve) => child.stdin.write(bytes, () => resolve())),
    frame: (message) => new Promise((resolve) => child.stdin.write(encode(message), () => resolve())),
    close: () => child.stdin.end(),
    // The first message (already received or still to come) that passes test.
    waitFor(test, ms = 10000) {
      const seen = messages.find(test);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const w = { test, resolve };
        waiters.push(w);
        setTimeout(() => {
          const i = waiters.indexOf(w);
          if (i >= 0) {
            waiters.splice(i, 1);
            reject(new Error(`no matching message within ${ms} ms\n${lastWords()}`));
          }
        }, ms).unref();
      });
    },
    // The texts of the server's log files, oldest first.
    logs,
    lastWords,
    // Resolves with the exit after at most ms, killing the server then. The
    // bound only keeps a hung server from holding the suite: an orderly exit
    // waits for each clangd to end, which on a loaded machine took over 10 s.
    async stop(ms = 60000) {
      const timer = setTimeout(() => child.kill('SIGKILL'), ms);
      const result = await exited;
      clearTimeout(timer);
      if (connection) connection.dispose();
      else reader.dispose();
      return result;
    },
  };
}

function fileUri(p) {
  return 'file://' + p.split('/').map(encodeURIComponent).join('/');
}

function initializeParams(root, extra = {}) {
  return {
    processId: process.pid,
    clientInfo: { name: 'marnel-tests', version: '1.0' },
    rootUri: fileUri(root),
    capabilities: {
      workspace: { didChangeWatchedFiles: { dynamicRegistration: true }, configuration: true },
      textDocument: { hover: { contentFormat: ['markdown', 'plaintext'] } },
    },
    workspaceFolders: [{ uri: fileUri(root), name: path.basename(root) }],
    ...extra,
  };
}

// The value after `name` on the command line, or `fallback`.
function option(name, fallback) {
  const argv = process.argv.slice(2);
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
}

// mulberry32: small, seeded, good enough to pick traffic.
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The live clangd children of a process, by /proc (a short-lived
// `--version` probe is not one).
function clangdChildren(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8'); } catch { continue; }
    const close = stat.lastIndexOf(')');
    const comm = stat.slice(stat.indexOf('(') + 1, close);
    const fields = stat.slice(close + 2).split(' ');
    if (Number(fields[1]) !== pid || !comm.includes('clangd') || fields[0] === 'Z') continue;
    let command;
    try { command = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0'); } catch { continue; }
    if (!command.includes('--version')) found.push(Number(entry));
  }
  return found;
}

// The first truthy value of check, polled every 50 ms; null after ms.
async function until(check, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) return null;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The paths below dir as another process leaves them while they are listed
// (clangd, marnel and their children add and remove entries at any time): a
// folder or an entry that goes before it is read counts as gone, and the
// walk goes on. Links are not followed; `files` keeps regular files only.
function listTree(dir, { files = false } = {}) {
  const out = [];
  const gone = (error) => error.code === 'ENOENT' || error.code === 'ENOTDIR';
  const walk = (folder) => {
    let entries;
    // An entry whose kind the folder does not record is looked up one by one,
    // and may go meanwhile: the folder is then listed again.
    for (let tries = 1; ; ++tries) {
      try {
        entries = fs.readdirSync(folder, { withFileTypes: true });
        break;
      } catch (error) {
        if (!gone(error)) throw error;
        if (!fs.lstatSync(folder, { throwIfNoEntry: false })?.isDirectory()) return;
        if (tries === 100) throw error;
      }
    }
    for (const entry of entries) {
      const at = path.join(folder, entry.name);
      if (entry.isDirectory()) {
        if (!files) out.push(at);
        walk(at);
      } else if (!files || entry.isFile()) {
        out.push(at);
      }
    }
  };
  walk(dir);
  return out;
}

// The names in dir, none when it is not (or no longer) there.
function namesIn(dir) {
  try {
    return fs.readdirSync(dir);
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'ENOTDIR') return [];
    throw error;
  }
}

// The "detail" of every engine entry with this id in a server report.
function engineDetails(report, id) {
  const found = [];
  (function walk(v) {
    if (Array.isArray(v)) v.forEach(walk);
    else if (v && typeof v === 'object') {
      if (v.name === id && v.details && typeof v.role === 'string') found.push(v.details);
      Object.values(v).forEach(walk);
    }
  })(report);
  return found;
}

// The clangd a check of the changed clangd is given as its first argument;
// the check skips (CTest's 77) when that build has not been made.
function changedClangd(script) {
  const clangd = process.argv[2] && path.resolve(process.argv[2]);
  if (!clangd) throw new Error(`usage: node ${script} <clangd>`);
  if (!fs.existsSync(clangd)) {
    console.log(`not built: ${clangd} (scripts/build-clangd builds it)`);
    process.exit(77);
  }
  return clangd;
}

// A server on root with clangd as its engine (none without a clangd) and
// the extra args, initialised with module status notifications on; every
// request it sends the client is answered with null.
async function startWithStatus({ marnel, clangd, root, env = {}, args = [] }) {
  const engine = clangd ? ['--engine', 'clangd', '--clangd', clangd] : ['--engine', 'none'];
  const server = start({ marnel, args: [...engine, ...args], cwd: root, env });
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest(() => null);
  await server.connection.sendRequest('initialize', {
    ...initializeParams(root),
    capabilities: { ...initializeParams(root).capabilities, experimental: { cxxModules: { status: true } } },
  });
  await server.connection.sendNotification('initialized', {});
  return server;
}

module.exports = {
  start, encode, tempDir, fileUri, initializeParams, killAll, option, seeded, clangdChildren, until, engineDetails,
  changedClangd, listTree, namesIn, startWithStatus,
};
