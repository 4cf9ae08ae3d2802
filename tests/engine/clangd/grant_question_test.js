// The editor's question whether the confined native clangd may read a
// folder the project's commands name outside what project input opens,
// through a real LSP client with the real clangd-22: asked once, the answer
// kept with the workspace across a restart, asked again only of a folder
// not asked about before, and never of an editor that cannot show it.
// Usage: node grant_question_test.js <marnel> <clangd> <folder outside the temporary folder and home>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll, until } = require('../../server/lsp_client');

const marnel = process.argv[2] && path.resolve(process.argv[2]);
const clangd = process.argv[3];
const outside = process.argv[4] && path.resolve(process.argv[4]);
if (!marnel || !clangd || !outside) throw new Error('usage: node grant_question_test.js <marnel> <clangd> <folder>');
test.after(killAll);

// An SDK outside the project, the temporary folder and every home: project
// input may not open it, and the question may offer it.
const sdkRoot = fs.mkdtempSync(path.join(outside, 'grant-sdk-'));
process.on('exit', () => fs.rmSync(sdkRoot, { recursive: true, force: true }));
function sdk(name, where = sdkRoot) {
  const dir = path.join(where, name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `${name}.h`), `inline int ${name}_value() { return 1; }\n`);
  return dir;
}

// A project whose one source includes a header from each folder, after an
// error clangd always reports: a header not found ends the compile, so the
// error shows that clangd read the file.
function project(root, folders) {
  const text = 'int marker = undeclared_marker;\n' +
    folders.map((s) => `#include "${path.basename(s)}.h"\n`).join('') + 'int main() { return 0; }\n';
  fs.writeFileSync(path.join(root, 'main.cpp'), text);
  const args = ['clang++-22', '-std=c++20', ...folders.map((s) => `-I${s}`), '-c', 'main.cpp'];
  fs.writeFileSync(path.join(root, 'compile_commands.json'),
    JSON.stringify([{ directory: root, file: path.join(root, 'main.cpp'), arguments: args }]));
  return text;
}

// A server on root that answers each question with `answer` (a title, or
// null) and records the questions.
async function opened(root, cacheDir, { asks, answer, env = {} }) {
  const server = start({ marnel, args: ['--clangd', clangd], cwd: root, cacheDir, env });
  const questions = [];
  let answeredAt = Infinity;
  server.connection.onRequest('window/showMessageRequest', (params) => {
    questions.push(params);
    answeredAt = Math.min(answeredAt, server.messages.length);
    return answer ? { title: answer } : null;
  });
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest(() => null);
  const params = initializeParams(root);
  params.capabilities.experimental = { cxxModules: { status: true } };
  if (asks) params.capabilities.window = { showMessage: { messageActionItem: { additionalPropertiesSupport: false } } };
  await server.connection.sendRequest('initialize', params);
  await server.connection.sendNotification('initialized', {});
  const uri = fileUri(path.join(root, 'main.cpp'));
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(path.join(root, 'main.cpp'), 'utf8') },
  });
  return { server, questions, uri, answered: () => answeredAt };
}

// The headers clangd's latest diagnostics of uri say it cannot find, once
// `ready` holds of them; only what clangd said (its marker error among them)
// after the message numbered `after` counts.
async function missing(server, uri, ready, after = () => 0, ms = 90000) {
  const end = Date.now() + ms;
  for (;;) {
    const published = server.messages.slice(after()).filter((m) => m.method === 'textDocument/publishDiagnostics' &&
      m.params.uri === uri && m.params.diagnostics.some((d) => d.message.includes('undeclared_marker')));
    const last = published.at(-1);
    // A header outside the grants is found and not read, or not found.
    const unread = (d) => /'([^']+)' file not found/.exec(d.message)?.[1] ??
      /Cannot open file '[^']*\/([^'/]+)': Permission denied/.exec(d.message)?.[1];
    const names = last ? last.params.diagnostics.map(unread).filter(Boolean).sort() : null;
    if (names && ready(names)) return names;
    if (Date.now() > end) {
      const log = server.logs().join('').split('\n').filter((l) => /grant|confine|given/.test(l)).join('\n');
      assert.fail(`diagnostics never held: ${JSON.stringify(last?.params.diagnostics)}\n${log}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The latest status names the issue, within ms.
async function statusSays(server, text, ms = 60000) {
  const said = await until(() => {
    const last = server.messages.filter((m) => m.method === 'cxxModules/status').at(-1);
    return last && JSON.stringify(last.params).includes(text);
  }, ms);
  const last = server.messages.filter((m) => m.method === 'cxxModules/status').at(-1);
  const log = said ? '' : server.logs().join('').split('\n').filter((l) => /grant|restart|clangd (started|ended)/.test(l));
  assert.ok(said, `no status names ${text}: ${JSON.stringify(last?.params.issues)}\n${log.join?.('\n')}`);
}

async function shutDown(server) {
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  return server.stop();
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

test('a granted folder is read at once and after a restart; only a new folder is asked about', async () => {
  const root = tempDir('marnel-grant-');
  const cacheDir = tempDir('marnel-grant-cache-');
  const one = sdk('alpha');
  project(root, [one]);

  const first = await opened(root, cacheDir, { asks: true, answer: 'Grant' });
  // Confined by default, clangd reads the SDK once the editor grants it.
  await missing(first.server, first.uri, (names) => same(names, []), first.answered);
  assert.equal(first.questions.length, 1);
  assert.match(first.questions[0].message, new RegExp(`: ${one.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\. Let clangd`));
  assert.deepEqual(first.questions[0].actions.map((a) => a.title), ['Grant', 'Do not grant']);
  assert.equal((await shutDown(first.server)).code, 0);

  // The answer is the workspace's: the next session reads the SDK without
  // asking, and asks only of the folder the commands name anew.
  const two = sdk('beta');
  project(root, [one, two]);
  const second = await opened(root, cacheDir, { asks: true, answer: 'Do not grant' });
  await missing(second.server, second.uri, (names) => same(names, ['beta.h']) && second.questions.length === 1);
  assert.ok(second.questions[0].message.includes(two), second.questions[0].message);
  assert.ok(!second.questions[0].message.includes(one), second.questions[0].message);
  assert.equal((await shutDown(second.server)).code, 0);

  // Refused once, a folder is not asked about again.
  const third = await opened(root, cacheDir, { asks: true, answer: 'Grant' });
  await missing(third.server, third.uri, (names) => same(names, ['beta.h']));
  await statusSays(third.server, 'grant-refused');
  assert.equal(third.questions.length, 0);
  assert.equal((await shutDown(third.server)).code, 0);
});

test('an editor that cannot show a question is never asked; the status names the folder', async () => {
  const root = tempDir('marnel-grant-');
  const one = sdk('gamma');
  project(root, [one]);
  const { server, questions, uri } = await opened(root, tempDir('marnel-grant-cache-'), { asks: false });
  await missing(server, uri, (names) => same(names, ['gamma.h']));
  await statusSays(server, one);
  assert.equal(questions.length, 0);
  assert.equal((await shutDown(server)).code, 0);
});

test('a folder in a home or the temporary folder is never offered', async () => {
  const root = tempDir('marnel-grant-');
  // A home outside the temporary folder, closed only as the home.
  const home = fs.mkdtempSync(path.join(outside, 'grant-home-'));
  process.on('exit', () => fs.rmSync(home, { recursive: true, force: true }));
  const keys = sdk('keys', path.join(home, '.config', 'git'));
  const inTemp = sdk('temp', tempDir('marnel-grant-tmp-'));
  project(root, [keys, inTemp]);
  const { server, questions, uri } = await opened(root, tempDir('marnel-grant-cache-'),
    { asks: true, answer: 'Grant', env: { HOME: home } });
  // The first header not found ends the compile.
  await missing(server, uri, (names) => same(names, ['keys.h']));
  await statusSays(server, 'grant-refused');
  assert.equal(questions.length, 0, JSON.stringify(questions));
  assert.equal((await shutDown(server)).code, 0);
});
