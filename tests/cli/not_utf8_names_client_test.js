// A git repository holding a file whose name is not UTF-8 ("\xff.cpp", made
// here at run time): every command, and every MCP tool both of `marnel mcp`
// and of the shared daemon, answers without aborting, in JSON where JSON is
// asked for, and the daemon still serves the next agent.
// Usage: node not_utf8_names_client_test.js <marnel> [<clangd>]
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const marnel = process.argv[2] && path.resolve(process.argv[2]);
if (!marnel) throw new Error('usage: node not_utf8_names_client_test.js <marnel> [<clangd>]');
const given = process.argv[3] && path.resolve(process.argv[3]);
const engine = given && fs.existsSync(given) ? ['--clangd', given] : ['--engine', 'none'];
const FIXTURE = path.join(__dirname, '..', 'fixtures', 'review');

const made = [];
// A server or the daemon may still be ending and writing into its cache
// folder as the test exits; a folder left behind then fails nothing.
process.on('exit', () => {
  for (const dir of made) {
    try {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
    } catch {}
  }
});
function tempDir(prefix) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  made.push(dir);
  return dir;
}

// Node spells arguments in UTF-8, so the name's byte goes in through bash:
// every @NAME@ in an argument becomes the name.
const NAMED = 'n=$(printf "\\377.cpp"); a=(); for x; do a+=("${x//@NAME@/$n}"); done; exec "${a[@]}"';
// Node hands a child sockets for its streams, and bash then reads the
// user's ~/.bashrc as for a remote shell: --norc keeps the user's start-up
// files (and their cost) out of the runs.

function git(root, ...args) {
  execFileSync('bash', ['--norc', '-c', NAMED, 'bash', 'git', '-C', root, '-c', 'user.name=t', '-c', 'user.email=t@t',
    '-c', 'commit.gpgsign=false', ...args]);
}

// The review fixture with its user named "\xff.cpp", and a Latin-1 byte in
// the comment on the line that calls g: committed, then g removed from m's
// interface while the user still calls it, and the user changed too. No
// build description: the project is inferred from the tree.
function repository() {
  const root = tempDir('marnel-not-utf8-');
  const user = Buffer.concat([Buffer.from(`${root}/`), Buffer.from([0xff]), Buffer.from('.cpp')]);
  fs.copyFileSync(path.join(FIXTURE, 'm.cppm'), path.join(root, 'm.cppm'));
  const lines = fs.readFileSync(path.join(FIXTURE, 'user.cpp'), 'latin1').trimEnd();
  fs.writeFileSync(user, Buffer.from(`${lines} // caf\xe9\n`, 'latin1'));
  git(root, 'init', '-q');
  git(root, 'add', '-A');
  git(root, 'commit', '-qm', 'base');
  fs.writeFileSync(path.join(root, 'm.cppm'), 'export module m;\nexport int f();\n');
  fs.appendFileSync(user, 'int more() { return use(); }\n');
  return root;
}

function run(root, env, args) {
  const ran = spawnSync('bash', ['--norc', '-c', NAMED, 'bash', marnel, ...args],
    { cwd: root, encoding: 'utf8', env, timeout: 200000 });
  return { code: ran.status, signal: ran.signal, out: ran.stdout, err: ran.stderr };
}

function answered(what, ran) {
  const shown = `${what}: exit ${ran.code} ${ran.signal ?? ''}\n${ran.err.slice(-2000)}`;
  assert.equal(ran.signal, null, shown);
  assert.ok([0, 1, 2].includes(ran.code), shown);
  assert.ok(!/terminating|type_error|Aborted/.test(ran.err), shown);
}

test('every command answers on a repository with a file name that is not UTF-8', { timeout: 900000 }, () => {
  const root = repository();
  const env = { ...process.env, MARNEL_CACHE_DIR: tempDir('marnel-not-utf8-cache-') };
  const session = ['--root', root, '--timeout', '120', ...engine];
  // [arguments, whether standard output is one JSON value]
  const commands = [
    [['review', ...session], true],
    [['review', '--format', 'sarif', ...session], true],
    [['review', '--format', 'markdown', ...session], false],
    [['review', '--format', 'lsp', ...session], true],
    [['review', '--format', 'text', ...session], false],
    [['review', '@NAME@', ...session], true],
    [['impact', ...session], true],
    [['verify', '--changed', ...session], true],
    [['verify', '--base', 'HEAD', ...session], true],
    [['verify', '@NAME@', ...session], true],
    [['verify', '--snippet', '@NAME@:1', '--code', 'int x;', ...session], true],
    [['query', 'symbol', 'use', ...session], true],
    [['query', 'refs', 'g', ...session], true],
    [['query', 'calls', 'use', ...session], true],
    [['query', 'outline', '@NAME@', ...session], true],
    [['query', 'module', 'm', ...session], true],
    [['query', 'module', '--graph', ...session], true],
    [['query', 'context', '@NAME@', ...session], true],
    [['diagnostics', '@NAME@', ...session], false],
    [['check', '@NAME@', '--root', root, ...engine], false],
    [['model', '--root', root], true],
    [['model', '--export', 'compile-commands', '--root', root], true],
    [['model', '--export', 'engine', '--root', root], true],
    [['report', '--root', root, ...engine], true],
    [['status', '--root', root], false],
    [['cache'], false],
  ];
  for (const [args, json] of commands) {
    const ran = run(root, env, args);
    const what = args.join(' ');
    answered(what, ran);
    if (json) assert.doesNotThrow(() => JSON.parse(ran.out), `${what}: ${ran.out.slice(0, 2000)}`);
  }
});

// Every tool of the catalogue, the changed file reached as an agent reaches
// it: through the answers that list it, or by the name those answers show,
// its byte that is no UTF-8 written as a file URI writes it.
const SHOWN = '%FF.cpp';
const CALLS = [
  ['cxx_symbol', { name: 'use' }],
  ['cxx_symbol', { name: 'use', file: SHOWN, line: 2, column: 5 }],
  ['cxx_references', { name: 'g' }],
  ['cxx_references', { name: 'use', direction: 'callers' }],
  ['cxx_outline', { file: SHOWN }],
  ['cxx_outline', { file: 'm.cppm' }],
  ['cxx_module', { name: 'm' }],
  ['cxx_module', { graph: true }],
  ['cxx_build_context', { file: SHOWN }],
  ['cxx_build_context', { file: 'm.cppm' }],
  ['cxx_diagnostics', { files: ['m.cppm', SHOWN] }],
  ['cxx_verify', { changed: true }],
  ['cxx_verify', { files: ['m.cppm'] }],
  ['cxx_verify', { snippet: { file: 'm.cppm', line: 2, code: 'export int h();' } }],
  ['cxx_impact', {}],
  ['cxx_review', {}],
  ['cxx_review', { format: 'sarif' }],
  ['cxx_review', { format: 'markdown' }],
];

async function agent(root, env, daemon) {
  const transport = new StdioClientTransport({
    command: marnel,
    args: ['mcp', ...(daemon ? ['--daemon'] : []), '--root', root, ...engine, '--tool-timeout', '150'],
    env,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'marnel-tests', version: '1.0.0' });
  await client.connect(transport);
  return { client, stderr: () => stderr };
}

async function callEvery(root, env, daemon) {
  const { client, stderr } = await agent(root, env, daemon);
  try {
    const { tools } = await client.listTools();
    const called = new Set(CALLS.map(([name]) => name));
    assert.deepEqual(tools.map((t) => t.name).filter((name) => !called.has(name)), []);
    for (const [name, args] of CALLS) {
      const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 170000 });
      const text = result.content[0].text;
      assert.doesNotThrow(() => JSON.parse(text), `${name}: ${text}`);
      // The name an answer lists is one the tools take back.
      if (JSON.stringify(args).includes(SHOWN)) assert.ok(!/no such file/.test(text), `${name}: ${text}`);
      if (name === 'cxx_module' && args.name === 'm') {
        assert.ok(text.includes(SHOWN), `${name} lists the user as ${SHOWN}: ${text}`);
        assert.ok(!text.includes('\ufffd.cpp'), text);
      }
    }
  } catch (error) {
    error.message += `\nserver log:\n${stderr().slice(-4000)}`;
    throw error;
  } finally {
    await client.close();
  }
  assert.ok(!/terminating|type_error/.test(stderr()), stderr().slice(-4000));
}

test('every tool of marnel mcp answers on that repository', { timeout: 900000 }, async () => {
  const root = repository();
  await callEvery(root, { ...process.env, MARNEL_CACHE_DIR: tempDir('marnel-not-utf8-cache-') }, false);
});

test('every tool of the shared daemon answers, and the daemon serves on', { timeout: 900000 }, async () => {
  const root = repository();
  const env = { ...process.env, MARNEL_CACHE_DIR: tempDir('marnel-not-utf8-cache-') };
  try {
    await callEvery(root, env, true);
    // The next agent finds the same daemon still serving.
    const status = run(root, env, ['daemon', 'status', '--root', root]);
    answered('daemon status', status);
    assert.equal(status.code, 0, status.err);
    await callEvery(root, env, true);
  } finally {
    run(root, env, ['daemon', 'stop', '--root', root]);
  }
});
