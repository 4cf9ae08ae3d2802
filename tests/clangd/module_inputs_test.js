// The changed clangd remembers a file's dependency scan while its recorded
// inputs hold, reloads a database whose response file changed at the next
// module question, and answers a completion that came before the first
// preamble as incomplete. A small project: a.cppm exports a, b.cpp includes
// h.h and imports a, with a clang++-22 database.
// Usage: node module_inputs_test.js <changed clangd>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, fileUri, killAll, until, changedClangd } = require('../server/lsp_client');
const session = require('./session');

const clangd = changedClangd('module_inputs_test.js');
test.after(killAll);

const B = '#include "h.h"\nimport a;\nint main() { return fa() + H; }\n';

// With rsp, every command's own flags are in b.rsp.
function project({ rsp = false } = {}) {
  const top = tempDir('marnel-module-inputs-');
  const root = path.join(top, 'project');
  for (const dir of [root, path.join(top, 'tmp'), path.join(top, 'home')]) fs.mkdirSync(dir);
  fs.writeFileSync(path.join(root, 'a.cppm'), 'export module a;\nexport int fa() { return 1; }\n');
  fs.writeFileSync(path.join(root, 'c.cppm'), 'export module c;\nexport int fc() { return 3; }\n');
  fs.writeFileSync(path.join(root, 'h.h'), '#define H 2\n');
  fs.writeFileSync(path.join(root, 'b.cpp'), B);
  if (rsp) fs.writeFileSync(path.join(root, 'b.rsp'), '-std=c++20\n');
  const entry = (file) => ({
    directory: root,
    file,
    arguments: ['clang++-22', ...(rsp ? ['@b.rsp'] : ['-std=c++20']), '-c', file, '-o',
      path.join(root, path.basename(file) + '.o')],
  });
  fs.writeFileSync(path.join(root, 'compile_commands.json'),
    JSON.stringify(['a.cppm', 'c.cppm', 'b.cpp'].map((f) => entry(path.join(root, f))), null, 1));
  return { top, root, uri: fileUri(path.join(root, 'b.cpp')) };
}

const serve = (p, extra, env) => session.serve(clangd, p, extra, env);
const { end } = session;

const count = (server, re) => (server.stderr().match(new RegExp(re.source, 'g')) ?? []).length;
const logged = (server, re, ms = 60000) => until(() => re.test(server.stderr()), ms);
const diagnosed = (server, uri, version) => session.heard(server, (m) => m.method === 'textDocument/publishDiagnostics' &&
  m.params.uri === uri && m.params.version === version, 60000);

test('a scan is memoized while its inputs hold', async () => {
  const p = project();
  const server = await serve(p);
  const scanned = /Module dependency scan memo miss: \S*b\.cpp/;
  const hit = /Module dependency scan memo hit: \S*b\.cpp/;
  const invalidated = /Module dependency scan memo invalidated: \S*b\.cpp/;

  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri: p.uri, languageId: 'cpp', version: 1, text: B } });
  await diagnosed(server, p.uri, 1);
  assert.ok(count(server, scanned) >= 1, server.stderr());
  await server.connection.sendNotification('textDocument/didClose', { textDocument: { uri: p.uri } });
  const misses = count(server, scanned);
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri: p.uri, languageId: 'cpp', version: 2, text: B } });
  await diagnosed(server, p.uri, 2);
  assert.ok(await logged(server, hit), server.stderr());
  assert.equal(count(server, scanned), misses, 'the second open scans b.cpp again');

  // The included header changes on disk and is saved: the memo no longer holds.
  fs.writeFileSync(path.join(p.root, 'h.h'), '#define H 20\n');
  await server.connection.sendNotification('textDocument/didSave', { textDocument: { uri: p.uri } });
  assert.ok(await logged(server, invalidated), server.stderr());
  await end(server);
});

test('a changed response file reloads the database at the next module question', async () => {
  const p = project({ rsp: true });
  const server = await serve(p);
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri: p.uri, languageId: 'cpp', version: 1, text: B } });
  await diagnosed(server, p.uri, 1);
  assert.equal(count(server, /Reloaded compilation database/), 0, server.stderr());

  fs.writeFileSync(path.join(p.root, 'b.rsp'), '-std=c++20 -DEDITED\n');
  await server.connection.sendNotification('textDocument/didChange',
    { textDocument: { uri: p.uri, version: 2 }, contentChanges: [{ text: B + '\n' }] });
  assert.ok(await logged(server, /Reloaded compilation database from \S*compile_commands\.json/), server.stderr());
  await end(server);
});

test('completion before the first preamble is incomplete', async () => {
  const p = project();
  const server = await serve(p, ['--completion-first-preamble-wait-ms=0']);
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri: p.uri, languageId: 'cpp', version: 1, text: B } });
  const first = await server.connection.sendRequest('textDocument/completion',
    { textDocument: { uri: p.uri }, position: { line: 2, character: 20 } });
  assert.equal(first.isIncomplete, true, JSON.stringify(first).slice(0, 200));
  assert.match(server.stderr(), /Completion in \S*b\.cpp answered before its first preamble/);

  // A new import: the answer comes within the bounded waits.
  await diagnosed(server, p.uri, 1);
  const edited = '#include "h.h"\nimport a;\nimport c;\nint main() { return fa() + f; }\n';
  await server.connection.sendNotification('textDocument/didChange',
    { textDocument: { uri: p.uri, version: 2 }, contentChanges: [{ text: edited }] });
  const column = edited.split('\n')[3].indexOf('+ f') + 3;
  const second = await server.connection.sendRequest('textDocument/completion',
    { textDocument: { uri: p.uri }, position: { line: 3, character: column } });
  // Either c was built within the wait and offers fc, or the answer says it
  // came before c was built.
  const offered = second.items.some((i) => i.label.includes('fc'));
  const early = second.isIncomplete && /Completion in \S*b\.cpp answers before its new modules are built/.test(server.stderr());
  assert.ok(offered || early, JSON.stringify(second).slice(0, 300));
  await end(server);
});

// b.cpp's #include part is compiled from text alone, so it keeps a preamble
// of its own while the module inputs of that text hold; a.cppm's unit of an
// importer without includes is built with a zero prefix.
test('a textual module preamble is audited and holds while its inputs do', async () => {
  const p = project();
  const server = await serve(p);
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri: p.uri, languageId: 'cpp', version: 1, text: B } });
  await diagnosed(server, p.uri, 1);
  assert.match(server.stderr(), /Textual module preamble input\/import audit passed: \S*b\.cpp/);
  assert.match(server.stderr(), /Textual module preamble audit: imports=false, emittedFree=true, complete=true/);

  // An edit below the preamble reuses it.
  await server.connection.sendNotification('textDocument/didChange',
    { textDocument: { uri: p.uri, version: 2 }, contentChanges: [{ text: B + 'int more;\n' }] });
  await diagnosed(server, p.uri, 2);
  assert.doesNotMatch(server.stderr(), /Preamble of \S*b\.cpp is not compatible/);

  // The included header changes: the preamble is built again, with the reason.
  fs.writeFileSync(path.join(p.root, 'h.h'), '#define H 20\n');
  await server.connection.sendNotification('textDocument/didSave', { textDocument: { uri: p.uri } });
  await server.connection.sendNotification('textDocument/didChange',
    { textDocument: { uri: p.uri, version: 3 }, contentChanges: [{ text: B + 'int most;\n' }] });
  await diagnosed(server, p.uri, 3);
  // The reason is logged as the preamble is built again, which may come
  // just after the diagnostics.
  const reason = /Preamble of \S*b\.cpp is not compatible: \S/;
  await until(() => reason.test(server.stderr()), 30000);
  assert.match(server.stderr(), reason);
  await end(server);
});

test('index-only completion answers without the parser outside directives', async () => {
  const p = project();
  const server = await serve(p, ['--experimental-module-index-completion']);
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri: p.uri, languageId: 'cpp', version: 1, text: B } });
  await diagnosed(server, p.uri, 1);
  const fast = /Code completion at \S*b\.cpp:(\d+):(\d+): modules fast path \(no Sema\)/g;
  const complete = (line, character) => server.connection.sendRequest('textDocument/completion',
    { textDocument: { uri: p.uri }, position: { line, character } });

  await complete(2, B.split('\n')[2].indexOf('fa()') + 1);
  assert.deepEqual([...server.stderr().matchAll(fast)].map((m) => [m[1], m[2]]), [['3', '21']]);
  // On the #include line the parser answers.
  await complete(0, 11);
  assert.equal([...server.stderr().matchAll(fast)].length, 1, server.stderr());
  await end(server);
});

// What each preamble build of a file attached to its trace span.
function preambleBuilds(trace, file) {
  const events = JSON.parse(fs.readFileSync(trace, 'utf8')).traceEvents;
  return events.filter((e) => e.name === 'BuildPreamble' && e.args?.File?.endsWith(file)).map((e) => e.args);
}

// A file whose imports are served by module files and whose text alone gives
// no preamble is built with a zero prefix, as is every file when preamble
// builds are skipped.
test('zero-prefix preambles', async () => {
  for (const skip of [false, true]) {
    const p = project();
    const d = path.join(p.root, 'd.cpp');
    const D = 'import a;\nint main() { return fa(); }\n';
    fs.writeFileSync(d, D);
    const commands = JSON.parse(fs.readFileSync(path.join(p.root, 'compile_commands.json'), 'utf8'));
    commands.push({ ...commands[0], file: d, arguments: commands[0].arguments.map((a) => a.replace(/a\.cppm/, 'd.cpp')) });
    fs.writeFileSync(path.join(p.root, 'compile_commands.json'), JSON.stringify(commands));
    const trace = path.join(p.top, 'trace.json');
    const server = await serve(p, skip ? ['--skip-preamble-build'] : [], { CLANGD_TRACE: trace });
    for (const [uri, text] of [[fileUri(d), D], [p.uri, B]]) {
      await server.connection.sendNotification('textDocument/didOpen',
        { textDocument: { uri, languageId: 'cpp', version: 1, text } });
      await diagnosed(server, uri, 1);
    }
    await end(server);
    const [dBuild] = preambleBuilds(trace, 'd.cpp');
    assert.equal(dBuild?.SkipPreambleBuild, true, JSON.stringify(dBuild));
    assert.equal(dBuild.PreamblePrefixBytes, 0);
    const bBuilds = preambleBuilds(trace, 'b.cpp');
    if (skip) {
      assert.deepEqual(bBuilds.map((b) => [b.SkipPreambleBuild, b.PreamblePrefixBytes]), [[true, 0]]);
    } else {
      assert.equal(bBuilds[0]?.TextualModulePreamble, true, JSON.stringify(bBuilds));
      assert.ok(bBuilds[0].PreamblePrefixBytes > 0, JSON.stringify(bBuilds));
    }
  }
});

// A zero prefix leaves the whole text to the file's own compile: nothing of
// its preamble region may be patched in a second time (g.h has no guard).
test('a file built with a zero prefix includes its headers once', async () => {
  const p = project();
  fs.writeFileSync(path.join(p.root, 'g.h'), 'int g_value = 1;\n');
  const text = '#include "g.h"\n#include "h.h"\nimport a;\nint main() { return fa() + g_value + H; }\n';
  const server = await serve(p, ['--skip-preamble-build']);
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri: p.uri, languageId: 'cpp', version: 1, text } });
  const first = await diagnosed(server, p.uri, 1);
  assert.deepEqual(first.params.diagnostics.map((d) => d.message), []);
  await end(server);
});

// The memo file, through check mode (which starts the memo store and writes
// it at its end): keys and format of a written file; a corrupt file, another
// engine's file and a folder that cannot be written each give their line.
test('the memo file is written, and a bad one is told and left', () => {
  const { spawnSync } = require('node:child_process');
  const p = project();
  const memos = path.join(p.top, 'memos');
  fs.mkdirSync(memos);
  const memoFile = path.join(memos, 'module-memos.json');
  const check = (dir = memos) => {
    const run = spawnSync(clangd, [`--check=${path.join(p.root, 'b.cpp')}`, `--compile-commands-dir=${p.root}`,
      '--experimental-modules-support', `--module-memo-dir=${dir}`, '--log=info'],
    { cwd: p.root, encoding: 'utf8', timeout: 120000,
      env: { ...process.env, TMPDIR: path.join(p.top, 'tmp'), HOME: path.join(p.top, 'home'),
        XDG_CACHE_HOME: path.join(p.top, 'home', '.cache') } });
    assert.notEqual(run.signal, 'SIGSEGV', run.stderr);
    assert.ok(run.status === 0 || run.status === 3, run.stderr);
    return run.stderr;
  };

  check();
  const written = JSON.parse(fs.readFileSync(memoFile, 'utf8'));
  assert.deepEqual(Object.keys(written).sort(), ['engine', 'format', 'scans', 'verdicts']);
  assert.equal(written.format, 2);
  assert.ok(written.scans.some((s) => s.file.endsWith('b.cpp')), JSON.stringify(written).slice(0, 300));

  fs.writeFileSync(memoFile, '{"format":2,"engine":');
  assert.match(check(), /Module memos: \S*module-memos\.json could not be read; starting without them/);
  fs.writeFileSync(memoFile, JSON.stringify({ ...written, engine: 'clangd version 1.0.0' }));
  assert.match(check(), /Module memos: \S*module-memos\.json was written by another engine or format/);

  // A folder that cannot be written: read-only, or (for root, whom modes do
  // not stop) one below a file.
  fs.rmSync(memoFile);
  let blocked = memos;
  if (process.getuid() === 0) {
    fs.writeFileSync(path.join(p.top, 'a-file'), '');
    blocked = path.join(p.top, 'a-file', 'memos');
  } else {
    fs.chmodSync(memos, 0o500);
  }
  try {
    assert.match(check(blocked), /Module memos: cannot write/);
  } finally {
    fs.chmodSync(memos, 0o700);
  }
});
