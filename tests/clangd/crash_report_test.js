// The changed clangd killed by SIGSEGV while it works on a file of a modules
// project, behind marnel with its default payload: the exit record keeps
// what clangd's crash report said (the action, the file, the frames LLVM
// printed) and the command that checks the file again as that clangd saw
// it, with its compile commands and module options. The signal goes to the
// file's AST worker thread (a signal sent to the process lands on the main
// thread, where clangd names no action), while the worker waits on a header
// that is a FIFO nobody writes to: it is inside its action for as long as
// the test needs, so the signal never races the work.
// Usage: node crash_report_test.js <changed clangd> <marnel>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, fileUri, initializeParams, killAll, changedClangd, engineDetails, until, clangdChildren } =
  require('../server/lsp_client');

const clangd = changedClangd('crash_report_test.js');
const marnel = path.resolve(process.argv[3]);
test.after(killAll);

// The thread of pid whose name is `name`, blocked reading `fifo`.
function readerOf(pid, name, fifo) {
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      if (fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim() !== name) continue;
      const [call, fd] = fs.readFileSync(`/proc/${pid}/task/${tid}/syscall`, 'utf8').split(' ');
      if (call === '0' && fs.readlinkSync(`/proc/${pid}/fd/${Number(fd)}`) === fifo) return Number(tid);
    } catch {
      // A thread that ended, or a descriptor closed, since the listing.
    }
  }
  return null;
}

test('a SIGSEGV while clangd works on a file leaves its crash report in the exit record', async () => {
  const root = tempDir('marnel-crash-root-');
  // Outside the project, so that only the compilers read it.
  const fifo = path.join(tempDir('marnel-crash-fifo-'), 'stall.h');
  execFileSync('mkfifo', [fifo]);
  const main = path.join(root, 'a.cpp');
  fs.writeFileSync(path.join(root, 'm.cppm'), 'export module m;\nexport int g() { return 1; }\n');
  fs.writeFileSync(main, `import m;\nint before();\n#include "${fifo}"\nint after() { return g(); }\n`);
  const command = (file) => ({ directory: root, file: path.join(root, file),
    arguments: ['clang++-22', '-std=c++23', '-c', file] });
  fs.writeFileSync(path.join(root, 'compile_commands.json'), JSON.stringify([command('m.cppm'), command('a.cpp')]));
  // Started outside the project: the file clangd names beside its command's
  // folder is not one of the server's own folder.
  // The stalling header lies where a clangd held to its grants may not
  // read: this clangd runs unconfined.
  const server = start({ marnel, args: ['--engine-confine', 'off'], cwd: tempDir('marnel-crash-cwd-'),
    env: { TMPDIR: tempDir('marnel-crash-tmp-') } });
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest(() => null);
  await server.connection.sendRequest('initialize', initializeParams(root));
  await server.connection.sendNotification('initialized', {});
  await server.connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri: fileUri(main), languageId: 'cpp', version: 1, text: fs.readFileSync(main, 'utf8') },
  });

  // Once a reader holds the FIFO, the writer end opens; kept open, every
  // reader then waits for text that never comes.
  const writer = await until(() => {
    try {
      return fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    } catch (error) {
      if (error.code === 'ENXIO') return null;
      throw error;
    }
  }, 240000);
  assert.ok(writer, server.stderr());
  const pid = clangdChildren(server.child.pid)[0];
  assert.ok(pid, server.stderr());
  const worker = await until(() => readerOf(pid, 'ASTWorker:a.cpp', fifo), 240000);
  assert.ok(worker, `no AST worker of clangd ${pid} waits on the header\n${server.stderr()}`);
  execFileSync('python3', ['-c', 'import ctypes, sys; sys.exit(ctypes.CDLL(None).tgkill(*map(int, sys.argv[1:])))',
    String(pid), String(worker), '11']);

  const details = await until(async () => {
    const report = await server.connection.sendRequest('cxxModules/report', { redact: false });
    const found = engineDetails(report, 'clangd')[0];
    return found?.lastExit?.reproduce ? found : null;
  }, 120000);
  fs.closeSync(writer);
  assert.ok(details, server.stderr());
  const exit = details.lastExit;
  const said = server.logs().join('');
  assert.equal(exit.exitCondition, 'SIGSEGV (signal 11)', JSON.stringify(exit));
  // The file clangd's signal report named, read in its command's folder,
  // and the action it named.
  assert.equal(exit.crashFile, main, JSON.stringify(exit));
  assert.ok(exit.crashAction, JSON.stringify(exit));
  assert.ok(said.includes(`Signalled during AST worker action: ${exit.crashAction}\n`), said);
  assert.deepEqual(exit.suspects, [main]);
  // Linux's clangd names no exception: that line is the runner's or
  // Windows'.
  assert.equal(exit.exception, null);
  // LLVM's frames, printed before clangd names the action, are kept.
  assert.ok(exit.stack.length > 1, JSON.stringify(exit));
  for (const frame of exit.stack) assert.match(frame, /^#\d+ 0x[0-9a-f]+ /);

  // The command checks the file with what this clangd was given: no runner
  // on Linux, the compile commands and every module option.
  const { file, command: check, directory } = exit.reproduce;
  assert.equal(file, main);
  assert.equal(directory, root);
  const kept = details.arguments.filter((a) => a === '--experimental-modules-support' ||
    ['--compile-commands-dir=', '--modules-builder-', '--pch-storage=', '--managed-input-root='].some((p) =>
      a.startsWith(p)));
  assert.ok(kept.includes('--experimental-modules-support'), details.arguments.join(' '));
  assert.ok(kept.some((a) => a.startsWith('--modules-builder-')), details.arguments.join(' '));
  assert.equal(check, [details.executable, `--check=${main}`, ...kept].join(' '));

  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop(60000)).code, 0, server.stderr());
});
