#!/usr/bin/env node
// A scriptable stand-in for clangd, for what the real one cannot be made to
// do on demand. It reads fake-clangd.json beside itself:
//   version   the text --version prints
//   stderr    lines written to standard error at start
//   stderrFlood  bytes of filler written to standard error at start, then
//             one line break (a clangd gone wrong)
//   stdout    lines written to standard output at start (not frames)
//   exitCode  exit at once with this code, after the stderr and stdout lines
//   withhold  methods whose requests get no reply (clangd stalls, idle)
//   withholdFiles  names: requests about a file whose name starts with one
//             of them get no reply
//   delays    {method: ms}: requests of the method are answered that many
//             milliseconds after they came, the others meanwhile
//   spinOn    methods whose requests keep a core busy for ever, unanswered
//   workerOn  {method: ms}: a request of the method starts a child that keeps
//             a core busy that long and is answered when the child ends, the
//             stand-in itself idle meanwhile (clangd waiting on a module
//             worker)
//   dieOn     {"method", "signal", "stderr"}: the process writes the stderr
//             lines and kills itself with the signal when that request arrives
//   results   {method: [result, ...]}: the n-th request of the method gets
//             the n-th result, and every later one the last
//   errors    {method: error}: every request of the method is answered with
//             this as its "error" member, whatever it is
//   publishOnOpen  publish (empty) diagnostics for every document opened,
//             as clangd does once it has built it
//   stderrOn  {method: lines}: lines written to standard error each time a
//             message of that method arrives
//   openDiagnostics  diagnostics published for each document opened, for
//             the version "openDiagnosticsVersion" when it is set (else none)
//   clearOnClose     publish an empty diagnostics list for a document when it
//             is closed, as clangd does
//   garbage   {"lines", "inside"}: the lines are written to standard output
//             before every message it sends, and every "inside"-th message
//             (1 for all) has the first of them between its header and its
//             body, as a clangd whose output another writer shares; with
//             "only", nothing but the lines is written
//   keptModule  {"name"}: a module file kept in the engine's module cache
//             (below --compile-commands-dir): a start that finds it says it
//             reuses it, and dies of SIGSEGV at the first document opened
//             when the file is damaged; a start that does not find it builds
//             it. The first start finds one damaged, as a disk fault leaves it
//   publishOn  a method: when a message of it arrives, publish (empty)
//             diagnostics for every document opened and not yet published
//             (a clangd that builds a file only when asked)
//   fullVolume  end at start with "No space left on device" unless the
//             --compile-commands-dir it is given is a folder of module files
//             set aside (named marnel-modules-…), as a clangd whose module
//             cache sits on a full volume
//   afterExit  {"memoAfterMs"}: told to exit, it says its loop has ended as
//             clangd does, writes module-memos.json into its --module-memo-dir
//             that many milliseconds later, and then does not end (clangd
//             joining its index threads)
// Every message it reads is appended to received.jsonl beside it.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const here = path.dirname(fs.realpathSync(process.argv[1]));
const script = JSON.parse(fs.readFileSync(path.join(here, 'fake-clangd.json'), 'utf8'));
const received = path.join(here, 'received.jsonl');
const asked = {};
let lingering = false;

if (process.argv.includes('--version')) {
  process.stdout.write(script.version ?? 'fake clangd version 0.0.0\n');
  process.exit(0);
}
for (const line of script.stderr ?? []) process.stderr.write(line + '\n');
if (script.stderrFlood) {
  const filler = Buffer.alloc(1 << 20, 'f');
  for (let left = script.stderrFlood; left > 0;) left -= fs.writeSync(2, filler, 0, Math.min(left, filler.length));
  fs.writeSync(2, '\n');
}
for (const line of script.stdout ?? []) fs.writeSync(1, line + '\n');
if (script.exitCode !== undefined) process.exit(script.exitCode);
if (script.fullVolume) {
  const cdb = process.argv.find((a) => a.startsWith('--compile-commands-dir='))?.split('=')[1] ?? '';
  fs.appendFileSync(path.join(here, 'starts.txt'), cdb + '\n');
  if (!path.basename(cdb).startsWith('marnel-modules-')) {
    process.stderr.write(`E[12:00:00.000] Failed to write module file ${cdb}/.cache/m.pcm: No space left on device\n`);
    process.exit(1);
  }
}

let damaged = false;
if (script.keptModule) {
  const cdb = process.argv.find((a) => a.startsWith('--compile-commands-dir='))?.split('=')[1] ?? here;
  const file = path.join(cdb, '.cache', 'clangd', 'modules', `${script.keptModule.name}-0`, `${script.keptModule.name}.pcm`);
  const first = path.join(here, 'kept-module-damaged');
  if (!fs.existsSync(first)) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, 'DAMAGED');
    fs.writeFileSync(first, file);
  }
  if (fs.existsSync(file)) {
    fs.writeSync(2, `I[00:00:00.000] Reusing persistent module ${script.keptModule.name} from ${file}\n`);
    damaged = fs.readFileSync(file, 'utf8') === 'DAMAGED';
  } else {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, 'GOOD');
    fs.writeSync(2, `I[00:00:00.000] Built module ${script.keptModule.name} to ${file}\n`);
  }
}

let sent = 0;
function send(message) {
  const body = Buffer.from(JSON.stringify({ jsonrpc: '2.0', ...message }), 'utf8');
  const garbage = script.garbage;
  sent += 1;
  for (const line of garbage?.lines ?? []) process.stdout.write(line + '\n');
  if (garbage?.only) return;
  process.stdout.write(`Content-Length: ${body.length}\r\n\r\n`);
  if (garbage?.inside && sent % garbage.inside === 0) process.stdout.write(garbage.lines[0] + '\n');
  process.stdout.write(body);
}

const unpublished = new Set();

function answer(message) {
  fs.appendFileSync(received, JSON.stringify(message) + '\n');
  if (damaged && message.method === 'textDocument/didOpen') process.kill(process.pid, 'SIGSEGV');
  if (script.publishOn) {
    if (message.method === 'textDocument/didOpen') unpublished.add(message.params.textDocument.uri);
    if (message.method === 'textDocument/didClose') unpublished.delete(message.params.textDocument.uri);
    if (message.method === script.publishOn) {
      for (const uri of unpublished) send({ method: 'textDocument/publishDiagnostics', params: { uri, diagnostics: [] } });
      unpublished.clear();
    }
  }
  if (script.dieOn && script.dieOn.method === message.method) {
    for (const line of script.dieOn.stderr ?? []) fs.writeSync(2, line + '\n');
    process.kill(process.pid, script.dieOn.signal);
  }
  for (const line of (script.stderrOn ?? {})[message.method] ?? []) fs.writeSync(2, line + '\n');
  const uri = message.params?.textDocument?.uri;
  if (message.method === 'textDocument/didOpen' && script.openDiagnostics)
    send({ method: 'textDocument/publishDiagnostics',
           params: { uri, version: script.openDiagnosticsVersion, diagnostics: script.openDiagnostics } });
  if (message.method === 'textDocument/didClose' && script.clearOnClose)
    send({ method: 'textDocument/publishDiagnostics', params: { uri, diagnostics: [] } });
  if (message.id === undefined || message.method === undefined) {
    if (message.method === 'exit' && script.afterExit) {
      lingering = true;
      fs.writeSync(2, 'I[00:00:00.000] LSP finished, exiting with status 1\n');
      const memos = process.argv.find((a) => a.startsWith('--module-memo-dir='))?.slice(18);
      setTimeout(() => {
        if (!memos) return;
        fs.mkdirSync(memos, { recursive: true });
        fs.writeFileSync(path.join(memos, 'module-memos.json.tmp'), '{"written":true}');
        fs.renameSync(path.join(memos, 'module-memos.json.tmp'), path.join(memos, 'module-memos.json'));
      }, script.afterExit.memoAfterMs ?? 0);
      setInterval(() => {}, 1000);
      return;
    }
    if (message.method === 'exit') process.exit(0);
    if (message.method === 'textDocument/didOpen' && script.publishOnOpen)
      send({ method: 'textDocument/publishDiagnostics',
             params: { uri: message.params.textDocument.uri, version: 1, diagnostics: [] } });
    return;
  }
  if ((script.withhold ?? []).includes(message.method)) return;
  const file = uri ? path.basename(decodeURIComponent(uri)) : '';
  if (file && (script.withholdFiles ?? []).some((name) => file.startsWith(name))) return;
  if ((script.spinOn ?? []).includes(message.method)) for (;;);
  if (script.errors && message.method in script.errors) {
    send({ id: message.id, error: script.errors[message.method] });
    return;
  }
  let result = null;
  if (message.method === 'initialize') result = { capabilities: { hoverProvider: true }, serverInfo: { name: 'fake' } };
  if (message.method === 'textDocument/hover') result = { contents: { kind: 'markdown', value: 'fake hover' } };
  const scripted = (script.results ?? {})[message.method];
  if (scripted && scripted.length > 0) {
    asked[message.method] = (asked[message.method] ?? 0) + 1;
    result = scripted[Math.min(asked[message.method], scripted.length) - 1];
  }
  const worker = (script.workerOn ?? {})[message.method];
  if (worker) {
    const child = require('node:child_process').spawn(
        process.execPath, ['-e', `const end = Date.now() + ${Number(worker)}; while (Date.now() < end);`],
        { stdio: 'ignore' });
    child.on('exit', () => send({ id: message.id, result }));
    return;
  }
  const delay = (script.delays ?? {})[message.method];
  if (delay) {
    setTimeout(() => send({ id: message.id, result }), delay);
    return;
  }
  send({ id: message.id, result });
}

let buffer = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  for (;;) {
    const end = buffer.indexOf('\r\n\r\n');
    if (end < 0) return;
    const length = Number(/Content-Length: *(\d+)/i.exec(buffer.subarray(0, end).toString('ascii'))[1]);
    if (buffer.length < end + 4 + length) return;
    const body = buffer.subarray(end + 4, end + 4 + length).toString('utf8');
    buffer = buffer.subarray(end + 4 + length);
    answer(JSON.parse(body));
  }
});
process.stdin.on('end', () => { if (!lingering) process.exit(0); });
