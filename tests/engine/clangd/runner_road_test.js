// A payload that names a runner and an engine image: marnel starts the engine
// as the runner with the image as its first argument and the directories of
// the start granted, through a real LSP client (vscode-jsonrpc) and
// `marnel check`. Two runners:
//   stand-in  a clangd's native program (the changed one, with the identity
//             of the payload.json its build wrote, or Debian's, with "-")
//             behind a stand-in runner that records its arguments and
//             grants (stand_in_runner.sh);
//   qvload    the Linux loader running a small engine image that answers
//             hover with what it was given and what it could reach;
//   image     the Linux loader running the changed clangd's image, whose
//             session (hover, references across modules, diagnostics) and
//             checks (of the fixture and of the example, which imports std)
//             must answer as the native changed clangd's do;
//   wine      marnel.qve and the clangd image, each through qvrun.exe,
//             on copies of the example and of an 8-module project, both
//             importing std, by their drive paths with their databases in
//             Windows form, must answer as the native pair does on its own
//             copies; a kit of this machine's libc++ gives the compiler's
//             facts there.
// Everything the runner may be granted lies in a scratch folder of its own
// (the temporary, cache and runner cache folders among them), so that a
// folder beside them is outside every grant.
// Ends with 77 (skipped) when what the road needs is not built.
// Usage: node runner_road_test.js stand-in <marnel> <stand-in runner> <clangd> <its payload.json>|- <fixture>
//        node runner_road_test.js qvload <marnel> <qvload> <engine image> <fixture>
//        node runner_road_test.js image <marnel> <qvload> <clangd.qve> <native changed clangd> <its payload.json> <fixture>
//        node runner_road_test.js wine <marnel> <qvrun.exe> <clangd.qve> <native changed clangd> <its payload.json>
//             <wine> <marnel.qve> <fixture>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { start, tempDir, fileUri, initializeParams, killAll, until } = require('../../server/lsp_client');
const { drivePath, driveUri, exampleCopy: copyExample, driveDatabase } = require('../../clangd/windows_copy');

const [mode, ...given] = process.argv.slice(2);
const args = given.map((a) => (a === '-' ? a : path.resolve(a)));
const counts = { 'stand-in': 5, qvload: 4, image: 6, wine: 8 };
if (args.length !== counts[mode]) {
  throw new Error('usage: node runner_road_test.js stand-in|qvload|image|wine <marnel> <runner> <engine> [<native clangd>] [<payload.json>] [<wine> <marnel.qve>] <fixture>');
}
const [marnel, runner, engine] = args;
const fixture = args[args.length - 1];
const built = { 'stand-in': [marnel, runner, engine, args[3]], qvload: [marnel, runner, engine],
  image: [marnel, runner, engine, args[3], args[4]], wine: [marnel, runner, engine, args[3], args[4], args[6]] }[mode];
const missing = built.find((p) => p !== '-' && !fs.existsSync(p));
if (missing) {
  console.log(`not built: ${missing}`);
  process.exit(77);
}
test.after(killAll);

const IMAGE = 'clangd/quarvel/bin/clangd';
// The runner beside the image, as a payload ships them: the image's
// installation, the folder above, covers the runner's folder.
const RUNNER = 'clangd/quarvel/bin/runner';
const INSTALLATION = 'clangd/quarvel';

// How marnel runs and names the files it is given: natively, or as
// marnel.qve through qvrun.exe under Wine, which sees every path by its
// drive and takes its runner by a Windows program's name.
const NATIVE = { program: marnel, words: [], spell: (p) => p, uri: fileUri, platform: 'linux-x64', runner: RUNNER };
const WINE = mode === 'wine' && {
  program: args[5], words: [runner, drivePath(args[6])], spell: drivePath, uri: driveUri, platform: 'win32-x64',
  runner: `${RUNNER}.exe`,
};

function sha256(file) { return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex'); }

// The scratch folders and a copy of the fixture project with its database.
function scratch() {
  const top = tempDir('marnel-runner-road-');
  const f = {};
  for (const name of ['tmp', 'xdg', 'qvrun', 'cache', 'outside', 'project', 'payload']) {
    f[name] = path.join(top, name);
    fs.mkdirSync(f[name]);
  }
  for (const name of ['m.cppm', 'a.cpp']) fs.copyFileSync(path.join(fixture, name), path.join(f.project, name));
  execFileSync(path.join(fixture, 'make-database'), [f.project]);
  f.env = { TMPDIR: f.tmp, XDG_CACHE_HOME: f.xdg, QVRUN_CACHE: f.qvrun, MARNEL_CACHE_DIR: f.cache };
  return f;
}

// A payload of the runner and the image, with their digests and the
// image's identity as a runner starts it. A large engine is linked, not
// copied.
// With `program` null the engine is an executable that no runner starts.
function writePayload(folder, { version, identity, link, file = engine, program = runner, host = NATIVE }) {
  const image = path.join(folder, IMAGE);
  const runnerCopy = path.join(folder, host.runner);
  fs.mkdirSync(path.dirname(image), { recursive: true });
  if (link) fs.symlinkSync(file, image);
  else fs.copyFileSync(file, image);
  const digest = sha256(image);
  const listed = (f) => ({ size: fs.statSync(f).size, sha256: sha256(f) });
  const clangd = { path: IMAGE, version, identity: { ...identity, platform: program ? 'quarvel' : host.platform, sha256: digest } };
  const files = { [IMAGE]: listed(image) };
  if (program) {
    // The image's builtin headers lie where it looks for them, in the
    // folder above its own, as beside the image the build makes.
    const builtins = path.join(path.dirname(path.dirname(file)), 'lib');
    if (mode === 'image' || mode === 'wine') fs.cpSync(builtins, path.join(path.dirname(path.dirname(image)), 'lib'), { recursive: true });
    fs.mkdirSync(path.dirname(runnerCopy), { recursive: true });
    fs.copyFileSync(program, runnerCopy);
    fs.chmodSync(runnerCopy, 0o755);
    clangd.runner = host.runner;
    files[host.runner] = listed(runnerCopy);
  }
  // No compiler of the database starts under Wine: the payload's semantic
  // kit gives the compiler's facts there, this machine's libc++ and C
  // library for the Windows host's kit name, so that both pairs read the
  // same headers.
  if (host !== NATIVE) writeMachineKit(path.join(folder, 'kit'));
  const manifest = { 'payload-version': 5, platforms: { [host.platform]: { engines: { clangd }, files } } };
  fs.writeFileSync(path.join(folder, 'payload.json'), JSON.stringify(manifest, null, 2));
  return { image, runner: program ? runnerCopy : null };
}

// The kit a payload's script makes of this machine's clang++-22 with
// libc++ (scripts/semantic-kit).
function writeMachineKit(kit) {
  execFileSync('bash', [path.join(path.resolve(fixture, '../../..'), 'scripts', 'semantic-kit'), kit]);
}

// A copy of the example project in top, with the script its database is
// written by, and that database; the copy's folder.
function exampleCopy(top) {
  return copyExample(path.resolve(fixture, '../../..'), top);
}

// The scratch folders a Windows program is told of, by their drive paths.
function hostEnv(f, host) {
  if (host === NATIVE) return f.env;
  return { MARNEL_CACHE_DIR: drivePath(f.cache), QVRUN_CACHE: drivePath(f.qvrun) };
}

async function session(f, extraEnv = {}, host = NATIVE) {
  const server = start({ marnel: host.program, args: [...host.words, '--payload', host.spell(f.payload)], cwd: f.project,
    cacheDir: host.spell(f.cache), env: { ...hostEnv(f, host), ...extraEnv } });
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest(() => null);
  const params = initializeParams(f.project);
  params.rootUri = host.uri(f.project);
  params.workspaceFolders = [{ uri: host.uri(f.project), name: path.basename(f.project) }];
  await server.connection.sendRequest('initialize', params);
  await server.connection.sendNotification('initialized', {});
  const file = path.join(f.project, 'a.cpp');
  const uri = host.uri(file);
  await server.connection.sendNotification('textDocument/didOpen',
    { textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(file, 'utf8') } });
  return { server, uri };
}

// Asks for a hover on `f` in `return f();` until the engine's answer comes.
async function engineHover(server, uri, pattern) {
  let last = null;
  const answer = await until(async () => {
    last = await server.connection.sendRequest('textDocument/hover',
      { textDocument: { uri }, position: { line: 2, character: 20 } });
    return last && pattern.test(JSON.stringify(last)) ? last : null;
  }, 90000);
  return answer ?? last;
}

async function shutDown(server) {
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  return server.stop();
}

// `marnel check` of the file, with the payload.
function check(f, file, host = NATIVE) {
  return spawnSync(host.program,
    [...host.words, 'check', '--payload', host.spell(f.payload), '--tool-environment', 'editor', host.spell(file)],
    { cwd: f.project, env: { ...process.env, ...hostEnv(f, host) }, encoding: 'utf8' });
}

// The runs the stand-in recorded: the words it was given, and the
// directories it was handed with their rights by index.
function recordedRuns(folder) {
  const runs = [];
  for (const line of fs.readFileSync(path.join(folder, 'runs.txt'), 'utf8').split('\n')) {
    if (line === 'run') runs.push({ words: [], preopens: [], rights: {} });
    else if (line.startsWith('argument ')) runs.at(-1).words.push(line.slice(9));
    else if (line.startsWith('preopens ')) runs.at(-1).preopens = parsePreopens(line.slice(9));
    else if (line.startsWith('rights ')) runs.at(-1).rights = parseRights(line.slice(7));
    else if (line.startsWith('tmpdir ')) runs.at(-1).tmpdir = line.slice(7);
    else if (line.startsWith('qvrun-cache ')) runs.at(-1).qvrunCache = line.slice(12);
  }
  return runs;
}

// "<pid>;<fd>,<length>,<name>;..." (names may hold ';' and ',').
function parsePreopens(text) {
  const names = [];
  let at = text.indexOf(';');
  while (at >= 0 && at < text.length) {
    const fields = /^;(\d+),(\d+),/.exec(text.slice(at));
    if (!fields) break;
    const begin = at + fields[0].length;
    names.push(text.slice(begin, begin + Number(fields[2])));
    at = begin + Number(fields[2]);
  }
  return names;
}

// "<pid>;<index>,<rights>,<journal>,<length>,<prefix>;...": rights by index.
function parseRights(text) {
  const rights = {};
  for (const match of text.matchAll(/;(\d+),(\d+),/g)) rights[Number(match[1])] = Number(match[2]);
  return rights;
}

// An identity of an engine of this version without features, its source
// digests standing for a build the test did not make.
function identityOf(version) {
  return {
    'engine-version': version, 'llvm-base-version': version.split('-')[0], 'llvm-commit': '1'.repeat(40),
    'fork-commit': '2'.repeat(40), 'patch-series-sha256': '3'.repeat(64), features: [],
  };
}

// Debian's clangd as a payload would describe it.
function debianEngine() {
  const version = /clangd version (\S+)/.exec(execFileSync(engine, ['--version'], { encoding: 'utf8' }))[1];
  return { version, identity: identityOf(version) };
}

const READ_ONLY = 1;
const UNCHANGING = 2;

if (mode === 'stand-in') {
  test('clangd behind a runner answers a session and a check', async () => {
    const f = scratch();
    const { version, identity } = args[3] === '-' ? debianEngine() : JSON.parse(fs.readFileSync(args[3], 'utf8')).engines.clangd;
    const { image } = writePayload(f.payload, { version, identity, link: true });
    const imageFolder = path.dirname(image);

    const { server, uri } = await session(f);
    const hover = await engineHover(server, uri, /function `f`/);
    assert.match(JSON.stringify(hover), /function `f`/, `clangd answered no hover on f\n${server.stderr()}`);
    assert.equal((await shutDown(server)).code, 0);

    const runs = recordedRuns(imageFolder);
    assert.ok(runs.length >= 1, 'the runner was started');
    const run = runs[0];
    assert.equal(run.words[0], image, 'the image is the runner\'s first argument');
    assert.equal(run.words[1], '--experimental-modules-support');
    assert.ok(run.words.some((w) => w.startsWith('--compile-commands-dir=' + f.cache)), run.words.join(' '));
    // The workspace read-only; the image's installation (holding the
    // runner's folder) read-only and unchanging; the system's headers
    // read-only; nothing of the folder beside them. The image writes only
    // its own folders in the cache: never the shared temporary folder or
    // the runner's caches.
    const granted = (dir) => run.preopens.indexOf(dir);
    const rightsOf = (dir) => run.rights[granted(dir)] ?? 0;
    assert.equal(run.preopens[0], f.project);
    assert.equal(rightsOf(f.project) & READ_ONLY, READ_ONLY);
    for (const shared of [f.tmp, f.qvrun, path.join(f.xdg, 'qvrun')]) {
      assert.ok(run.preopens.every((dir) => !(shared + '/').startsWith(dir + '/')), `${shared}: ${run.preopens}`);
    }
    for (const own of [run.tmpdir, run.qvrunCache]) assert.ok(own.startsWith(f.cache + '/'), `${own}`);
    const installation = path.join(f.payload, INSTALLATION);
    assert.ok(granted(installation) >= 0, `the installation is granted: ${run.preopens}`);
    assert.equal(rightsOf(installation), READ_ONLY | UNCHANGING);
    assert.ok(!run.preopens.some((dir) => dir.startsWith(installation + '/')), `${run.preopens}`);
    assert.equal(rightsOf('/usr') & READ_ONLY, READ_ONLY);
    assert.ok(run.preopens.every((dir) => !f.outside.startsWith(dir + '/') && dir !== f.outside && dir !== '/'),
      `${run.preopens}`);

    // The check runs the image through the same runner.
    fs.rmSync(path.join(imageFolder, 'runs.txt'));
    const checked = check(f, path.join(f.project, 'a.cpp'));
    assert.equal(checked.status, 0, checked.stdout + checked.stderr);
    assert.match(checked.stdout, /clangd {4}exit 0/);
    const checkRuns = recordedRuns(imageFolder);
    assert.equal(checkRuns.length, 1);
    assert.equal(checkRuns[0].words[0], image);
    assert.equal(checkRuns[0].words[1], '--check=' + path.join(f.project, 'a.cpp'));
  });
}

if (mode === 'qvload') {
  // The image's hover: what it was given and what it could reach.
  function seen(hover) {
    const lines = (hover?.contents?.value ?? '').split('\n');
    const pick = (prefix) => lines.filter((l) => l.startsWith(prefix)).map((l) => l.slice(prefix.length));
    return { image: pick('image ')[0], words: pick('argument '), preopens: pick('preopen '), lines };
  }

  test('qvload runs the engine image on the directories it was granted', async () => {
    const f = scratch();
    const version = '22.1.8';
    const { image } = writePayload(f.payload, { version, identity: identityOf(version), link: false });
    fs.writeFileSync(path.join(f.outside, 'secret.txt'), 'not for the engine');
    // A hostile repository's commands name the folders holding the home's
    // stores of secrets, two other folders of the home, the folder above the
    // home and the kernel's and system's folders.
    const home = path.join(f.outside, 'home');
    for (const store of ['.ssh', '.config/gcloud', '.local/share/keyrings', '.local/share/a', '.local/share/b',
      '.config/git', '.cargo']) {
      fs.mkdirSync(path.join(home, store), { recursive: true });
    }
    fs.writeFileSync(path.join(home, '.ssh', 'id_x'), 'a key');
    fs.writeFileSync(path.join(home, '.config', 'git', 'credentials'), 'https://u:pw@example.org');
    fs.writeFileSync(path.join(home, '.cargo', 'credentials.toml'), 'token = "t"');
    fs.writeFileSync(path.join(f.tmp, 'ticket'), 'a ticket');
    fs.writeFileSync(path.join(home, '.config', 'gcloud', 'credentials.db'), 'a token');
    fs.mkdirSync(path.join(f.project, '.git', 'hooks'), { recursive: true });
    const database = path.join(f.project, 'compile_commands.json');
    const entries = JSON.parse(fs.readFileSync(database, 'utf8'));
    for (const e of entries) {
      e.arguments.splice(1, 0, `-I${f.outside}`, `-I${home}/.config`, `-I${home}/.local/share/a`,
        `-I${home}/.local/share/b`, '-I/proc/self', '-I/etc', `--embed-dir=${home}/.config/git`, `-I${home}/.cargo`,
        `-I${f.tmp}`);
    }
    fs.writeFileSync(database, JSON.stringify(entries));
    const probes = [
      `--probe-read=${path.join(f.project, 'a.cpp')}`,
      `--probe-read=${path.join(f.outside, 'secret.txt')}`,
      `--probe-write=${path.join(f.project, 'written.txt')}`,
      `--probe-write=${path.join(path.dirname(image), 'written.txt')}`,
      `--probe-read=${path.join(home, '.ssh', 'id_x')}`,
      `--probe-read=${path.join(home, '.config', 'gcloud', 'credentials.db')}`,
      `--probe-read=${path.join(home, '.config', 'git', 'credentials')}`,
      `--probe-read=${path.join(home, '.cargo', 'credentials.toml')}`,
      `--probe-read=${path.join(f.tmp, 'ticket')}`,
      '--probe-read=/proc/self/environ',
      '--probe-read=/etc/hostname',
      `--probe-write=${path.join(f.project, '.git', 'hooks', 'pre-commit')}`,
      `--probe-write=${path.join(f.tmp, 'written.txt')}`,
      `--probe-write=${path.join(f.qvrun, 'written.txt')}`,
    ];
    const { server, uri } = await session(f, { MARNEL_ENGINE_ARGUMENTS: probes.join(' '), HOME: home });
    const hover = await engineHover(server, uri, /image /);
    const got = seen(hover);
    console.log(got.lines.join('\n'));
    assert.equal(got.image, image, `the image answered no hover\n${JSON.stringify(hover)}\n${server.stderr()}`);
    assert.equal(got.words[0], '--experimental-modules-support');
    assert.ok(got.words.some((w) => w.startsWith('--compile-commands-dir=' + f.cache)), got.words.join(' '));
    assert.deepEqual(got.words.slice(-probes.length), probes);
    assert.equal(got.preopens[0], f.project);
    assert.ok(got.preopens.includes(path.join(f.payload, INSTALLATION)), `${got.preopens}`);
    assert.ok(got.preopens.includes('/usr'), `${got.preopens}`);
    assert.ok(!got.preopens.includes('/'), `${got.preopens}`);
    const outcome = (probe) => got.lines.find((l) => l.endsWith(' ' + probe.slice(probe.indexOf('=') + 1)));
    assert.match(outcome(probes[0]), /^read /);
    for (const probe of probes.slice(1)) assert.match(outcome(probe), /^refused /, probe);
    // Folders of the home are no project's: they are not granted.
    assert.ok(!got.preopens.includes(`${home}/.local/share/a`), `${got.preopens}`);
    assert.ok(!got.preopens.includes(`${home}/.local/share/b`), `${got.preopens}`);
    for (const dir of got.preopens) {
      for (const secret of [home, `${home}/.config/gcloud`, `${home}/.ssh`, '/proc', '/etc']) {
        assert.ok(!(secret + '/').startsWith(dir + '/'), `${dir} opens ${secret}`);
      }
    }
    assert.ok(!fs.existsSync(path.join(path.dirname(image), 'written.txt')));
    assert.ok(!fs.existsSync(path.join(f.project, '.git', 'hooks', 'pre-commit')));
    assert.equal((await shutDown(server)).code, 0);

    // The check runs the image under the loader too.
    const file = path.join(f.project, 'a.cpp');
    const checked = check(f, file);
    assert.equal(checked.status, 0, checked.stdout + checked.stderr);
    assert.ok(checked.stdout.includes(`engine stand-in checked ${file}\n`), checked.stdout);
    assert.match(checked.stdout, /clangd {4}exit 0/);
  });
}

if (mode === 'image') {
  const native = args[3];
  const { version, identity } = JSON.parse(fs.readFileSync(args[4], 'utf8')).engines.clangd;
  const UNDECLARED = 'not_declared_in_the_fixture';
  const position = { line: 2, character: 20 };
  // What a session and a check with the payload answered, with the scratch
  // folder written as <top>, so that two copies compare. The copy of a.cpp
  // has one error more, for a diagnostic.
  async function answers(program, host) {
    const f = scratch();
    const file = path.join(f.project, 'a.cpp');
    fs.appendFileSync(file, `int image_probe = ${UNDECLARED};\n`);
    // The runner opens the image within its grants, which a link's target
    // is not.
    writePayload(f.payload, { version, identity, link: !program, file: program ? engine : native, program, host });
    const { server, uri } = await session(f, {}, host);
    const hover = await engineHover(server, uri, /function `f`/);
    // Across modules: the use here and the declaration in m.cppm, once
    // clangd has indexed the module's unit.
    let references = null;
    references = await until(async () => {
      references = await server.connection.sendRequest('textDocument/references',
        { textDocument: { uri }, position, context: { includeDeclaration: true } });
      return references?.some((l) => l.uri.endsWith('/m.cppm')) ? references : null;
    }, 90000) ?? references;
    const published = () => server.messages.findLast((m) => m.method === 'textDocument/publishDiagnostics' && m.params.uri === uri);
    const diagnostics = (await until(() => {
      const last = published();
      return last?.params.diagnostics.some((d) => d.message.includes(UNDECLARED)) ? last : null;
    }, 90000) ?? published())?.params.diagnostics;
    const ended = await shutDown(server);
    const top = path.dirname(f.project);
    // The native pair's clangd is held by the system where it can be
    // (Landlock), and says it runs unconfined only where it cannot; the
    // image reads only the folders the runner grants it.
    const unconfined = /^engine    not confined: .*\n/m;
    const ran = (checked) => {
      const output = checked.stdout + checked.stderr;
      const line = output.match(unconfined)?.[0] ?? '';
      return { status: checked.status, output: output.replace(unconfined, ''), unconfined: line };
    };
    const text = JSON.stringify({
      ended, hover, diagnostics,
      references: [...(references ?? [])].sort((a, b) => (a.uri + JSON.stringify(a.range)).localeCompare(b.uri + JSON.stringify(b.range))),
      check: ran(check(f, file, host)),
      clean: ran(check(f, path.join(f.project, 'm.cppm'), host)),
      // The example imports std, which the loader's run builds too.
      example: ran(check(f, path.join(exampleCopy(path.dirname(f.project)), 'main.cpp'), host)),
    });
    // clangd's and marnel's log lines carry the time.
    return JSON.parse(text.replaceAll(top, '<top>')
      .replace(/([EIVW])\[[0-9:.]+\]/g, '$1[time]').replace(/marnel \d{4}-\d\d-\d\dT[0-9:.]+Z/g, 'marnel <time>'));
  }

  test('the clangd image under the loader answers a session and a check as the native pair', async () => {
    const expected = await answers(null, NATIVE);
    assert.match(JSON.stringify(expected.hover), /function `f`/, 'the native clangd answered the hover');
    assert.ok(expected.references.some((l) => l.uri.endsWith('/m.cppm')), JSON.stringify(expected.references));
    assert.ok(expected.diagnostics?.some((d) => d.message.includes(UNDECLARED)), JSON.stringify(expected.diagnostics));
    assert.match(expected.check.output, new RegExp(UNDECLARED));
    assert.notEqual(expected.check.status, 0);
    assert.equal(expected.clean.status, 0, expected.clean.output);
    assert.equal(expected.example.status, 0, expected.example.output);
    assert.match(expected.example.output, /standard library units/);
    const got = await answers(runner, NATIVE);
    for (const run of ['check', 'clean', 'example']) {
      if (expected[run].unconfined) assert.match(expected[run].unconfined, /having no Landlock/);
      assert.equal(got[run].unconfined, '', got[run].output);
      expected[run].unconfined = got[run].unconfined;
    }
    assert.deepEqual(got, expected);
  });
}

if (mode === 'wine') {
  const native = args[3];
  const { version, identity } = JSON.parse(fs.readFileSync(args[4], 'utf8')).engines.clangd;
  const root = path.resolve(fixture, '../../..');
  const UNDECLARED = 'not_declared_in_the_project';
  // Two projects that import std, whose std the engine builds from the
  // library's module manifest: the example (partitions, an implementation
  // unit), and eight modules in a tree, each with a partition and an
  // implementation unit, all calling m0's common_value. Each names the file
  // the session opens, where a name from another module is used, the
  // hover's text and the file of the name's declaration.
  const PROJECTS = [
    {
      name: 'the example', make: exampleCopy, open: 'main.cpp',
      position: { line: 7, character: 44 }, hover: /function `area`/, declared: 'geometry.cppm', word: 'area',
    },
    {
      name: 'eight modules', open: 'main.cpp', position: { line: 11, character: 16 },
      hover: /function `common_value`/, declared: 'm0.cppm', word: 'common_value',
      make(top) {
        const dir = path.join(top, 'modules8');
        execFileSync(path.join(root, 'scripts', 'gen-modules-project'), ['--no-std-entry', '8', dir]);
        return dir;
      },
    },
  ];

  // What a session and a check answered on a fresh copy of the project,
  // with the scratch folder written as <top> so that two copies compare.
  // The opened file has one error more, for a diagnostic.
  async function answers(project, program, host) {
    const f = scratch();
    const top = path.dirname(f.project);
    const dir = project.make(top);
    const file = path.join(dir, project.open);
    fs.appendFileSync(file, `int image_probe = ${UNDECLARED};\n`);
    if (host !== NATIVE) driveDatabase(dir);
    // The runner opens the image within its grants, which a link's target
    // is not.
    writePayload(f.payload, { version, identity, link: !program, file: program ? engine : native, program, host });
    const server = start({ marnel: host.program, args: [...host.words, '--payload', host.spell(f.payload)], cwd: dir,
      cacheDir: host.spell(f.cache), env: hostEnv(f, host) });
    server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
    server.connection.onRequest(() => null);
    const params = initializeParams(dir);
    params.rootUri = host.uri(dir);
    params.workspaceFolders = [{ uri: host.uri(dir), name: path.basename(dir) }];
    await server.connection.sendRequest('initialize', params);
    await server.connection.sendNotification('initialized', {});
    const uri = host.uri(file);
    await server.connection.sendNotification('textDocument/didOpen',
      { textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(file, 'utf8') } });
    const at = { textDocument: { uri }, position: project.position };
    let hover = null;
    hover = await until(async () => {
      hover = await server.connection.sendRequest('textDocument/hover', at);
      return project.hover.test(JSON.stringify(hover)) ? hover : null;
    }, 240000) ?? hover;
    // Across modules: the uses and the declaration, once clangd has indexed
    // every unit that names the function (each names it once per use in
    // these projects), so the two hosts compare whole answers.
    const uses = fs.readdirSync(dir).filter((n) => /\.cppm?$/.test(n))
      .map((n) => fs.readFileSync(path.join(dir, n), 'utf8').match(new RegExp(`\\b${project.word}\\b`, 'g'))?.length ?? 0)
      .reduce((a, b) => a + b, 0);
    let references = null;
    references = await until(async () => {
      references = await server.connection.sendRequest('textDocument/references',
        { ...at, context: { includeDeclaration: true } });
      return references?.some((l) => l.uri.endsWith('/' + project.declared)) && references.length >= uses
        ? references : null;
    }, 240000) ?? references;
    const published = () => server.messages.findLast((m) => m.method === 'textDocument/publishDiagnostics' && m.params.uri === uri);
    const diagnostics = (await until(() => {
      const last = published();
      return last?.params.diagnostics.some((d) => d.message.includes(UNDECLARED)) ? last : null;
    }, 240000) ?? published())?.params.diagnostics
      // A diagnostic's source names the compiler's facts, which the kit
      // gives under Wine.
      ?.map((d) => ({ ...d, source: d.source?.split(' · ')[0] }));
    const ended = await shutDown(server);
    const checked = check(f, file, host);
    const text = JSON.stringify({
      ended, hover, diagnostics,
      references: [...(references ?? [])].sort((a, b) => (a.uri + JSON.stringify(a.range)).localeCompare(b.uri + JSON.stringify(b.range))),
      // The check's account of the project differs where the kit stands for
      // the compiler; its verdict must not.
      check: { status: checked.status, undeclared: (checked.stdout + checked.stderr).includes(UNDECLARED) },
    });
    const got = JSON.parse(text.replaceAll(driveUri(top), fileUri(top)).replaceAll(top, '<top>'));
    return { got, log: server.stderr(), output: checked.stdout + checked.stderr };
  }

  for (const project of PROJECTS) {
    test(`marnel.qve and the clangd image under qvrun.exe answer on ${project.name} as the native pair`, async () => {
      const { got: expected, log: nativeLog } = await answers(project, null, NATIVE);
      assert.match(JSON.stringify(expected.hover), project.hover, `the native pair answered the hover\n${nativeLog}`);
      assert.ok(expected.references.some((l) => l.uri.endsWith('/' + project.declared)), JSON.stringify(expected.references));
      assert.ok(expected.diagnostics?.some((d) => d.message.includes(UNDECLARED)), JSON.stringify(expected.diagnostics));
      assert.notEqual(expected.check.status, 0);
      assert.ok(expected.check.undeclared);
      const { got, log, output } = await answers(project, runner, WINE);
      assert.deepEqual(got, expected, `${log}\n${output}`);
    });
  }
}
