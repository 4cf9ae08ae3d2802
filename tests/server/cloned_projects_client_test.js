// Projects as cloned, with no database of their own build, through a real LSP
// client with the real clangd-22 behind marnel:
// - a CMake library whose module target is off by default, made in a
//   function of its own with its standard in a variable, and whose module
//   imports std only behind a macro that target's option defines: the module
//   and its importer are read with the compiler and library the configure
//   gives the rest of the project, at the target's C++20, and answer clean;
// - a project built by a script alone that imports the modules of a
//   dependency kept in a folder with a CMakeLists.txt and a Makefile of its
//   own (a git submodule): the inferred model takes in the dependency's
//   module units it imports, and answers clean;
// - the same project importing a module nothing under the workspace
//   declares: the workspace is not "ready", and the advice says what is so.
// Usage: node cloned_projects_client_test.js <marnel> <clangd> <fixtures>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, killAll } = require('./lsp_client');
const { openFile, hoverOf, stop } = require('./project_client');

const [marnel, clangd, fixtures] = process.argv.slice(2, 5).map((a) => a && path.resolve(a));
if (!marnel || !clangd || !fixtures) {
  throw new Error('usage: node cloned_projects_client_test.js <marnel> <clangd> <fixtures>');
}

test.after(killAll);
const isStatus = (m) => m.method === 'cxxModules/status';

const open = (root, file) => openFile({ marnel, clangd, root, file });

// The file's latest diagnostics once the workspace is ready with the model
// of `source`, as the last publish of the file gave them.
async function readyDiagnostics(server, uri, source) {
  await server.waitFor((m) => isStatus(m) && m.params.state === 'ready' && m.params.project.source === source,
    120000);
  await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' && m.params.uri === uri, 120000);
  return server.messages.filter((m) => m.method === 'textDocument/publishDiagnostics' && m.params.uri === uri)
    .pop().params.diagnostics.map((d) => d.message);
}

test('clangd-22: a module target made in a function, its standard in a variable, is read as the configure ' +
     'reads the rest of the project, at its own standard', async () => {
  const root = tempDir('marnel-module-function-');
  fs.cpSync(path.join(fixtures, 'cmake-module-function'), root, { recursive: true });
  const { server, text, uri } = await open(root, path.join(root, 'test', 'module_test.cpp'));
  await server.waitFor((m) => isStatus(m) && m.params.project.source === 'cmake', 120000);
  // Read with libc++ instead of the configure's library, or at C++26, the
  // module would not build and the hover would say nothing.
  const shown = await hoverOf(server, uri, text, 'gauge::width_of(', 'width_of', /width_of/);
  assert.match(shown, /streamsize width_of\(std::string_view text\)/, shown);
  assert.deepEqual(await readyDiagnostics(server, uri, 'cmake'), []);
  await stop(server);
});

test('clangd-22: a project built by its own script takes in the module units of a dependency with build ' +
     'files of its own', async () => {
  const root = tempDir('marnel-inferred-submodule-');
  fs.cpSync(path.join(fixtures, 'inferred-submodule'), root, { recursive: true });
  const { server, text, uri } = await open(root, path.join(root, 'app', 'main.cpp'));
  const shown = await hoverOf(server, uri, text, 'dep::answer()', 'answer', /answer/);
  assert.match(shown, /int answer\(\)/, shown);
  assert.deepEqual(await readyDiagnostics(server, uri, 'inferred'), []);
  await stop(server);
});

test('clangd-22: a module nothing under the workspace declares keeps the workspace from "ready", with advice ' +
     'that fits an inferred project', async () => {
  const root = tempDir('marnel-inferred-missing-');
  fs.cpSync(path.join(fixtures, 'inferred-submodule'), root, { recursive: true });
  const main = path.join(root, 'app', 'main.cpp');
  fs.writeFileSync(main, 'import dep.missing;\n\nint main() { return 0; }\n');
  const { server } = await open(root, main);
  const unresolved = (i) => i.code === 'unresolved-module';
  const said = await server.waitFor((m) => isStatus(m) && m.params.project.source === 'inferred' &&
    m.params.state === 'degraded' && m.params.issues.some(unresolved), 120000);
  const issue = said.params.issues.find(unresolved);
  assert.match(issue.message, /module dep\.missing cannot be resolved/, issue.message);
  assert.match(issue.message, /no source under the workspace declares it/, issue.message);
  assert.doesNotMatch(issue.message, /build option/, issue.message);
  assert.notEqual(issue.category, 'code');
  // No status called the workspace ready while the import was unresolved.
  assert.ok(!server.messages.some((m) => isStatus(m) && m.params.state === 'ready' &&
    m.params.issues.some(unresolved)), 'the workspace was shown ready');
  await stop(server);
});
