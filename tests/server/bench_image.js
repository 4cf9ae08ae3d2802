// One program's start and steady hover, for scripts/bench-image: the time
// from its start to the initialize reply (a fresh cache folder each run),
// and the latency of a hover on "import geometry;" answered by the native
// engine once the example project is read. Prints one JSON line with the
// medians in milliseconds.
// Usage: node bench_image.js <runs> <hovers> <project> [--windows] <program> [<arguments>...]
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, until } = require('./lsp_client');

const [runs, hovers, project, ...rest] = process.argv.slice(2);
const windows = rest[0] === '--windows';
if (windows) rest.shift();
const [program, ...args] = rest;
const uriOf = windows ? (p) => 'file:///Z:' + p.split('/').map(encodeURIComponent).join('/') : fileUri;

const root = tempDir('marnel-bench-image-');
for (const name of fs.readdirSync(project)) {
  if (/\.(cppm|cpp)$/.test(name)) fs.copyFileSync(path.join(project, name), path.join(root, name));
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

async function session(hoverCount) {
  const begun = process.hrtime.bigint();
  // A Windows program is given its cache folder by its drive path: one
  // without a drive is not absolute there, the server refuses it, and the
  // run would measure its fallback to a private folder.
  const cacheDir = tempDir('marnel-cache-');
  const env = windows ? { MARNEL_CACHE_DIR: 'Z:' + cacheDir.replaceAll('/', '\\') } : {};
  const server = start({ marnel: program, args: [...args, '--engine', 'none'], cwd: root, cacheDir, env });
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest(() => null);
  const params = initializeParams(root);
  params.rootUri = uriOf(root);
  params.workspaceFolders = [{ uri: uriOf(root), name: 'bench' }];
  await server.connection.sendRequest('initialize', params);
  const started = Number(process.hrtime.bigint() - begun) / 1e6;
  await server.connection.sendNotification('initialized', {});
  const times = [];
  if (hoverCount > 0) {
    const main = path.join(root, 'main.cpp');
    const uri = uriOf(main);
    await server.connection.sendNotification('textDocument/didOpen', {
      textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(main, 'utf8') },
    });
    const ask = () => server.connection.sendRequest('textDocument/hover', { textDocument: { uri }, position: { line: 1, character: 9 } });
    const ready = await until(async () => JSON.stringify((await ask()) ?? '').includes('geometry.cppm'), 60000);
    if (!ready) throw new Error(`no module hover\n${server.stderr()}`);
    for (let i = 0; i < hoverCount; ++i) {
      const t = process.hrtime.bigint();
      await ask();
      times.push(Number(process.hrtime.bigint() - t) / 1e6);
    }
  }
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  await server.stop();
  return { started, times };
}

(async () => {
  const starts = [];
  for (let i = 0; i < Number(runs); ++i) starts.push((await session(0)).started);
  const { times } = await session(Number(hovers));
  console.log(JSON.stringify({ start: median(starts), hover: median(times) }));
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
