// The changed clangd's image under the Windows runner takes the Windows path
// style from the runtime: on a copy of the module fixture named by its drive
// path (Wine's Z:), with a database in Windows form (backslashes, and one
// entry as a command line in Windows syntax, whose backslashes are no
// escapes; windows_copy.js), a session through a real LSP client gets its diagnostics, hover
// and the definition across the module in Windows URIs, with the native
// changed clangd's answers on a POSIX copy; the module file it builds is
// named in Windows form and lies in the copy, and the test says which module
// cache served. Run by WINEPREFIX's Wine.
// Ends with 77 (skipped) when the image is not built.
// Usage: node image_windows_test.js <native changed clangd> <fixture> <wine> <qvrun.exe> <clangd.qve>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, killAll, until } = require('../server/lsp_client');
const { drivePath, driveUri, writeFixtureDatabase } = require('./windows_copy');

const given = process.argv.slice(2);
if (given.length !== 5) {
  throw new Error('usage: node image_windows_test.js <native changed clangd> <fixture> <wine> <qvrun.exe> <clangd.qve>');
}
const [native, fixture, wine, qvrun, image] = given.map((a, i) => (i === 2 ? a : path.resolve(a)));
const missing = [native, image, qvrun].find((p) => !fs.existsSync(p));
if (missing) {
  console.log(`not built: ${missing}`);
  process.exit(77);
}
test.after(killAll);

const UNDECLARED = 'not_declared_in_the_fixture';

// A copy of the fixture, with one error more in a.cpp, and its database.
function copy(windows) {
  const root = tempDir('marnel-image-windows-');
  for (const name of ['m.cppm', 'a.cpp']) fs.copyFileSync(path.join(fixture, name), path.join(root, name));
  fs.appendFileSync(path.join(root, 'a.cpp'), `int image_probe = ${UNDECLARED};\n`);
  writeFixtureDatabase(root, windows);
  return root;
}

// One session: diagnostics of a.cpp, a hover on `f` in `return f();` and
// its definition in the module unit, and clangd's exit.
async function session(program, args, root, uriOf, spell) {
  const server = start({
    marnel: program, cwd: root,
    args: [...args, '--experimental-modules-support', `--compile-commands-dir=${spell(root)}`, '--log=info'],
    // A Windows program takes its temporary folder from Wine, not TMPDIR.
    env: program === native ? { TMPDIR: tempDir('marnel-image-windows-tmp-') } : {},
  });
  server.connection.onRequest(() => null);
  await server.connection.sendRequest('initialize', {
    processId: process.pid, rootUri: uriOf(root), capabilities: { textDocument: { hover: { contentFormat: ['markdown'] } } },
    workspaceFolders: [{ uri: uriOf(root), name: path.basename(root) }],
  });
  await server.connection.sendNotification('initialized', {});
  const file = path.join(root, 'a.cpp');
  const uri = uriOf(file);
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(file, 'utf8') } });
  // The diagnostics once they name the added error: before the module is
  // built, they may say only that it is missing.
  const last = () => server.messages.findLast((m) => m.method === 'textDocument/publishDiagnostics');
  const published = await until(() => {
    const message = last();
    return message?.params.diagnostics.some((d) => d.message.includes(UNDECLARED)) ? message : null;
  }, 120000) ?? last();
  const at = { textDocument: { uri }, position: { line: 2, character: 20 } };
  const hover = await until(async () => {
    const answer = await server.connection.sendRequest('textDocument/hover', at);
    return answer && /function `f`/.test(JSON.stringify(answer)) ? answer : null;
  }, 120000);
  const definition = await server.connection.sendRequest('textDocument/definition', at);
  // The module file it says it built, while clangd still holds it.
  const built = /Built module m to (.*)$/m.exec(server.stderr())?.[1].trim();
  const module = built && { name: built, there: fs.existsSync(built.replace(/^Z:/, '').replaceAll('\\', '/')) };
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  const ended = await server.stop();
  return { uri, published, hover, definition, module, ended, log: server.stderr() };
}

test('the image under the Windows runner uses the Windows path style', async () => {
  const posix = copy(false);
  const expected = await session(native, [], posix, fileUri, (p) => p);
  assert.deepEqual(expected.ended, { code: 0, signal: null }, expected.log);
  assert.ok(expected.published?.params.diagnostics.some((d) => d.message.includes(UNDECLARED)),
    JSON.stringify(expected.published));

  const root = copy(true);
  const got = await session(wine, [qvrun, drivePath(image)], root, driveUri, drivePath);
  const said = `\n${got.log.slice(-6000)}`;
  assert.deepEqual(got.ended, { code: 0, signal: null }, said);
  // The diagnostics come for the file by its drive URI, and say what the
  // native clangd says.
  assert.ok(got.published, `no diagnostics${said}`);
  assert.equal(decodeURIComponent(got.published.params.uri), decodeURIComponent(got.uri), said);
  assert.deepEqual(got.published.params.diagnostics, expected.published.params.diagnostics, said);
  assert.deepEqual(got.hover, expected.hover, said);
  // The definition across the module: the module unit, by its drive URI.
  const [location] = [got.definition].flat();
  assert.ok(location, `no definition${said}`);
  assert.equal(decodeURIComponent(location.uri), decodeURIComponent(driveUri(path.join(root, 'm.cppm'))), said);
  assert.deepEqual(location.range, [expected.definition].flat()[0].range);
  // The module file: named in Windows form, inside the copy.
  assert.ok(got.module, `no module built${said}`);
  assert.ok(got.module.name.startsWith(drivePath(root) + '\\'), `${got.module.name}${said}`);
  assert.ok(!got.module.name.includes('/'), `${got.module.name} mixes separators`);
  assert.ok(got.module.there, `${got.module.name} is not there`);
  // Which cache served it: the owned module cache, which every reader
  // shares, or a copy for each reader where the probe of the cache's folder
  // failed. Wine removes the name of a file that is still open only once
  // its last handle closes (it has no POSIX deletion), so under Wine, and
  // for that reason alone, the copies serve.
  const served = (log) => (/Module cache .*: owned, \d+ MiB of payloads/.test(log) ? 'owned'
    : /Module cache .*: a copy of each BMI for each reader; the owned cache is not used here: (.*)$/m.exec(log)?.[1]);
  assert.equal(served(expected.log), 'owned', expected.log.slice(-6000));
  const cache = served(got.log);
  console.log(`the image's module cache: ${cache}`);
  assert.ok(['owned', 'a removed name is still found'].includes(cache), `${cache}${said}`);
  if (cache === 'owned') assert.ok(got.module.name.includes('\\.owned-payload-v1\\generation-'), `${got.module.name}${said}`);
});
