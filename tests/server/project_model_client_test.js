// Real projects' shapes through a real LSP client with the real clangd-22
// behind marnel, each served by default with the diagnostics clang++-22
// gives when it builds it (none):
// - a CMake project whose module target is behind an option that is off by
//   default, with the root compile_commands.json its own build wrote with
//   the option on: that database is the model, and the model comes while
//   the user's login shell is still being read (a shell of the test's own
//   that blocks until the test releases it);
// - a CMake project whose configure takes a minute, with the root
//   compile_commands.json its own build wrote: that database serves the
//   first diagnostics, while the configure still runs;
// - the same optional-module project cloned, without a database: CMake configures it with
//   the option off, and the module unit and its importer, which that model
//   lacks, keep the commands the scan infers;
// - a CMake project cloned whose module target is behind an option that is
//   off: its module and importer are read as the model reads their
//   neighbours (GCC's libstdc++ and C++20), not with clang++ and libc++;
// - a CMake project that cannot configure (a missing package) whose
//   libraries keep their headers in include folders of their own: the
//   inferred model finds them, and the scan of its sources answers first,
//   while CMake still waits for the login shell (blocked as above).
// Usage: node project_model_client_test.js <marnel> <clangd> <fixtures>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, killAll, until } = require('./lsp_client');
const { openFile, hoverOf, stop } = require('./project_client');

const [marnel, clangd, fixtures] = process.argv.slice(2, 5).map((a) => a && path.resolve(a));
if (!marnel || !clangd || !fixtures) {
  throw new Error('usage: node project_model_client_test.js <marnel> <clangd> <fixtures>');
}

test.after(killAll);
const isStatus = (m) => m.method === 'cxxModules/status';

// A login shell that blocks until released: it writes its process id, waits
// for a line on its fifo, then runs the command it was given.
function blockingShell() {
  const dir = tempDir('marnel-slow-shell-');
  fs.mkdirSync(path.join(dir, 'bin'));
  const fifo = path.join(dir, 'release');
  execFileSync('mkfifo', [fifo]);
  const shell = path.join(dir, 'bin', 'bash');
  fs.writeFileSync(shell, `#!/bin/sh\necho $$ > '${dir}/pid.tmp' && mv '${dir}/pid.tmp' '${dir}/pid'\n` +
    `read line < '${fifo}'\nexec /bin/sh -c "$4"\n`, { mode: 0o755 });
  return {
    shell,
    alive() {
      let pid;
      try { pid = Number(fs.readFileSync(path.join(dir, 'pid'), 'utf8')); } catch { return false; }
      try { process.kill(pid, 0); return true; } catch { return false; }
    },
    release() {
      try {
        const fd = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
        fs.writeSync(fd, 'go\n');
        fs.closeSync(fd);
      } catch { /* nobody reads it any more */ }
    },
  };
}

const open = (root, file, env = {}) => openFile({ marnel, clangd, root, file, env });

// The file's diagnostics once clangd has published them clean, and every
// message any publish of any file gave.
async function cleanDiagnostics(server, uri) {
  await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' && m.params.uri === uri &&
    m.params.diagnostics.length === 0, 120000);
  return server.messages.filter((m) => m.method === 'textDocument/publishDiagnostics')
    .flatMap((m) => m.params.diagnostics.map((d) => d.message));
}

test('clangd-22: the root compile_commands.json of a build with the module option on is the model, ' +
     'without waiting for the login shell', async () => {
  const root = tempDir('marnel-optional-modules-');
  fs.cpSync(path.join(fixtures, 'cmake-optional-modules'), root, { recursive: true });
  execFileSync(path.join(fixtures, 'cmake-optional-modules', 'make-compile-commands'), [root]);
  const shell = blockingShell();
  const { server, text, uri } = await open(root, path.join(root, 'src', 'tool.cpp'), { SHELL: shell.shell });
  try {
    const described = await server.waitFor((m) => isStatus(m) && m.params.project.source === 'compile-commands',
      120000);
    // The login shell still blocks: nothing on the road waited for it.
    assert.ok(shell.alive(), 'the login shell was ended before the model came');
    assert.equal(described.params.project.tier, 3);
  } finally {
    shell.release();
  }

  const shown = await hoverOf(server, uri, text, 'gauges::scaled(', 'scaled', /scaled/);
  assert.match(shown, /int scaled\(const Reading &reading, int factor\)/, shown);
  const said = await cleanDiagnostics(server, uri);
  assert.deepEqual(said.filter((m) => /module|not found|cannot be resolved/.test(m)), []);
  // Ready, with the file's latest diagnostics still clean.
  await server.waitFor((m) => isStatus(m) && m.params.state === 'ready' &&
    m.params.project.source === 'compile-commands', 120000);
  const latest = server.messages.filter((m) => m.method === 'textDocument/publishDiagnostics' &&
    m.params.uri === uri).pop();
  assert.deepEqual(latest.params.diagnostics, []);
  assert.match(server.logs().join(''), /using compile_commands\.json, the project's own compile database: it has module gauges that cmake configured with its defaults lacks/);
  await stop(server);
});

test('clangd-22: the root compile_commands.json serves from the first plan while CMake\'s configure still runs',
  async () => {
    const root = tempDir('marnel-slow-configure-');
    fs.cpSync(path.join(fixtures, 'cmake-slow-configure'), root, { recursive: true });
    execFileSync(path.join(fixtures, 'cmake-slow-configure', 'make-compile-commands'), [root]);
    const { server, uri } = await open(root, path.join(root, 'main.cpp'));
    // The first words of clangd on the file: the warning the module's
    // function carries, which only a read with m built gives.
    const first = await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' && m.params.uri === uri &&
      m.params.diagnostics.length > 0, 120000);
    // The configure sleeps for a minute: they came while CMake still ran.
    const statuses = server.messages.filter(isStatus);
    assert.ok(!statuses.some((m) => m.params.project.source === 'cmake'), 'CMake answered first');
    assert.equal(statuses.at(-1).params.state, 'loading');
    assert.deepEqual(first.params.diagnostics.map((d) => d.message.split('\n')[0]),
      ["'answer' is deprecated: use the constant"]);
    assert.match(server.logs().join(''), /planning from the project's own compile database/);
    // The rest of the configure is not waited for.
    await stop(server);
  });

// The processes below pid, by /proc: id -> [state, start time, command].
function descendants(pid) {
  const parent = new Map();
  const seen = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    let command;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      command = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').join(' ');
    } catch { continue; }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    parent.set(Number(entry), Number(fields[1]));
    seen.set(Number(entry), [fields[0], fields[19], command]);
  }
  const out = new Map();
  for (const [id] of seen) {
    for (let up = parent.get(id); up !== undefined && up > 1; up = parent.get(up)) {
      if (up === pid) { out.set(id, seen.get(id)); break; }
    }
  }
  return out;
}

function alive(id, started) {
  try {
    const stat = fs.readFileSync(`/proc/${id}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return fields[0] !== 'Z' && fields[19] === started;
  } catch { return false; }
}

test('clangd-22: a server ended by a signal while CMake configures ends the configure and what it started',
  async () => {
    const root = tempDir('marnel-signal-configure-');
    fs.cpSync(path.join(fixtures, 'cmake-slow-configure'), root, { recursive: true });
    execFileSync(path.join(fixtures, 'cmake-slow-configure', 'make-compile-commands'), [root]);
    const { server } = await open(root, path.join(root, 'main.cpp'));
    const pid = server.child.pid;
    // The configure's own child: the sleep CMake runs for the CMakeLists.txt.
    const sleeper = await until(() => {
      for (const [id, [, started, command]] of descendants(pid)) if (/ -E sleep /.test(command)) return [id, started];
      return null;
    }, 120000);
    assert.ok(sleeper, 'CMake ran no configure');
    server.child.kill('SIGTERM');
    const ended = await server.stop();
    assert.equal(ended.signal, null, 'the server did not end by itself');
    assert.equal(ended.code, 1);
    // The server sends the end before it exits, but a busy machine can run
    // the sleep's own exit a little later: wait for that, bounded.
    const gone = await until(() => !alive(...sleeper), 10000);
    assert.ok(gone, 'the configure\'s sleep outlived the server');
    assert.match(server.logs().join(''), /asked to end by a signal/);
  });

test('clangd-22: cloned without a database, the module behind the option that is off keeps the scan\'s ' +
     'model after CMake has configured the project with its defaults', async () => {
  const root = tempDir('marnel-optional-cloned-');
  fs.cpSync(path.join(fixtures, 'cmake-optional-modules'), root, { recursive: true });
  const { server, text, uri } = await open(root, path.join(root, 'src', 'tool.cpp'));
  // CMake's model, without the module target, replaces the scanned one.
  await server.waitFor((m) => isStatus(m) && m.params.project.source === 'cmake', 120000);
  const shown = await hoverOf(server, uri, text, 'gauges::scaled(', 'scaled', /scaled/);
  assert.match(shown, /int scaled\(const Reading &reading, int factor\)/, shown);
  // Ready, and clean as clang++-22 builds the file with the option on.
  const ready = await server.waitFor((m) => isStatus(m) && m.params.state === 'ready' &&
    m.params.project.source === 'cmake', 120000);
  const said = await cleanDiagnostics(server, uri);
  assert.deepEqual(said.filter((m) => /module|not found|undeclared/.test(m)), []);
  const latest = server.messages.filter((m) => m.method === 'textDocument/publishDiagnostics' &&
    m.params.uri === uri).pop();
  assert.deepEqual(latest.params.diagnostics, []);
  const texts = server.messages.filter(isStatus).flatMap((m) => m.params.issues.map((i) => i.message));
  assert.ok(!texts.some((t) => /upgrade zuvo|cannot be resolved/.test(t)), texts.join('\n'));
  // The status says what serves them, and what would give them the project's own commands.
  const notice = (ready.params.notices ?? []).find((n) => n.code === 'scanned-module-units');
  assert.ok(notice, JSON.stringify(ready.params.notices));
  assert.match(notice.message, /does not build 2 sources that take part in modules \(gauges\.cppm, tool\.cpp\)/);
  assert.match(notice.message, /configure it with the option that builds them/);
  await stop(server);
});

test('clangd-22: cloned, a module behind an option that is off is read with the compiler and library of the ' +
     'project\'s model, not with the scan\'s', async () => {
  const root = tempDir('marnel-off-module-');
  fs.cpSync(path.join(fixtures, 'cmake-off-module'), root, { recursive: true });
  const { server, text, uri } = await open(root, path.join(root, 'use.cpp'));
  await server.waitFor((m) => isStatus(m) && m.params.project.source === 'cmake', 120000);
  // std::streamsize comes with <string> in libstdc++, not in libc++.
  const shown = await hoverOf(server, uri, text, 'width(', 'width', /width/);
  assert.match(shown, /streamsize width\(const std::string &text\)/, shown);
  // Clean once ready, as g++-12 builds it with the option on; before CMake
  // answered, the scan's guess may have said otherwise.
  await server.waitFor((m) => isStatus(m) && m.params.state === 'ready' && m.params.project.source === 'cmake',
    120000);
  await cleanDiagnostics(server, uri);
  const latest = server.messages.filter((m) => m.method === 'textDocument/publishDiagnostics' &&
    m.params.uri === uri).pop();
  assert.deepEqual(latest.params.diagnostics, []);
  await stop(server);
});

test('clangd-22: a project CMake cannot configure is inferred with its libraries\' include folders, ' +
     'and answered from its scanned sources while CMake waits for the login shell', async () => {
  const root = tempDir('marnel-missing-package-');
  fs.cpSync(path.join(fixtures, 'cmake-missing-package'), root, { recursive: true });
  const shell = blockingShell();
  const { server, text, uri } = await open(root, path.join(root, 'app', 'main.cpp'), { SHELL: shell.shell });
  try {
    const first = await hoverOf(server, uri, text, 'core::reading()', 'reading', /int reading\(\)/);
    assert.match(first, /int reading\(\)/, first);
    // The login shell still blocks, and CMake with it: the answer came from
    // the scanned sources.
    assert.ok(shell.alive(), 'the login shell was ended before the first answer came');
    assert.ok(!server.messages.some((m) => isStatus(m) &&
      m.params.issues.some((i) => /cmake configure failed/.test(i.message))), 'CMake answered first');
  } finally {
    shell.release();
  }
  await server.waitFor((m) => isStatus(m) && m.params.project.source === 'inferred' &&
    m.params.issues.some((i) => /cmake configure failed/.test(i.message)), 120000);
  const shown = await hoverOf(server, uri, text, 'core::reading()', 'reading', /reading/);
  assert.match(shown, /int reading\(\)/, shown);
  const said = await cleanDiagnostics(server, uri);
  assert.deepEqual(said.filter((m) => /file not found/.test(m)), []);
  await stop(server);
});
