// What the tests of real projects' shapes do with a server: open one of a
// project's files, ask a hover until it names what it should, and end the
// server as an editor does.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { fileUri, startWithStatus } = require('./lsp_client');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A server on the root with the file open: { server, text, uri }.
async function openFile({ marnel, clangd, root, file, env = {} }) {
  const server = await startWithStatus({ marnel, clangd, root, env });
  const text = fs.readFileSync(file, 'utf8');
  const uri = fileUri(file);
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri, languageId: 'cpp', version: 1, text },
  });
  return { server, text, uri };
}

// The hover of the first use of word on the line that holds marker, once
// it names what it should (two minutes at most).
async function hoverOf(server, uri, text, marker, word, expected) {
  const lines = text.split('\n');
  const line = lines.findIndex((l) => l.includes(marker));
  const position = { line, character: lines[line].indexOf(word) + 1 };
  let shown = '';
  for (let i = 0; i < 240; ++i) {
    const hover = await server.connection.sendRequest('textDocument/hover', { textDocument: { uri }, position });
    shown = hover?.contents?.value ?? '';
    if (expected.test(shown)) return shown;
    await sleep(500);
  }
  // What held the answer is in the server's log, not in the hover.
  assert.fail(`the hover of ${word} never matched ${expected}: ${JSON.stringify(shown)}\n${server.lastWords()}`);
}

// Shutdown and exit, and the server ends with 0.
async function stop(server) {
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop()).code, 0);
}

module.exports = { openFile, hoverOf, stop };
