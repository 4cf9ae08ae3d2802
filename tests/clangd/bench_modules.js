// Time to first diagnostics of main.cpp and references of an exported
// function on generated `import std` projects, cold (nothing kept) and warm
// (second start, caches kept), for marnel with the changed clangd, marnel with
// clangd-22, and clangd-22 alone, side by side, through a real LSP client.
// Usage: node bench_modules.js --marnel M --changed C --clangd C22 --generator G [--sizes 8,32,128]
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { start, tempDir, fileUri, initializeParams, killAll } = require('../server/lsp_client');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const key of ['marnel', 'changed', 'generator']) if (args[key]) args[key] = path.resolve(args[key]);
const sizes = (args.sizes ?? '8,32,128').split(',').map(Number);
const kinds = (args.kinds ?? 'changed,marnel+clangd-22,changed alone,clangd-22').split(',');

async function measure(kind, project, state) {
  const file = path.join(project, 'main.cpp');
  const text = fs.readFileSync(file, 'utf8');
  const env = { TMPDIR: state.tmp, XDG_CACHE_HOME: state.cache };
  const alone = kind === 'clangd-22' || kind === 'changed alone';
  const server = alone
    ? start({ marnel: kind === 'clangd-22' ? args.clangd : args.changed, cwd: project, env, cacheDir: state.marnelCache,
      args: [`--compile-commands-dir=${project}`, '--experimental-modules-support', '--background-index', '--log=error'] })
    : start({ marnel: args.marnel, cwd: project, env, cacheDir: state.marnelCache,
      args: ['--clangd', kind === 'changed' ? args.changed : args.clangd] });
  const began = Date.now();
  await server.connection.sendRequest('initialize', initializeParams(project));
  await server.connection.sendNotification('initialized', {});
  const uri = fileUri(file);
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri, languageId: 'cpp', version: 1, text } });
  await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' && m.params.uri === uri &&
    m.params.diagnostics.every((d) => d.severity !== 1), 600000);
  const diagnostics = (Date.now() - began) / 1000;
  const lines = text.split('\n');
  const line = lines.findIndex((l) => l.includes('common_value('));
  const refsAt = Date.now();
  const refs = await server.connection.sendRequest('textDocument/references', {
    textDocument: { uri }, position: { line, character: lines[line].indexOf('common_value') + 2 },
    context: { includeDeclaration: true } });
  const references = (Date.now() - refsAt) / 1000;
  // marnel may publish before clangd has built anything: the references
  // answer, which needs the compiler, says when the project was served.
  const answered = (Date.now() - began) / 1000;
  await server.connection.sendRequest('shutdown').catch(() => {});
  await server.connection.sendNotification('exit').catch(() => {});
  await server.stop(30000);
  return { diagnostics, references, answered, found: (refs ?? []).length };
}

async function main() {
  const rows = [];
  for (const n of sizes) {
    const project = tempDir(`marnel-bench-${n}-`);
    execFileSync(args.generator, [String(n), project], { stdio: 'ignore' });
    const expected = n + 2;
    for (const kind of kinds) {
      const state = { tmp: tempDir('bench-tmp-'), cache: tempDir('bench-xdg-'), marnelCache: tempDir('bench-cache-') };
      fs.rmSync(path.join(project, '.cache'), { recursive: true, force: true });
      const cold = await measure(kind, project, state);
      const warm = await measure(kind, project, state);
      rows.push({ n, kind, cold, warm, expected });
      console.error(`${n} ${kind}: cold ${cold.answered.toFixed(2)} s, warm ${warm.answered.toFixed(2)} s`);
    }
  }
  console.log('modules | engine             | cold diag s | cold refs answered s | warm diag s | warm refs answered s | warm/alone | refs found');
  for (const r of rows) {
    const alone = rows.find((x) => x.n === r.n && x.kind === 'clangd-22') ?? r;
    const label = r.kind === 'changed' ? 'marnel+changed' : r.kind;
    console.log(`${String(r.n).padStart(7)} | ${label.padEnd(18)} | ${r.cold.diagnostics.toFixed(2).padStart(11)} | ` +
      `${r.cold.answered.toFixed(2).padStart(20)} | ${r.warm.diagnostics.toFixed(2).padStart(11)} | ` +
      `${r.warm.answered.toFixed(2).padStart(20)} | ${(r.warm.answered / alone.warm.answered).toFixed(3).padStart(10)} | ` +
      `${r.warm.found}/${r.expected}`);
  }
}

main().then(() => { killAll(); process.exit(0); }, (e) => { console.error(e); killAll(); process.exit(1); });
