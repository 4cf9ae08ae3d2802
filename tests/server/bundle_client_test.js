// Diagnostic bundles through a real client: one the editor exports, and one
// the server writes by itself after a clangd that keeps crashing. Neither
// may carry the seeded home folder, user name, host name, environment
// token, quoted password, PEM key or token shapes; nor may the server's log.
//
// A third workspace's compile commands name the user's credentials as
// response files: their words reach neither the engine's database nor a
// bundle.
//
// Usage: node bundle_client_test.js <marnel> <fake_clangd.js>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { start, tempDir, fileUri, initializeParams, until, killAll } = require('./lsp_client');
const { textMembers } = require('../bundle/zip_members');

const marnel = process.argv[2] && path.resolve(process.argv[2]);
const fakeClangd = process.argv[3] && path.resolve(process.argv[3]);
if (!marnel) throw new Error('usage: node bundle_client_test.js <marnel> <fake_clangd.js>');
// The stand-in clangd records what it reads beside itself, where a clangd
// held to its grants may not write: it runs unconfined.
const UNCONFINED = ['--engine-confine', 'off'];
test.after(killAll);

const GHP = 'ghp_' + 'Zq7'.repeat(12);
const AWS = 'AKIA' + 'QWERTYUIOPASDFGH';
const ENV_TOKEN = 'plainEnvSecret4471';
const PEM_BODY = 'MIIEpQIBAAKCAQEAseededkeybody';

// A home folder, user and host of their own, and a token in the server's
// environment with no shape of its own.
function seeded() {
  const home = path.join(fs.realpathSync(tempDir('marnel-seed-')), 'home', 'zorvath-quill');
  const project = path.join(home, 'proj');
  fs.mkdirSync(project, { recursive: true });
  return {
    home,
    project,
    env: { HOME: home, USER: 'zorvathq', LOGNAME: 'zorvathq', HOSTNAME: 'quillbox-77.example.net',
           GITHUB_TOKEN: ENV_TOKEN },
    secrets: [home, 'zorvath-quill', 'zorvathq', 'quillbox-77', ENV_TOKEN, 'quoted secret 88', 'swordfish-quoted',
              PEM_BODY, GHP, AWS, 'pw-in-url-5', 'Bearer-cred-991'],
  };
}

const LEAKY_LINES = [
  `clang++ -DTOKEN=${GHP} -DAWS_ID=${AWS} -I/opt/${GHP}/include -c a.cpp`,
  'export TOKEN="quoted secret 88"',
  "password: 'swordfish-quoted'",
  'Authorization: Bearer Bearer-cred-991',
  'https_proxy=http://bob:pw-in-url-5@proxy:3128',
  '-----BEGIN RSA PRIVATE KEY-----', PEM_BODY, '-----END RSA PRIVATE KEY-----',
];

function assertClean(what, text, secrets) {
  for (const secret of secrets) assert.ok(!text.includes(secret), `${what} carries ${secret}`);
}

test('an exported bundle carries nothing of the seeded identity or secrets', async () => {
  const seed = seeded();
  const server = start({ marnel, args: ['--engine', 'none'], cwd: seed.project, env: seed.env });
  await server.connection.sendRequest('initialize', initializeParams(seed.project));
  await server.connection.sendNotification('initialized', {});
  const output = path.join(tempDir('marnel-bundle-out-'), 'exported.zip');
  const clientLog = [`workspace ${seed.project} of zorvathq on quillbox-77.example.net`,
                     `the token is ${ENV_TOKEN}`, ...LEAKY_LINES].join('\n');
  const written = await server.connection.sendRequest('workspace/executeCommand',
    { command: 'marnel.exportBundle', arguments: [{ output, client: { name: 'tests', log: clientLog } }] });
  assert.equal(written.path, output);
  assert.ok(written.redactions.secret >= 6, JSON.stringify(written.redactions));

  const all = textMembers(output);
  const names = all.map((m) => m.name);
  assert.deepEqual(names.slice(0, 3), ['manifest.json', 'report.json', 'environment.json']);
  assert.ok(names.includes('logs/client.log'), names.join(', '));
  for (const member of all) assertClean(member.name, member.text, seed.secrets);
  const log = all.find((m) => m.name === 'logs/client.log').text;
  assert.match(log, /workspace ~\/proj of <user> on <host>/);
  assert.match(log, /export TOKEN="<redacted>"/);
  assert.match(log, /password: '<redacted>'/);
  assert.equal(JSON.parse(all[0].text).redaction.residueCheck, 'passed');

  // The same report over cxxModules/report hides the same things.
  const report = await server.connection.sendRequest('cxxModules/report', {});
  assertClean('cxxModules/report', JSON.stringify(report), seed.secrets);
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop()).code, 0);
});

test('a crash-looping clangd leaves an automatic bundle, and no log keeps its secrets', { skip: !fakeClangd },
  async () => {
    const seed = seeded();
    const clangdDir = tempDir('marnel-fake-clangd-');
    const clangd = path.join(clangdDir, 'clangd');
    fs.copyFileSync(fakeClangd, clangd);
    fs.chmodSync(clangd, 0o755);
    fs.writeFileSync(path.join(clangdDir, 'fake-clangd.json'), JSON.stringify({
      version: 'clangd version 22.1.8\n',
      stderr: LEAKY_LINES,
      dieOn: { method: 'initialized', signal: 'SIGSEGV', stderr: LEAKY_LINES },
    }));
    fs.writeFileSync(path.join(seed.project, 'a.cpp'), 'int main() { return 0; }\n');
    const server = start({ marnel, args: [...UNCONFINED, '--engine', 'clangd', '--clangd', clangd], cwd: seed.project,
                           env: seed.env });
    await server.connection.sendRequest('initialize', initializeParams(seed.project));
    await server.connection.sendNotification('initialized', {});
    // Exits are spaced 1, 10, 20 and 40 s apart; the fifth is a crash loop.
    const bundles = path.join(server.cacheDir, 'bundles');
    const bundle = await until(() => {
      if (!fs.existsSync(bundles)) return null;
      const found = fs.readdirSync(bundles).find((n) => n.startsWith('auto-engine-crash-loop-') && n.endsWith('.zip'));
      return found ? path.join(bundles, found) : null;
    }, 150000);
    assert.ok(bundle, `no automatic bundle; log:\n${server.logs().join('').slice(-3000)}`);
    const all = textMembers(bundle);
    const names = all.map((m) => m.name);
    assert.ok(names.some((n) => n.startsWith('incidents/root-1/')), names.join(', '));
    assert.ok(names.some((n) => n.startsWith('logs/server-')), names.join(', '));
    for (const member of all) assertClean(member.name, member.text, seed.secrets);

    await until(() => /A diagnostic bundle was saved to/.test(server.logs().join('')), 10000);
    await server.connection.sendRequest('shutdown');
    await server.connection.sendNotification('exit');
    await server.stop();
    // The crash loop itself is shown by the bundle's name above.
    const logs = server.logs().join('');
    // The log is the user's own: identity stays, secrets do not.
    assertClean('the server log', logs, [GHP, AWS, 'quoted secret 88', 'swordfish-quoted', PEM_BODY, 'pw-in-url-5',
                                         'Bearer-cred-991']);
    assertClean('standard error', server.stderr(), [GHP, AWS, 'swordfish-quoted', PEM_BODY]);
  });

function hasClang22() {
  try {
    execFileSync('clang++-22', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

test('response files outside the project reach neither the engine database nor a bundle',
  { skip: !fakeClangd || !hasClang22() }, async () => {
    const seed = seeded();
    fs.mkdirSync(path.join(seed.home, '.aws'));
    fs.writeFileSync(path.join(seed.home, '.aws', 'credentials'),
                     '[default]\naws_access_key_id = AKIAZZZZYYYYXXXXWWWW\naws_secret_access_key = awsRespSecret-77\n');
    fs.writeFileSync(path.join(seed.home, '.netrc'), 'machine example.org login ann password netrcRespPw-78\n');
    fs.writeFileSync(path.join(seed.project, 'flags.rsp'), '-DFROM_PROJECT=1');
    const entries = ['a.cpp', 'b.cpp'].map((name) => {
      const file = path.join(seed.project, name);
      fs.writeFileSync(file, 'int x;\n');
      const outside = name === 'a.cpp'
        ? [`@${path.join(seed.home, '.aws', 'credentials')}`, `@${path.join(seed.home, '.netrc')}`] : [];
      return { directory: seed.project, file, arguments: ['clang++-22', '-std=c++23', '@flags.rsp', ...outside, '-c', file] };
    });
    fs.writeFileSync(path.join(seed.project, 'compile_commands.json'), JSON.stringify(entries));
    const clangdDir = tempDir('marnel-fake-clangd-');
    const clangd = path.join(clangdDir, 'clangd');
    fs.copyFileSync(fakeClangd, clangd);
    fs.chmodSync(clangd, 0o755);
    fs.writeFileSync(path.join(clangdDir, 'fake-clangd.json'), JSON.stringify({ version: 'clangd version 22.1.8\n' }));
    const server = start({ marnel, args: [...UNCONFINED, '--engine', 'clangd', '--clangd', clangd], cwd: seed.project,
                           env: seed.env });
    await server.connection.sendRequest('initialize', initializeParams(seed.project));
    await server.connection.sendNotification('initialized', {});
    const report = await server.connection.sendRequest('cxxModules/report', {});
    const database = path.join(report.roots[0].databaseDirectory, 'compile_commands.json');
    const written = await until(() => {
      if (!fs.existsSync(database)) return null;
      const text = fs.readFileSync(database, 'utf8');
      return text.includes('b.cpp') ? text : null;
    }, 60000);
    assert.ok(written, `no engine database with b.cpp; log:\n${server.logs().join('').slice(-3000)}`);
    const secrets = ['awsRespSecret-77', 'netrcRespPw-78', 'AKIAZZZZYYYYXXXXWWWW', '.aws/credentials', '.netrc'];
    assertClean('the engine database', written, secrets);
    assert.ok(written.includes('-DFROM_PROJECT=1'), written);
    assert.ok(!written.includes('a.cpp'), written);

    const output = path.join(tempDir('marnel-bundle-out-'), 'exported.zip');
    const bundle = await server.connection.sendRequest('workspace/executeCommand',
      { command: 'marnel.exportBundle', arguments: [{ output }] });
    assert.equal(bundle.path, output, JSON.stringify(bundle));
    const all = textMembers(output);
    assert.ok(all.some((m) => m.name === 'engine/root-1/compile_commands.json'), all.map((m) => m.name).join(', '));
    // The problem names the file it did not read, and nothing of what it holds.
    for (const member of all) assertClean(member.name, member.text, secrets.slice(0, 3));
    assert.ok(all.some((m) => m.text.includes('response-file-refused')), 'no member shows the problem');
    await server.connection.sendRequest('shutdown');
    await server.connection.sendNotification('exit');
    await server.stop();
  });
