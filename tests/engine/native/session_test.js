// The native engine through the session, with no core engine: the workspace
// settles through it, and module syntax gets its semantic tokens.
// Usage: node session_test.js <marnel>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start, fileUri, initializeParams, killAll } = require('../../server/lsp_client');

const marnel = process.argv[2] && path.resolve(process.argv[2]);
if (!marnel) throw new Error('usage: node session_test.js <marnel>');
test.after(killAll);

// [line, start, length, type name, modifier names] per token.
function decode(result, legend) {
  const out = [];
  let line = 0;
  let start = 0;
  for (let i = 0; i + 5 <= result.data.length; i += 5) {
    const [dl, ds, length, type, bits] = result.data.slice(i, i + 5);
    line += dl;
    start = dl === 0 ? start + ds : ds;
    const modifiers = legend.tokenModifiers.filter((_, b) => bits & (1 << b));
    out.push([line, start, length, legend.tokenTypes[type], modifiers]);
  }
  return out;
}

async function tokensOf(moduleType) {
  const server = start({ marnel, args: ['--engine', 'none'] });
  const file = path.join(server.cwd, 'part.cppm');
  const text = 'export module m:part;\n';
  fs.writeFileSync(file, text);
  const result = await server.connection.sendRequest('initialize', initializeParams(server.cwd, {
    initializationOptions: { semanticTokens: { moduleType } },
  }));
  await server.connection.sendNotification('initialized', {});
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri: fileUri(file), languageId: 'cpp', version: 1, text },
  });
  const answer = await server.connection.sendRequest('textDocument/semanticTokens/full', {
    textDocument: { uri: fileUri(file) },
  });
  const tokens = decode(answer, result.capabilities.semanticTokensProvider.legend);
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop()).code, 0);
  return tokens;
}

test('module types off: the partition is a declared namespace', async () => {
  const tokens = await tokensOf(false);
  assert.deepEqual(tokens.find((t) => t[1] === 16), [0, 16, 4, 'namespace', ['declaration']]);
  assert.deepEqual(tokens.find((t) => t[1] === 0), [0, 0, 6, 'keyword', []]);
});

test('module types on: the partition is a declared module partition', async () => {
  const tokens = await tokensOf(true);
  assert.deepEqual(tokens.find((t) => t[1] === 16), [0, 16, 4, 'module', ['declaration', 'partition']]);
  assert.deepEqual(tokens.find((t) => t[1] === 14), [0, 14, 1, 'module', ['declaration']]);
});
