// The cost of one small edit of a large document, as typing makes it: a
// document of mixed scripts (so UTF-16 positions differ from byte offsets)
// is opened through a real client, then edited one character at a time in
// its middle. Measured per edit: the server's CPU time (its own threads only;
// the engine is another process) and the time until a request sent after
// the edits is answered.
// Usage: node bench_edits.js --marnel <marnel> [--sizes 1,8] (MiB) [--edits N]
//        [--engine none|clangd] [--clangd <clangd>]
// With --engine clangd and no --clangd, a stand-in clangd that answers
// nothing costly stands behind the server, so the figure is the server's.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll, option, until, engineDetails } = require('./lsp_client');

const marnel = path.resolve(option('--marnel'));
const sizes = option('--sizes', '1,8').split(',').map(Number);
const EDITS = Number(option('--edits', '200'));
const engine = option('--engine', 'clangd');
let clangd = option('--clangd', '');

function standIn() {
  const dir = tempDir('marnel-bench-edits-clangd-');
  const program = path.join(dir, 'clangd');
  fs.copyFileSync(path.join(__dirname, '..', 'engine', 'clangd', 'fake_clangd.js'), program);
  fs.chmodSync(program, 0o755);
  fs.writeFileSync(path.join(dir, 'fake-clangd.json'), JSON.stringify({ publishOnOpen: true, quiet: true }));
  return program;
}

// CPU seconds of a process (user and system) from /proc.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function textOfSize(bytes) {
  const line = 'auto café = "αβγ 漢字 😀"; // note\n';
  const count = Math.ceil(bytes / Buffer.byteLength(line));
  return { text: line.repeat(count), lines: count };
}

async function measure(server, root, mib) {
  const c = server.connection;
  const { text, lines } = textOfSize(Math.floor(mib * 1024 * 1024) - 4096);
  const file = path.join(root, `big${mib}.cpp`);
  fs.writeFileSync(file, text);
  const uri = fileUri(file);
  await c.sendNotification('textDocument/didOpen', { textDocument: { uri, languageId: 'cpp', version: 1, text } });
  const hover = () => c.sendRequest('textDocument/hover', { textDocument: { uri }, position: { line: 0, character: 5 } });
  await hover();
  const pid = server.child.pid;
  const cpu0 = cpuSeconds(pid);
  const begin = process.hrtime.bigint();
  for (let i = 0; i < EDITS; ++i) {
    const line = Math.floor(lines / 2) + (i % 7);
    c.sendNotification('textDocument/didChange', {
      textDocument: { uri, version: i + 2 },
      contentChanges: [{ range: { start: { line, character: 8 }, end: { line, character: 9 } }, text: 'è' }],
    });
  }
  await hover();
  const wall = Number(process.hrtime.bigint() - begin) / 1e6;
  const cpu = (cpuSeconds(pid) - cpu0) * 1000;
  await c.sendNotification('textDocument/didClose', { textDocument: { uri } });
  return { mib, edits: EDITS, cpuMsPerEdit: cpu / EDITS, wallMsPerEdit: wall / EDITS };
}

async function main() {
  const root = tempDir('marnel-bench-edits-');
  fs.writeFileSync(path.join(root, 'compile_commands.json'), '[]');
  if (engine === 'clangd' && !clangd) clangd = standIn();
  const args = engine === 'clangd' ? ['--engine', 'clangd', '--clangd', clangd] : ['--engine', 'none'];
  const server = start({ marnel, args, cwd: root });
  server.connection.onRequest(() => null);
  await server.connection.sendRequest('initialize', initializeParams(root));
  await server.connection.sendNotification('initialized', {});
  if (engine === 'clangd') {
    await until(async () => {
      const report = await server.connection.sendRequest('cxxModules/report', { redact: false });
      return engineDetails(report, 'clangd').some((d) => d.state === 'ready');
    }, 30000);
  }
  const figures = [];
  for (const mib of sizes) figures.push(await measure(server, root, mib));
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  await server.stop(30000);
  for (const f of figures) {
    console.log(`${f.mib} MiB document, ${f.edits} one-character edits (engine ${engine}): ` +
      `${f.cpuMsPerEdit.toFixed(2)} ms of server CPU per edit, ${f.wallMsPerEdit.toFixed(2)} ms per edit until answered`);
  }
  console.log(JSON.stringify(figures));
}

main().then(() => process.exit(0), (error) => {
  console.error(error);
  killAll();
  process.exit(1);
});
