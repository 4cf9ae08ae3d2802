// marnel review and marnel impact on a real git repository: the exit code
// and finding, a SARIF log the SARIF Multitool and the 2.1.0 schema accept,
// a Markdown report markdown-it parses into one section per finding even
// when a quoted line is a fence, a change too large for the time bound
// reported as a time-out in every format, and the editor's road through a
// real LSP client: marnel.review.run shows the findings as diagnostics, and
// an untrusted root shows why it was not reviewed.
// Usage: node review_client_test.js <marnel> [<clangd>]
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const Ajv2020 = require('ajv/dist/2020');
const addFormats = require('ajv-formats');
const MarkdownIt = require('markdown-it');
const multitool = require('@microsoft/sarif-multitool');
const { start, tempDir, fileUri, initializeParams, killAll } = require('../server/lsp_client');

const marnel = process.argv[2] && path.resolve(process.argv[2]);
if (!marnel) throw new Error('usage: node review_client_test.js <marnel> [<clangd>]');
const given = process.argv[3] && path.resolve(process.argv[3]);
const clangd = given && fs.existsSync(given) ? given : undefined;
const FIXTURE = path.join(__dirname, '..', 'fixtures', 'review');

test.after(killAll);

function git(root, ...args) {
  return execFileSync('git', ['-C', root, '-c', 'user.name=t', '-c', 'user.email=t@t', '-c', 'commit.gpgsign=false', ...args],
    { encoding: 'utf8' });
}

// The fixture committed, then g removed from m's interface while user.cpp
// still calls it; `extra` files are left untracked.
function repository(extra = {}) {
  const root = tempDir('marnel-review-');
  for (const name of ['m.cppm', 'user.cpp']) fs.copyFileSync(path.join(FIXTURE, name), path.join(root, name));
  const sources = ['m.cppm', 'user.cpp', ...Object.keys(extra)];
  fs.writeFileSync(path.join(root, 'compile_commands.json'), JSON.stringify(sources.map((file) => ({
    directory: root, file, arguments: ['clang++-22', '-std=c++23', '-stdlib=libc++', '-c', file],
  }))));
  git(root, 'init', '-q');
  git(root, 'add', 'm.cppm', 'user.cpp', 'compile_commands.json');
  git(root, 'commit', '-qm', 'base');
  fs.writeFileSync(path.join(root, 'm.cppm'), 'export module m;\nexport int f();\n');
  for (const [name, text] of Object.entries(extra)) fs.writeFileSync(path.join(root, name), text);
  return root;
}

function review(root, args, engine = ['--engine', 'none'], timeout = '120') {
  const cache = tempDir('marnel-cache-');
  const ran = spawnSync(marnel, ['review', '--root', root, '--timeout', timeout, ...engine, ...args],
    { cwd: root, encoding: 'utf8', env: { ...process.env, MARNEL_CACHE_DIR: cache }, timeout: 170000 });
  return { code: ran.status, out: ran.stdout, err: ran.stderr };
}

const REMOVED = 'm no longer exports g, which 1 use in 1 file still name';

// The 2.1.0 schema accepts the log, and the Multitool's validation finds no
// error in it.
function assertValidSarif(file) {
  const log = JSON.parse(fs.readFileSync(file, 'utf8'));
  const ajv = new Ajv2020({ allErrors: true, strict: false });
  addFormats(ajv);
  const schema = JSON.parse(fs.readFileSync(path.join(FIXTURE, 'sarif-schema-2.1.0.json'), 'utf8'));
  const validate = ajv.compile(schema);
  assert.ok(validate(log), JSON.stringify(validate.errors, null, 2));

  const report = path.join(path.dirname(file), 'validation.sarif');
  const checked = spawnSync(multitool, ['validate', file, '--output', report, '--log', 'ForceOverwrite'],
    { encoding: 'utf8', env: { ...process.env, DOTNET_SYSTEM_GLOBALIZATION_INVARIANT: '1' }, timeout: 120000 });
  assert.ok(fs.existsSync(report), `${checked.stdout}\n${checked.stderr}`);
  const results = JSON.parse(fs.readFileSync(report, 'utf8')).runs.flatMap((r) => r.results ?? []);
  const errors = results.filter((r) => r.level === 'error');
  assert.deepEqual(errors.map((r) => r.ruleId), [], checked.stdout);
  return log;
}

test('review exits 1 with the finding, and impact lists the use', () => {
  const root = repository();
  const ran = review(root, []);
  assert.equal(ran.code, 1, ran.err);
  const document = JSON.parse(ran.out);
  assert.deepEqual(document.findings.map((f) => [f.id, f.rule, f.message]), [
    ['F1', 'module/export-removed-in-use', REMOVED],
    ['F2', 'test/exported-change-untested', 'the interface of m changed and no test uses it'],
  ]);
  assert.deepEqual(document.counts, { error: 1, hint: 0, information: 1, warning: 0 });
  assert.equal(document.base, 'HEAD');
  assert.deepEqual(document.files.map((f) => [f.path, f.change, f.hunks]),
    [['m.cppm', 'modified', [{ baseCount: 1, baseStart: 3, headCount: 0, headStart: 3 }]]]);

  const text = review(root, ['--format', 'text']);
  assert.equal(text.code, 1);
  assert.match(text.out, /^m\.cppm:3:12: error: m no longer exports g, .* \[module\/export-removed-in-use\]\n  E1 diff m\.cppm:3:12\n  E2 reference user\.cpp:2:26\n/);

  const impact = spawnSync(marnel, ['impact', '--root', root, '--engine', 'none', '--format', 'text'],
    { cwd: root, encoding: 'utf8', env: { ...process.env, MARNEL_CACHE_DIR: tempDir('marnel-cache-') } });
  assert.equal(impact.status, 0, impact.stderr);
  assert.equal(impact.stdout, 'm.cppm: interface changed\n  removed function g\ng: 1 use(s)\n  user.cpp:2:26  int use() { return f() + g(1); }\n');
});

test('a SARIF log the Multitool and the 2.1.0 schema accept', () => {
  const root = repository();
  const ran = review(root, ['--format', 'sarif', '--output', 'r.sarif']);
  assert.equal(ran.code, 1, ran.err);
  assert.equal(ran.out, '');
  const log = JSON.parse(fs.readFileSync(path.join(root, 'r.sarif'), 'utf8'));
  assert.equal(log.runs[0].results[0].ruleId, 'module/export-removed-in-use');
  assert.equal(log.runs[0].results[0].level, 'error');

  assertValidSarif(path.join(root, 'r.sarif'));

  assert.equal(log.runs[0].invocations, undefined);

  // A budget of one unit leaves the user that still calls g unsearched: the
  // error is not found, and the log says the review is incomplete rather
  // than pass for a clean run.
  const partial = review(root, ['--format', 'sarif', '--output', 'partial.sarif', '--budget', '1']);
  assert.equal(partial.code, 0, partial.err);
  const incomplete = assertValidSarif(path.join(root, 'partial.sarif'));
  assert.ok(!incomplete.runs[0].results.some((r) => r.level === 'error'), JSON.stringify(incomplete.runs[0].results));
  const [invocation] = incomplete.runs[0].invocations;
  assert.equal(invocation.executionSuccessful, false);
  assert.deepEqual(invocation.toolExecutionNotifications, [{ level: 'error', descriptor: { id: 'unsearched' },
    message: { text: '1 file(s) were not searched for uses of the change: user.cpp' } }]);
  assert.equal(JSON.parse(review(root, ['--budget', '1']).out).complete, false);
});

test('a Markdown report with one section per finding, a quoted fence line kept inside its block',
  { skip: !clangd && 'needs a clangd program' }, () => {
    // The compiler's error on the line of three backticks is a finding whose
    // quoted line would close a plain fence.
    const root = repository({ 'bad.cpp': 'int ok = 1;\n```\nint after = 2;\n' });
    const ran = review(root, ['--format', 'markdown'], ['--engine', 'clangd', '--clangd', clangd]);
    assert.equal(ran.code, 1, ran.err);
    const tokens = new MarkdownIt().parse(ran.out, {});
    const headings = tokens.filter((t, i) => t.type === 'inline' && tokens[i - 1].type === 'heading_open');
    const sections = headings.filter((t, i) => tokens[tokens.indexOf(t) - 1].tag === 'h2').map((t) => t.content);
    assert.ok(sections.length >= 2, ran.out);
    assert.ok(sections.every((s) => /^F\d+ (error|warning|information|hint) \u2014 [a-z]+\/[a-z-]+$/.test(s)), sections.join('\n'));
    assert.ok(sections.some((s) => s.includes('build/diagnostic-introduced')), ran.out);
    assert.ok(sections.some((s) => s.includes('module/export-removed-in-use')), ran.out);
    const fences = tokens.filter((t) => t.type === 'fence');
    assert.ok(fences.some((t) => t.content === '```\n' && t.info === 'cpp'), ran.out);
    assert.equal(tokens.filter((t) => t.type === 'heading_open' && t.tag === 'h1').length, 1);
  });

test('a change too large for the time bound is a time-out in every format', () => {
  // Five thousand new module units: far more than a second allows.
  const root = repository();
  for (let i = 0; i < 5000; i++) fs.writeFileSync(path.join(root, `u${i}.cppm`), `export module u${i};\nexport int f${i}();\n`);
  const TIMEOUT = /^the review ran out of time while /;
  const timedOut = (args) => {
    const ran = review(root, args, ['--engine', 'none'], '1');
    assert.equal(ran.code, 2, ran.err);
    return ran;
  };

  const json = timedOut([]);
  const error = JSON.parse(json.out).error;
  assert.equal(error.code, 'timeout');
  assert.match(error.message, TIMEOUT);

  const text = timedOut(['--format', 'text']);
  assert.equal(text.out, '');
  assert.match(text.err, /^timeout: the review ran out of time while /m);

  const sarif = timedOut(['--format', 'sarif', '--output', 'r.sarif']);
  assert.equal(sarif.out, '');
  const log = assertValidSarif(path.join(root, 'r.sarif'));
  assert.equal(log.runs.length, 1);
  assert.equal(log.runs[0].results, undefined);
  const [invocation] = log.runs[0].invocations;
  assert.equal(invocation.executionSuccessful, false);
  assert.equal(invocation.exitCode, 2);
  const [notification] = invocation.toolExecutionNotifications;
  assert.equal(notification.level, 'error');
  assert.equal(notification.descriptor.id, 'timeout');
  assert.match(notification.message.text, TIMEOUT);

  const markdown = timedOut(['--format', 'markdown']);
  const tokens = new MarkdownIt().parse(markdown.out, {});
  assert.deepEqual(tokens.filter((t) => t.type === 'inline').map((t) => t.content.replace(/ while .*/, ' while …')), [
    'marnel review against HEAD', 'The review failed (timeout): the review ran out of time while …']);

  const lsp = timedOut(['--format', 'lsp']);
  assert.equal(JSON.parse(lsp.out).error.code, 'timeout');
});

// The member function Canvas::draw given a second parameter, and one of its
// four callers updated to match.
function signatureRepository() {
  const fixture = path.join(__dirname, '..', 'fixtures', 'review-signature');
  const root = tempDir('marnel-review-');
  const sources = fs.readdirSync(fixture).sort();
  for (const name of sources) fs.copyFileSync(path.join(fixture, name), path.join(root, name));
  fs.writeFileSync(path.join(root, 'compile_commands.json'), JSON.stringify(sources.map((file) => ({
    directory: root, file, arguments: ['clang++-22', '-std=c++23', '-stdlib=libc++', '-c', file],
  }))));
  git(root, 'init', '-q');
  git(root, 'add', '.');
  git(root, 'commit', '-qm', 'base');
  const edit = (name, from, to) => {
    const file = path.join(root, name);
    const text = fs.readFileSync(file, 'utf8');
    assert.ok(text.includes(from), `${name} holds ${from}`);
    fs.writeFileSync(file, text.replaceAll(from, to));
  };
  edit('shapes.cppm', 'draw(int x)', 'draw(int x, int y)');
  edit('shapes.cppm', 'return x;', 'return x + y;');
  edit('user1.cpp', 'draw(1)', 'draw(1, 0)');
  return root;
}

const SIGNATURE = 'Canvas::draw changed from `int draw(int x)` to `int draw(int x, int y)`; 4 uses in 4 files depend on it';

test('a member function given a parameter is an interface change whose callers are listed', async (t) => {
  const root = signatureRepository();
  const engines = [['none', ['--engine', 'none']]];
  if (clangd) engines.push(['clangd-22', ['--engine', 'clangd', '--clangd', clangd]]);
  for (const [name, engine] of engines) {
    await t.test(name, () => {
      const ran = review(root, ['--format', 'sarif', '--output', `${name}.sarif`], engine);
      assert.equal(ran.code, 0, ran.err);
      const log = assertValidSarif(path.join(root, `${name}.sarif`));
      const results = log.runs[0].results;
      assert.deepEqual(results.map((r) => [r.ruleId, r.level]),
        [['module/export-signature-changed', 'warning'], ['test/exported-change-untested', 'note']]);
      assert.equal(results[0].message.text, SIGNATURE);
      const related = results[0].relatedLocations.map((l) =>
        `${l.message?.text ?? ''}@${l.physicalLocation.artifactLocation.uri}:${l.physicalLocation.region.startLine}`);
      for (const user of ['user1.cpp', 'user2.cpp', 'user3.cpp', 'user4.cpp'])
        assert.ok(related.some((r) => r.endsWith(`${user}:5`)), related.join('\n'));

      const document = JSON.parse(review(root, [], engine).out);
      assert.equal(document.diffs.find((d) => d.file === 'shapes.cppm').interfaceChanged, true);
      const uses = document.impact.names.find((n) => n.qualifiedName === 'Canvas::draw').uses;
      assert.deepEqual(uses.map((u) => `${u.file}:${u.line}`), ['user1.cpp:5', 'user2.cpp:5', 'user3.cpp:5', 'user4.cpp:5']);
      if (name === 'none') return;
      // The compiler's errors mark the three callers the change left behind.
      const evidence = document.findings[0].evidence;
      const broken = evidence.filter((e) => e.kind === 'diagnostic').map((e) => e.location.file);
      assert.deepEqual(broken, ['user2.cpp', 'user3.cpp', 'user4.cpp'], JSON.stringify(evidence, null, 1));
    });
  }
  const text = review(root, ['--format', 'text']);
  assert.equal(text.code, 0, text.err);
  assert.match(text.out, /^shapes\.cppm:6:7: warning: Canvas::draw changed from /);
});

async function initialized(server, extra = {}) {
  server.connection.onRequest('window/workDoneProgress/create', () => null);
  server.connection.onRequest('workspace/configuration', (params) => params.items.map(() => null));
  server.connection.onRequest('client/registerCapability', () => null);
  await server.connection.sendRequest('initialize', initializeParams(server.cwd, extra));
  await server.connection.sendNotification('initialized', {});
}

test('marnel.review.run shows the findings as diagnostics', async () => {
  const root = repository();
  const server = start({ marnel, args: ['serve', '--engine', 'none'], cwd: root });
  await initialized(server);
  await server.connection.sendRequest('workspace/executeCommand', { command: 'marnel.review.run', arguments: [] });
  const published = await server.waitFor((m) => m.method === 'textDocument/publishDiagnostics' &&
    m.params.uri === fileUri(path.join(root, 'm.cppm')) && m.params.diagnostics.some((d) => d.source === 'marnel review'), 150000);
  const diagnostic = published.params.diagnostics.find((d) => d.code === 'module/export-removed-in-use');
  assert.equal(diagnostic.message, REMOVED);
  assert.equal(diagnostic.severity, 1);
  assert.deepEqual(diagnostic.range, { start: { line: 2, character: 11 }, end: { line: 2, character: 12 } });
  assert.equal(diagnostic.relatedInformation[1].location.uri, fileUri(path.join(root, 'user.cpp')));
  const summary = await server.waitFor((m) => m.method === 'window/logMessage' && /^marnel review against HEAD/.test(m.params.message), 10000);
  assert.equal(summary.params.message, 'marnel review against HEAD: 1 error(s), 0 warning(s), 1 note(s)');
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop()).code, 0);
});

test('an untrusted root shows why it was not reviewed', async () => {
  const root = repository();
  const server = start({ marnel, args: ['serve', '--engine', 'none'], cwd: root });
  await initialized(server, { initializationOptions: { untrusted: true } });
  await server.connection.sendRequest('workspace/executeCommand', { command: 'marnel.review.run', arguments: [] });
  const failed = await server.waitFor((m) => m.method === 'window/logMessage' && /marnel review failed/.test(m.params.message), 150000);
  assert.match(failed.params.message, /untrusted/);
  assert.match(failed.params.message, /the workspace is not trusted, so git is not run/);
  assert.ok(!server.messages.some((m) => m.method === 'textDocument/publishDiagnostics' &&
    m.params.diagnostics.some((d) => d.source === 'marnel review')));
  await server.connection.sendRequest('shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop()).code, 0);
});
