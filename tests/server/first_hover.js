// The first correct hover as a user meets it, shared by the benchmarks: on
// the function of the last module that main.cpp of a generated project
// (scripts/gen-modules-project) calls, asked every 100 ms from didOpen; and
// the steps of marnel's start that its log times, from didOpen.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { fileUri } = require('./lsp_client');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Where to hover and what a correct answer holds: `f<count-1>(` in main.cpp.
function lastModuleHover(root, count) {
  const main = path.join(root, 'main.cpp');
  const lines = fs.readFileSync(main, 'utf8').split('\n');
  const name = `f${count - 1}`;
  const line = lines.findIndex((l) => l.includes(`${name}(`));
  if (line < 0) throw new Error(`${main} calls no ${name}`);
  return { at: { textDocument: { uri: fileUri(main) }, position: { line, character: lines[line].indexOf(name) + 1 } },
    expect: `int ${name}(int` };
}

// Asks the hover every 100 ms (an error answer counts as none) until it is
// correct; milliseconds from `from` (a performance.now() time), or null
// once limitMs passed.
async function pollHover(connection, target, from, limitMs) {
  const end = from + limitMs;
  while (performance.now() < end) {
    const hover = await connection.sendRequest('textDocument/hover', target.at).catch(() => null);
    if (JSON.stringify(hover ?? '').includes(target.expect)) return performance.now() - from;
    await sleep(100);
  }
  return null;
}

// The steps of a start that marnel's log tells, each the first line of its
// kind, in milliseconds from `from` (a Date.now() time: when didOpen or
// initialize was sent; a step before it is negative).
const STEPS = [
  ['engine chosen (clangd version known)', /\] clangd \S+ at /],
  ['payload integrity checked', /\] payload integrity checked in /],
  ['clangd start held for the payload check', /\] clangd's start waited \d+ ms for the payload/],
  ['workspace opened', /\] marnel \S+ \([^)]*\) root /],
  ['project model', /\] project model \([^)]*\): source /],
  ['model planned (engine database written)', /\] engine database \(/],
  ['clangd started', /\] clangd started for /],
  ['clangd answered initialize', /\] clangd for .* answered initialize \(generation/],
  ['first module build began', /\] Rebuilding module \S+: /],
  ['std built', /\] Built module std to /],
  ['server ready (startup line)', /\] startup \(/],
  ['main.cpp opened in clangd ahead of the editor', /\] opening \S*main\.cpp in clangd ahead of the editor/],
  ['module preparation idle', /\] module preparation idle \(/],
  ['main.cpp built in clangd before the editor opened it', /main\.cpp was ready in clangd \d+ ms before/],
  ['main.cpp still being built when the editor opened it', /main\.cpp was opened in clangd \d+ ms before the editor and is still being built/],
  ['first diagnostics (startup line)', /\] startup \([^)]*\): .*first diagnostics \d/],
  ['first hover answered', /\] answer hover /],
];
function startSteps(log, from) {
  const out = [];
  for (const [name, pattern] of STEPS) {
    const line = log.split('\n').find((l) => pattern.test(l));
    const stamp = line && /^\S+ (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z)/.exec(line);
    if (!stamp) continue;
    const tail = /took=(\d+)ms(?: engine=(\S+))?/.exec(line);
    const source = /source=(\S+)/.exec(line);
    const detail = tail ? ` (${source ? source[1] : 'engine'}, waited ${tail[1]} ms${tail[2] ? `, engine ${tail[2]}` : ''})` : '';
    out.push({ step: name + detail, ms: Date.parse(stamp[1]) - from });
  }
  return out.sort((a, b) => a.ms - b.ms);
}

module.exports = { lastModuleHover, pollHover, startSteps };
