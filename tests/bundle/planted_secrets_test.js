// Secrets planted in every member a bundle is made of, then bundles made
// both ways a user makes one: `marnel report --bundle` on the command line
// and "marnel.exportBundle" through an editor's workspace. No planted value
// may reach any member in clear, while the ordinary paths, flags and
// numbers planted beside them stay.
//
// Usage: node planted_secrets_test.js <marnel>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir, initializeParams, killAll } = require('../server/lsp_client');
const { textMembers } = require('./zip_members');

const marnel = process.argv[2] && path.resolve(process.argv[2]);
if (!marnel) throw new Error('usage: node planted_secrets_test.js <marnel>');
test.after(killAll);

const JWT = 'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ.' +
            'SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c';

// Each planted value: the secret that must not show, and the line that
// carries it. Entries with `env` name the secret by an environment
// variable the environment record selects; the others reach that record
// inside a selected variable of no telling name.
const PLANTED = [
  // Environment variables, by name.
  { env: 'ZUVO_PUBLISH_KEY', secret: 'zpk7Qe2Lx9Wm' },
  { env: 'PELGO_PASS', secret: 'pgPass4471xq' },
  { env: 'PELGO_SIGNING_KEY', secret: 'sign83Hq2Zt' },
  { env: 'ZUVO_TOKEN', secret: 'zt0k3nValue91' },
  { env: 'PELGO_PASSWORD', secret: 'pelgoPw5530' },
  { env: 'ZUVO_API_KEY', secret: 'zapik88Rt2' },
  { env: 'PELGO_AUTH_TOKEN', secret: 'pat77Qwe12' },
  { env: 'ZUVO_CLIENT_SECRET', secret: 'zcs44Mnb90' },
  // Compiler definitions, by name.
  { line: 'clang++ -DDB_PASS=dbPass7731x -c a.cpp', secret: 'dbPass7731x' },
  { line: 'clang++ -DLICENSE_KEY=licK3y9921 -c a.cpp', secret: 'licK3y9921' },
  { line: 'clang++ -DAPPSECRET=appS3cr3t55 -c a.cpp', secret: 'appS3cr3t55' },
  { line: 'clang++ -DAPITOKEN=apiT0k3n667 -c a.cpp', secret: 'apiT0k3n667' },
  { line: 'clang++ -DAPI_KEY=apiKey31x8 -c a.cpp', secret: 'apiKey31x8' },
  { line: 'clang++ -DGITHUB_TOKEN=ghTokPlain22 -c a.cpp', secret: 'ghTokPlain22' },
  { line: 'clang++ -DDB_PASSWORD=dbPwd9081q -c a.cpp', secret: 'dbPwd9081q' },
  { line: 'clang++ -Dclient_secret=cliSec4410 -c a.cpp', secret: 'cliSec4410' },
  // Tokens by their shape.
  { line: 'billing sk_live_4eC39HqLyjWDarjtT1zdp7dc', secret: 'sk_live_4eC39HqLyjWDarjtT1zdp7dc' },
  { line: 'maps AIzaSyD-7fK2mQ9xLw_3vR8tN1bZ5cH6jP0aE4u', secret: 'AIzaSyD-7fK2mQ9xLw_3vR8tN1bZ5cH6jP0aE4u' },
  { line: `session ${JWT}`, secret: JWT },
  { line: 'models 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', secret: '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' },
  { line: 'chat xoxe-1-A1B2C3D4E5F6G7H8I9J0kLmN', secret: 'xoxe-1-A1B2C3D4E5F6G7H8I9J0kLmN' },
  { line: 'storage Zq8vK2mX9pL4wR7tY1uI3oP6aS5dF0gH/jK8lBnE', secret: 'Zq8vK2mX9pL4wR7tY1uI3oP6aS5dF0gH/jK8lBnE' },
  { line: 'git ghp_aB3dE6gH9jK2mN5pQ8sT1vW4yZ7bC0eF3hJ6', secret: 'ghp_aB3dE6gH9jK2mN5pQ8sT1vW4yZ7bC0eF3hJ6' },
  { line: 'git github_pat_11ABCDEFG0123456789_abcdefghijklm', secret: 'github_pat_11ABCDEFG0123456789_abcdefghijklm' },
  { line: 'lab glpat-xYz12AbC34dEf56GhI78', secret: 'glpat-xYz12AbC34dEf56GhI78' },
  { line: 'cloud AKIAQWERTYUIOPASDFGH', secret: 'AKIAQWERTYUIOPASDFGH' },
  { line: 'registry npm_q1W2e3R4t5Y6u7I8o9P0aSdFgHjKlZxCvBnM', secret: 'npm_q1W2e3R4t5Y6u7I8o9P0aSdFgHjKlZxCvBnM' },
  { line: 'chat xoxb-2048-4096abcdefghIJKLmnop', secret: 'xoxb-2048-4096abcdefghIJKLmnop' },
  // Credentials by their place.
  { line: 'https_proxy=http://deploy:urlPw-5531@proxy.example:3128', secret: 'urlPw-5531' },
  { line: 'sent Bearer brrCred99123x upstream', secret: 'brrCred99123x' },
  { line: 'proxy said Basic ZGVwbG95OmJhc2ljUHc=', secret: 'ZGVwbG95OmJhc2ljUHc=' },
  { line: '{"password": "jsonPw-77213"}', secret: 'jsonPw-77213' },
  { line: 'X-Api-Key: xak-55190-q', secret: 'xak-55190-q' },
  { line: 'Authorization: token authTok5521q', secret: 'authTok5521q' },
  { line: 'export TOKEN="quoted secret 88"', secret: 'quoted secret 88' },
  { line: "password: 'swordfish-quoted'", secret: 'swordfish-quoted' },
  { line: 'Cookie: sessionid=ck-sess-66120; theme=dark', secret: 'ck-sess-66120' },
  { line: 'Set-Cookie: sid=setck-88101; Path=/', secret: 'setck-88101' },
  { line: 'mount --passwd optPw-44871 /mnt', secret: 'optPw-44871' },
  { line: 'tool --api-key optKey-9930', secret: 'optKey-9930' },
  // Options with their value as the next argument of an argument list.
  { argv: ['tool', '--password', 'argPw-51020'], secret: 'argPw-51020' },
  { argv: ['tool', '--token', 'argTok-51021'], secret: 'argTok-51021' },
  { argv: ['tool', '--api-key', 'argKey-51022'], secret: 'argKey-51022' },
  { argv: ['tool', '--pass', 'argPass-51023'], secret: 'argPass-51023' },
  { argv: ['tool', '-password', 'argPw-51024', '-c', 'a.cpp'], secret: 'argPw-51024' },
  { argv: ['tool', '--passwd', 'argPwd-51025'], secret: 'argPwd-51025' },
  // Private-key blocks.
  { line: '-----BEGIN RSA PRIVATE KEY-----\nMIIEpQIBAAKCAQEArsaBody77\n-----END RSA PRIVATE KEY-----',
    secret: 'MIIEpQIBAAKCAQEArsaBody77' },
  { line: '-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGPgpBodySecret991\n=ab12\n-----END PGP PRIVATE KEY BLOCK-----',
    secret: 'lQOYBGPgpBodySecret991' },
];
for (const entry of PLANTED) entry.line ??= entry.argv ? entry.argv.join(' ') : `${entry.env}=${entry.secret}`;

// Argument lists whose secret only the arguments before it give away, and
// empty secret-named values, which once left the compile database no JSON.
const SHAPES = [
  { argv: ['cc', '-DAPI_KEY=', '-c', 'a.cpp'] },
  { argv: ['cc', '--token=', '-c', 'a.cpp'] },
  { argv: ['curl', 'password=', 'shPw-61001'], secret: 'shPw-61001' },
  { argv: ['curl', '-H', 'Authorization:', 'Bearer'] },
  { argv: ['curl', '-H', 'Authorization:', 'Bearer', 'shCred-61002'], secret: 'shCred-61002' },
  { argv: ['cc', '-Wl,--password,shPw-61003', 'a.o'], secret: 'shPw-61003' },
  { argv: ['cc', '-Xlinker', '--password', '-Xlinker', 'shPw-61004', 'a.o'], secret: 'shPw-61004' },
  { argv: ['tool', '--password=', 'shPw-61005'], secret: 'shPw-61005' },
  { argv: ['machine', 'example.org', 'login', 'ann', 'password', 'shPw-61006'], secret: 'shPw-61006' },
  { argv: ['[default]', 'aws_secret_access_key', '=', 'shKey-61007'], secret: 'shKey-61007' },
];
const ARGVS = [...PLANTED.filter((p) => p.argv).map((p) => p.argv), ...SHAPES.map((p) => p.argv)];
const SECRETS = [...PLANTED, ...SHAPES].filter((p) => p.secret).map((p) => p.secret);

// What a bundle is for: these stay wherever they were planted.
const ORDINARY = [
  'clang++ -DNDEBUG=1 -DVERSION_MAJOR=3 -I/usr/include/c++/14 -std=c++20 -O2 -c a.cpp',
  'commit 3f786850e387550fdab836ed7e6dc881de23001b took 1234567 ms with --jobs 8',
];
const KEPT = ['-DNDEBUG=1', '-DVERSION_MAJOR=3', '-I/usr/include/c++/14', '-std=c++20', '-O2',
              '3f786850e387550fdab836ed7e6dc881de23001b', '1234567 ms', '--jobs 8'];
const LINES = [...ORDINARY, ...PLANTED.map((p) => p.line)];

function utcStamp(date, form) {
  const p = (n, w = 2) => String(n).padStart(w, '0');
  const d = { Y: p(date.getUTCFullYear(), 4), m: p(date.getUTCMonth() + 1), d: p(date.getUTCDate()),
              H: p(date.getUTCHours()), M: p(date.getUTCMinutes()), S: p(date.getUTCSeconds()) };
  return form.replace(/[YmdHMS]/g, (k) => d[k]);
}

// A workspace with every source of a bundle planted: the environment, the
// workspace's startup records (which the report carries whole), its
// engine database, an incident's clangd log and a server log.
function planted() {
  const base = fs.realpathSync(tempDir('marnel-planted-'));
  const home = path.join(base, 'home', 'veltrana');
  const project = path.join(home, 'proj');
  const cache = path.join(base, 'cache');
  fs.mkdirSync(project, { recursive: true });
  const env = { ...process.env, HOME: home, USER: 'veltrana', LOGNAME: 'veltrana', MARNEL_CACHE_DIR: cache };
  delete env.MARNEL_LOG_LEVEL;
  PLANTED.forEach((entry, i) => { env[entry.env ?? `ZUVO_PLANTED_${i + 1}`] = entry.env ? entry.secret : entry.line; });
  ORDINARY.forEach((line, i) => { env[`ZUVO_ORDINARY_${i + 1}`] = line; });

  const described = JSON.parse(execFileSync(marnel, ['--engine', 'none', 'report', '--root', project, '--settle', '0',
                                                     '--no-redact'], { env, encoding: 'utf8' }));
  const root = described.roots[0];
  fs.writeFileSync(path.join(root.cacheDirectory, 'startups.json'), JSON.stringify([{ planted: LINES, arguments: ARGVS }]));
  fs.mkdirSync(root.databaseDirectory, { recursive: true });
  const file = path.join(project, 'a.cpp');
  fs.writeFileSync(path.join(root.databaseDirectory, 'compile_commands.json'), JSON.stringify([
    ...LINES.map((line) => ({ directory: project, file, command: line })),
    ...ARGVS.map((argv) => ({ directory: project, file, arguments: argv })),
  ], null, 2));
  const now = new Date();
  const incident = path.join(root.cacheDirectory, 'incidents', `${utcStamp(now, 'YmdTHMS')}.000Z-engine-crash`);
  fs.mkdirSync(incident, { recursive: true });
  fs.writeFileSync(path.join(incident, 'clangd.log'), LINES.join('\n') + '\n');
  const serverLog = `server-${utcStamp(new Date(now - 60000), 'Ymd-HMS')}-beef.log`;
  fs.mkdirSync(path.join(cache, 'logs'), { recursive: true });
  // A log of a server that served this project, as its workspace's first line says.
  fs.writeFileSync(path.join(cache, 'logs', serverLog), [`marnel 0.25.0 (linux-x64) root ${root.root}`, ...LINES].join('\n') + '\n');
  return { project, cache, env, serverLog, out: tempDir('marnel-planted-out-') };
}

function checkBundle(file, plantedIn) {
  const all = textMembers(file);
  const names = all.map((m) => m.name);
  const manifest = JSON.parse(all[0].text);
  assert.equal(manifest.redaction.residueCheck, 'passed');
  for (const name of plantedIn) {
    const member = all.find((m) => m.name === name || (name.endsWith('/') && m.name.startsWith(name)));
    assert.ok(member, `no member ${name} among ${names.join(', ')}`);
    for (const kept of KEPT) assert.ok(member.text.includes(kept), `${member.name} lost ${kept}`);
  }
  const leaks = [];
  for (const member of all) {
    for (const secret of SECRETS) if (member.text.includes(secret)) leaks.push(`${member.name}: ${secret}`);
    if (member.name.endsWith('.json')) assert.doesNotThrow(() => JSON.parse(member.text), `${member.name} is no JSON`);
  }
  assert.deepEqual(leaks, [], `${leaks.length} planted values in clear`);
}

const MEMBERS = ['report.json', 'environment.json', 'engine/root-1/compile_commands.json', 'incidents/root-1/'];

test('report --bundle carries none of the planted secrets', () => {
  const seed = planted();
  const output = path.join(seed.out, 'report.zip');
  const printed = JSON.parse(execFileSync(marnel, ['--engine', 'none', 'report', '--root', seed.project, '--settle', '0',
                                                   '--bundle', output], { env: seed.env, encoding: 'utf8' }));
  assert.equal(printed.bundle, output);
  checkBundle(output, [...MEMBERS, `logs/${seed.serverLog}`]);
});

test('an exported bundle carries none of the planted secrets', async () => {
  const seed = planted();
  const server = start({ marnel, args: ['--engine', 'none'], cwd: seed.project, cacheDir: seed.cache, env: seed.env });
  await server.connection.sendRequest('initialize', initializeParams(seed.project));
  await server.connection.sendNotification('initialized', {});
  const output = path.join(seed.out, 'exported.zip');
  const written = await server.connection.sendRequest('workspace/executeCommand', {
    command: 'marnel.exportBundle',
    arguments: [{ output, client: { name: 'tests', log: LINES.join('\n') } }],
  });
  assert.equal(written.path, output, JSON.stringify(written));
  checkBundle(output, [...MEMBERS, `logs/${seed.serverLog}`, 'logs/client.log']);
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop()).code, 0);
});
