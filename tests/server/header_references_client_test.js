// References of a header's function that a module hands on to importers,
// with the real clangd-22 behind marnel, asked from one importer's use
// through an LSP client, `marnel query refs --at` and the MCP tool
// cxx_references: the command line and MCP give one set, which holds every
// site the editor is given and the site asked from, and say they are not
// complete, naming the importer they could not search.
// Usage: node header_references_client_test.js <marnel> <clangd-22> <fixtures>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { start, tempDir, fileUri, initializeParams, killAll } = require('./lsp_client');

const [marnel, clangd, fixtures] = process.argv.slice(2, 5).map((a, i) => (i === 1 ? a : a && path.resolve(a)));
if (!marnel || !clangd || !fixtures) throw new Error('usage: node header_references_client_test.js <marnel> <clangd-22> <fixtures>');
test.after(killAll);

// left.cpp:3:21, the use of measure(int) in `int left() { return measure(1); }`.
const ASKED = { file: 'left.cpp', line: 3, column: 21 };

const sitesOf = (out) => out.groups.flatMap((g) => g.references.map((r) => `${g.file}:${r.line}:${r.column}`)).sort();

async function editorSites(root, cacheDir) {
  const server = start({ marnel, args: ['serve', '--clangd', clangd], cwd: root, cacheDir });
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest(() => null);
  try {
    await server.connection.sendRequest('initialize', initializeParams(root));
    await server.connection.sendNotification('initialized', {});
    const file = path.join(root, ASKED.file);
    const uri = fileUri(file);
    await server.connection.sendNotification('textDocument/didOpen',
      { textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(file, 'utf8') } });
    await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' && m.params.uri === uri &&
      (m.params.diagnostics ?? []).every((d) => d.source !== 'marnel'), 120000);
    const answer = await server.connection.sendRequest('textDocument/references',
      { textDocument: { uri }, position: { line: ASKED.line - 1, character: ASKED.column - 1 },
        context: { includeDeclaration: true } });
    // Lines and columns as the queries count them: 1-based, ASCII text.
    return (answer ?? []).map((r) => `${path.relative(root, new URL(r.uri).pathname)}:${r.range.start.line + 1}:` +
      `${r.range.start.character + 1}`);
  } finally {
    await server.connection.sendRequest('shutdown').catch(() => {});
    await server.connection.sendNotification('exit').catch(() => {});
    await server.stop();
  }
}

async function toolAnswer(root, cacheDir) {
  const transport = new StdioClientTransport({
    command: marnel,
    args: ['mcp', '--root', root, '--clangd', clangd, '--tool-timeout', '240'],
    env: { ...process.env, MARNEL_CACHE_DIR: cacheDir },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'marnel-tests', version: '1.0.0' });
  await client.connect(transport);
  try {
    const result = await client.callTool({ name: 'cxx_references', arguments: ASKED }, undefined, { timeout: 300000 });
    assert.equal(result.isError, false, JSON.stringify(result));
    return JSON.parse(result.content[0].text);
  } finally {
    await client.close();
  }
}

test('clangd-22: a header function asked from an importer, one set on every road, not complete', async () => {
  const root = tempDir('marnel-header-references-');
  fs.cpSync(path.join(fixtures, 'header-uses'), root, { recursive: true });
  execFileSync(path.join(root, 'make-compile-commands'), [root]);
  const cacheDir = tempDir('marnel-header-references-cache-');

  const editor = await editorSites(root, cacheDir);
  const run = spawnSync(marnel, ['query', 'refs', '--at', `${ASKED.file}:${ASKED.line}:${ASKED.column}`,
    '--clangd', clangd, '--timeout', '240'], {
    cwd: root, encoding: 'utf8', env: { ...process.env, MARNEL_CACHE_DIR: cacheDir }, timeout: 300000,
  });
  assert.equal(run.status, 0, run.stderr);
  const command = JSON.parse(run.stdout);
  const tool = await toolAnswer(root, cacheDir);

  assert.deepEqual(sitesOf(tool), sitesOf(command));
  const found = sitesOf(command);
  assert.ok(found.includes('left.cpp:3:21'), found.join(' '));
  for (const site of editor) assert.ok(found.includes(site), `${site} given to the editor, not by the query: ${found}`);
  // Neither the double overload nor the other module's measure.
  for (const site of ['measure.h:8:15', 'plain.cpp:4:24', 'other.cppm:4:12', 'third.cpp:3:22'])
    assert.ok(!found.includes(site), `${site} listed: ${found}`);
  for (const out of [command, tool]) {
    assert.equal(out.scope.complete, false, JSON.stringify(out.scope));
    assert.ok(out.scope.unsearched.includes('right.cpp'), JSON.stringify(out.scope));
    assert.ok(!out.symbol.signature.includes('<recovery-expr>'), out.symbol.signature);
  }
});
