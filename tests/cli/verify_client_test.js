// marnel verify through the built program on a real git repository: the
// exit code follows the verdict (0 pass, 1 errors, 2 incomplete), the text
// form starts with the verdict, and a --snippet that is no position is
// refused before any workspace starts.
// Usage: node verify_client_test.js <marnel> [<clangd>]
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const marnel = process.argv[2] && path.resolve(process.argv[2]);
if (!marnel) throw new Error('usage: node verify_client_test.js <marnel> [<clangd>]');
const given = process.argv[3] && path.resolve(process.argv[3]);
const clangd = given && fs.existsSync(given) ? given : undefined;
const FIXTURE = path.join(__dirname, '..', 'fixtures', 'review');

const made = [];
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  made.push(dir);
  return dir;
}
test.after(() => { for (const dir of made) fs.rmSync(dir, { recursive: true, force: true }); });

function git(root, ...args) {
  return execFileSync('git', ['-C', root, '-c', 'user.name=t', '-c', 'user.email=t@t', '-c', 'commit.gpgsign=false', ...args],
    { encoding: 'utf8' });
}

// The fixture committed; `interface` is then written as m.cppm's new text.
function repository(interfaceText) {
  const root = tempDir('marnel-verify-');
  for (const name of ['m.cppm', 'user.cpp']) fs.copyFileSync(path.join(FIXTURE, name), path.join(root, name));
  fs.writeFileSync(path.join(root, 'compile_commands.json'), JSON.stringify(['m.cppm', 'user.cpp'].map((file) => ({
    directory: root, file, arguments: ['clang++-22', '-std=c++23', '-stdlib=libc++', '-c', file],
  }))));
  git(root, 'init', '-q');
  git(root, 'add', '.');
  git(root, 'commit', '-qm', 'base');
  fs.writeFileSync(path.join(root, 'm.cppm'), interfaceText);
  return root;
}

function verify(root, args, engine) {
  const ran = spawnSync(marnel, ['verify', '--root', root, '--timeout', '150', ...engine, ...args],
    { cwd: root, encoding: 'utf8', env: { ...process.env, MARNEL_CACHE_DIR: tempDir('marnel-cache-') }, timeout: 170000 });
  return { code: ran.status, out: ran.stdout, err: ran.stderr };
}

test('no engine checks the change: incomplete, exit 2', () => {
  const root = repository('export module m;\nexport int f();\n');
  const ran = verify(root, ['--changed'], ['--engine', 'none']);
  assert.equal(ran.code, 2, ran.err);
  assert.equal(JSON.parse(ran.out).verdict, 'incomplete');
});

test('a --snippet that is no position is refused before a workspace starts', () => {
  const root = tempDir('marnel-verify-');
  const ran = verify(root, ['--snippet', 'src/a.cpp', '--code', 'int x;'], ['--engine', 'none']);
  assert.equal(ran.code, 2);
  assert.equal(ran.err, 'verify: --snippet takes FILE:LINE\n');
  assert.equal(ran.out, '');
  assert.deepEqual(fs.readdirSync(root), []);
});

test('no file, no --changed and no --base is an invalid-arguments failure, exit 2', () => {
  const root = repository('export module m;\nexport int f();\nexport int g(int);\n');
  const ran = verify(root, [], ['--engine', 'none']);
  assert.equal(ran.code, 2);
  assert.equal(JSON.parse(ran.out).error.code, 'invalid-arguments');
});

test('with clangd: an importer broken by the change exits 1, a sound change 0', { skip: !clangd && 'no clangd-22' }, () => {
  const broken = repository('export module m;\nexport int f();\n');
  const failing = verify(broken, ['--changed', '--format', 'text'], ['--clangd', clangd]);
  assert.equal(failing.code, 1, failing.err + failing.out);
  const lines = failing.out.split('\n');
  assert.equal(lines[0], 'errors');
  assert.ok(lines.some((line) => /^user\.cpp:2:\d+: error: /.test(line)), failing.out);

  const sound = repository('export module m;\nexport int f();\nexport int g(int);\n// a comment\n');
  const passing = verify(sound, ['--changed', '--format', 'text'], ['--clangd', clangd]);
  assert.equal(passing.code, 0, passing.err + passing.out);
  assert.equal(passing.out, 'pass\n');
});
