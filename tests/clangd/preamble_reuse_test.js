// The changed clangd reuses a preamble while nothing it depends on changed,
// and names the reason when it cannot: typing in the body of a file whose
// imports are module files (one of them imported only through another)
// builds no preamble; an edit that changes an import, and a changed header
// of a plain preamble, each log their reason and build one. Formatting
// through the LSP follows the zuvo style, from .clang-format and as the
// fallback style.
// Usage: node preamble_reuse_test.js <changed clangd>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, fileUri, killAll, until, changedClangd } = require('../server/lsp_client');
const session = require('./session');

const clangd = changedClangd('preamble_reuse_test.js');
test.after(killAll);

// a <- t <- d.cpp, so d.cpp imports a only through t; e.cpp includes h.h.
function project(files = {}) {
  const top = tempDir('marnel-preamble-reuse-');
  const root = path.join(top, 'project');
  for (const dir of [root, path.join(top, 'tmp'), path.join(top, 'home')]) fs.mkdirSync(dir);
  const sources = {
    'a.cppm': 'export module a;\nexport int fa() { return 1; }\n',
    't.cppm': 'export module t;\nimport a;\nexport int ft() { return fa() + 1; }\n',
    'c.cppm': 'export module c;\nexport int fc() { return 3; }\n',
    'h.h': '#define H 2\n',
    'd.cpp': 'import t;\nint main() { return ft(); }\n',
    'e.cpp': '#include "h.h"\nint main() { return H; }\n',
    ...files,
  };
  for (const [name, text] of Object.entries(sources)) fs.writeFileSync(path.join(root, name), text);
  const entry = (file) => ({
    directory: root,
    file: path.join(root, file),
    arguments: ['clang++-22', '-std=c++20', '-c', path.join(root, file), '-o', path.join(root, file + '.o')],
  });
  fs.writeFileSync(path.join(root, 'compile_commands.json'),
    JSON.stringify(['a.cppm', 't.cppm', 'c.cppm', 'd.cpp', 'e.cpp', 'f.cpp'].map(entry), null, 1));
  return { top, root };
}

const serve = (p, extra, env) => session.serve(clangd, p, extra, env);
const { end } = session;

// The log's lines about preambles, which say what went wrong.
const preambleLines = (server) => server.stderr().split('\n').filter((l) => /reamble/.test(l)).join('\n');
const count = (server, re) => (server.stderr().match(new RegExp(re.source, 'g')) ?? []).length;
const diagnosed = (server, uri, version) => session.heard(server, (m) => m.method === 'textDocument/publishDiagnostics' &&
  m.params.uri === uri && m.params.version === version, 60000);
const change = (server, uri, version, text) => server.connection.sendNotification('textDocument/didChange',
  { textDocument: { uri, version }, contentChanges: [{ text }] });

test('typing in a file whose imports are module files reuses its preamble', async () => {
  const p = project();
  const server = await serve(p);
  const uri = fileUri(path.join(p.root, 'd.cpp'));
  const built = /Built preamble of size \d+ for file \S*d\.cpp version/;
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri, languageId: 'cpp', version: 1, text: 'import t;\nint main() { return ft(); }\n' } });
  const first = await diagnosed(server, uri, 1);
  assert.deepEqual(first.params.diagnostics.map((d) => d.message), [], server.stderr());
  const builds = count(server, built);
  assert.equal(builds, 1, server.stderr());

  // Fifty keystrokes in the body: none changes what the preamble holds.
  let body = '';
  for (let i = 0; i < 50; ++i) {
    body += 'x';
    await change(server, uri, i + 2, `import t;\nint ${body} = 0;\nint main() { return ft(); }\n`);
    await diagnosed(server, uri, i + 2);
  }
  assert.equal(count(server, built), builds, preambleLines(server));
  // The preamble thread may take several queued versions as one.
  assert.ok(count(server, /Reusing preamble version \d+ for version \d+ of \S*d\.cpp/) >= 1, server.stderr());
  assert.doesNotMatch(server.stderr(), /Preamble of \S*d\.cpp is not compatible/);

  // A new import: the reason, and one more build; diagnostics made before
  // c is built may name it missing, the ones after it is built are clean.
  await change(server, uri, 60, 'import t;\nimport c;\nint main() { return ft() + fc(); }\n');
  await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' && m.params.uri === uri &&
    m.params.version === 60 && m.params.diagnostics.length === 0, 60000);
  assert.match(server.stderr(), /Preamble of \S*d\.cpp is not compatible: the modules it imports changed/);
  await until(() => count(server, built) === builds + 1, 30000);
  assert.equal(count(server, built), builds + 1, preambleLines(server));
  await end(server);
});

test('a changed header of a preamble is named with its sizes and times', async () => {
  const p = project();
  const server = await serve(p);
  const file = path.join(p.root, 'e.cpp');
  const uri = fileUri(file);
  const text = fs.readFileSync(file, 'utf8');
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri, languageId: 'cpp', version: 1, text } });
  await diagnosed(server, uri, 1);
  fs.writeFileSync(path.join(p.root, 'h.h'), '#define H 20\n');
  fs.utimesSync(path.join(p.root, 'h.h'), 2000000000, 2000000000);
  await server.connection.sendNotification('textDocument/didSave', { textDocument: { uri } });
  await change(server, uri, 2, text + 'int more;\n');
  await diagnosed(server, uri, 2);
  const reason = /Preamble of \S*e\.cpp is not compatible: \S*h\.h changed: 12 bytes at \d+, now 13 at 2000000000/;
  await until(() => reason.test(server.stderr()), 30000);
  assert.match(server.stderr(), reason, preambleLines(server));
  await end(server);
});

// Snippets and what the zuvo style makes of them.
const SNIPPETS = [
  ['int *p;\n', 'int* p;\n'],
  ['int const x = 1;\n', 'const int x = 1;\n'],
  ['void f() {\n  if (true) return;\n}\n', 'void f() {\n    if (true)\n        return;\n}\n'],
  ['template <class T> void g(T);\n', 'template <class T>\nvoid g(T);\n'],
  ['class C {\n  public:\n  int x;\n};\n', 'class C {\npublic:\n    int x;\n};\n'],
];

async function formatted(server, uri, text) {
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri, languageId: 'cpp', version: 1, text } });
  const edits = await server.connection.sendRequest('textDocument/formatting',
    { textDocument: { uri }, options: { tabSize: 4, insertSpaces: true } });
  await server.connection.sendNotification('textDocument/didClose', { textDocument: { uri } });
  // Apply the edits from the end, on offsets of the original text.
  const starts = [0];
  for (let i = 0; i < text.length; ++i) if (text[i] === '\n') starts.push(i + 1);
  const at = (pos) => starts[pos.line] + pos.character;
  let out = text;
  for (const e of [...edits].sort((x, y) => at(y.range.start) - at(x.range.start)))
    out = out.slice(0, at(e.range.start)) + e.newText + out.slice(at(e.range.end));
  return out;
}

test('formatting follows the zuvo style from .clang-format and as the fallback', async () => {
  for (const how of ['.clang-format', '--fallback-style=zuvo']) {
    const p = project();
    if (how === '.clang-format') fs.writeFileSync(path.join(p.root, '.clang-format'), 'BasedOnStyle: zuvo\n');
    const server = await serve(p, how === '.clang-format' ? [] : [how]);
    for (const [input, output] of SNIPPETS) {
      const uri = fileUri(path.join(p.root, 'f.cpp'));
      assert.equal(await formatted(server, uri, input), output, `${how}: ${JSON.stringify(input)}`);
    }
    await end(server);
  }
});
