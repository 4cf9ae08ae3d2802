// A zuvo project through a real LSP client, with the zuvo stand-in of the
// provider tests as its build tool: a zuvo that cannot emit a build database
// configures the project from the editor in a trusted workspace that allows
// build tools, and runs in no other.
// Usage: node zuvo_client_test.js <marnel> <zuvo stand-in>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, killAll, startWithStatus } = require('./lsp_client');

const [marnel, zuvo] = process.argv.slice(2, 4).map((a) => a && path.resolve(a));
if (!marnel || !zuvo) throw new Error('usage: node zuvo_client_test.js <marnel> <zuvo stand-in>');

test.after(killAll);
const isStatus = (m) => m.method === 'cxxModules/status';

// A zuvo project whose zuvo does not know the build-database protocol.
function project() {
  const root = tempDir('marnel-zuvo-');
  fs.mkdirSync(path.join(root, 'src'));
  fs.writeFileSync(path.join(root, 'zuvo.toml'), '[package]\nname = "demo"\n');
  fs.writeFileSync(path.join(root, 'src', 'main.cpp'), 'int main() { return 0; }\n');
  fs.writeFileSync(path.join(root, '.zuvo-standin'), 'old');
  return root;
}

// What the stand-in was asked, one call a line, without its version.
function calls(root) {
  try {
    return fs.readFileSync(path.join(root, '.zuvo-standin-log'), 'utf8').trim().split('\n')
      .map((line) => line.slice(line.indexOf(' ') + 1));
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw error;
  }
}

const serve = (root, args) => startWithStatus({ marnel, root, args: ['--zuvo', zuvo, ...args] });

async function stop(server) {
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop()).code, 0);
}

test('a trusted workspace that allows build tools has zuvo configure the project', async () => {
  const root = project();
  const server = await serve(root, []);
  const described = await server.waitFor((m) => isStatus(m) && m.params.project.source === 'zuvo', 60000);
  const notice = (described.params.notices ?? []).find((n) => n.code === 'producer-writes-project');
  assert.ok(notice, JSON.stringify(described.params));
  assert.match(notice.message, /^this zuvo has no emit build-database, .* wrote compile_commands\.json and target\/ into the project$/);
  assert.deepEqual(calls(root), ['--protocol-version', 'build --configure-only']);
  assert.ok(fs.existsSync(path.join(root, 'compile_commands.json')));
  await stop(server);
});

test('an untrusted workspace, or one whose build tool is off, runs no zuvo', async () => {
  for (const [args, refused] of [
    [['--untrusted'], /the workspace is not trusted, so the zuvo project's own data was not read/],
    [['--build-tool', 'off'], /marnel\.buildTool is off, so zuvo was not run/]]) {
    const root = project();
    const server = await serve(root, args);
    await server.waitFor((m) => isStatus(m) && m.params.issues.some((i) => refused.test(i.message)), 60000);
    assert.deepEqual(calls(root), [], args.join(' '));
    assert.ok(!fs.existsSync(path.join(root, 'compile_commands.json')), args.join(' '));
    await stop(server);
  }
});
