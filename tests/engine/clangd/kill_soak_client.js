// The real clangd-22 behind `marnel serve` killed with SIGKILL again and
// again, at random moments, while a real LSP client (vscode-jsonrpc) keeps
// editing a.cpp of the modules fixture and asking about it. Real time
// throughout: the restart back-off and the crash-loop pauses are waited out,
// so the 20-kill run takes the better part of an hour.
//
// Edits are incremental, as editors send them, so one lost or doubled edit
// leaves clangd with another text for good. a.cpp is kept to a grammar in
// which clangd's outline of it (names and ranges of its functions) spells
// the whole text, so an outline clangd gives with no edit under way is a
// reading of the text clangd holds; every such outline, and a last one
// after the last restart, must match the editor's text.
//
// Prints requests sent, answered with a result, errored, answered empty and
// unanswered, edits made and lost, the longest wait for a reply and the
// duration; fails on any lost edit or unanswered request.
//
// Usage: node kill_soak_client.js --marnel <marnel> --clangd <clangd> [--kills N] [--seed S]
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { start, tempDir, fileUri, initializeParams, killAll, option, seeded, clangdChildren, until, engineDetails } =
  require('../../server/lsp_client');

const marnel = path.resolve(option('--marnel', ''));
const clangd = option('--clangd', 'clangd-22');
const kills = Number(option('--kills', '20'));
const seed = Number(option('--seed', '1'));
const random = seeded(seed);
const pick = (n) => Math.floor(random() * n);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A wait that does not keep the process alive.
const timer = (ms) => new Promise((r) => setTimeout(r, ms).unref());

const FIXTURE = path.join(__dirname, '..', '..', 'fixtures', 'clangd-modules');

// ---- The editor's document ----
//
// Line 0 imports m, the last line is main calling f(), and every line
// between is empty or one function `int NAME() { return 0; }` after some
// spaces. Names are fresh on every edit that makes one.

const PROBE = /^( *)int (\w+)\(\) \{ return [^;]*; \}$/;
let fresh = 0;
const probe = (indent) => `${' '.repeat(indent)}int s${++fresh}() { return 0; }`;

class Document {
  constructor(text) {
    this.lines = text.split('\n');
    this.version = 1;
  }
  text() { return this.lines.join('\n'); }
  get main() { return this.lines.findIndex((l) => l.startsWith('int main()')); }
  // Applies one LSP content change (range and text) to the lines.
  apply(change) {
    const { start: s, end: e } = change.range;
    const head = this.lines[s.line].slice(0, s.character);
    const tail = this.lines[e.line].slice(e.character);
    const middle = (head + change.text + tail).split('\n');
    this.lines.splice(s.line, e.line - s.line + 1, ...middle);
  }
  // The outline clangd gives of this text: the range and name range of
  // every function, in line order.
  outline() {
    const out = [];
    this.lines.forEach((line, i) => {
      const m = PROBE.exec(line);
      if (!m) return;
      const at = m[1].length + 4;
      out.push({ name: m[2], range: [i, m[1].length, i, line.length], name_range: [i, at, i, at + m[2].length] });
    });
    return out;
  }
}

const pos = (line, character) => ({ line, character });

// One random edit as a list of content changes, each against the text the
// one before it left.
function edit(doc) {
  const one = () => {
    const main = doc.main;
    const between = [];
    for (let i = 1; i < main; ++i) between.push(i);
    const probes = between.filter((i) => PROBE.test(doc.lines[i]));
    const d = random();
    if (between.length === 0 || (between.length < 30 && d < 0.25)) {
      const at = 1 + pick(main);
      return { range: { start: pos(at, 0), end: pos(at, 0) }, text: (random() < 0.2 ? '' : probe(pick(3))) + '\n' };
    }
    if (d < 0.4 || probes.length === 0) {
      const at = between[pick(between.length)];
      return { range: { start: pos(at, 0), end: pos(at + 1, 0) }, text: '' };
    }
    const at = probes[pick(probes.length)];
    const [, indent, name] = PROBE.exec(doc.lines[at]);
    const from = indent.length + 4;
    if (d < 0.6) return { range: { start: pos(at, from), end: pos(at, from + name.length) }, text: `s${++fresh}` };
    if (d < 0.8) {
      // Typing at the end of the name.
      const c = 'abcdefghijklmnopqrstuvwxyz0123456789_'[pick(37)];
      return { range: { start: pos(at, from + name.length), end: pos(at, from + name.length) }, text: c };
    }
    if (indent.length > 0 && random() < 0.5) return { range: { start: pos(at, 0), end: pos(at, 1) }, text: '' };
    return { range: { start: pos(at, 0), end: pos(at, 0) }, text: ' ' };
  };
  // Now and then several changes in one notification, each chosen on the
  // text the one before it left.
  const changes = [];
  for (let n = random() < 0.15 ? 2 + pick(2) : 1; n > 0; --n) {
    const change = one();
    doc.apply(change);
    changes.push(change);
  }
  return changes;
}

// clangd's outline, reduced to what the text spells; null when the answer
// is not clangd's (empty, or not a list of document symbols).
function outlineOf(result) {
  if (!Array.isArray(result) || result.length === 0) return null;
  const out = [];
  for (const s of result) {
    if (!s || !s.range || !s.selectionRange) return null;
    const r = (x) => [x.start.line, x.start.character, x.end.line, x.end.character];
    out.push({ name: s.name, range: r(s.range), name_range: r(s.selectionRange) });
  }
  return out.sort((a, b) => a.range[0] - b.range[0] || a.range[1] - b.range[1]);
}

// ---- The run ----

let server = null;

async function main() {
  if (!fs.existsSync(marnel)) throw new Error('usage: node kill_soak_client.js --marnel <marnel> --clangd <clangd> [--kills N] [--seed S]');
  const root = tempDir('marnel-kill-soak-');
  for (const name of ['m.cppm', 'a.cpp']) fs.copyFileSync(path.join(FIXTURE, name), path.join(root, name));
  execFileSync(path.join(FIXTURE, 'make-database'), [root]);
  server = start({ marnel, args: ['serve', '--clangd', clangd], cwd: root, env: { TMPDIR: tempDir('marnel-tmp-') } });
  server.connection.onRequest(() => null);
  const { connection } = server;
  const began = Date.now();

  // As editors do: outlines with name ranges.
  const init = initializeParams(root);
  init.capabilities.textDocument.documentSymbol = { hierarchicalDocumentSymbolSupport: true };
  await connection.sendRequest('initialize', init);
  await connection.sendNotification('initialized', {});
  const uri = fileUri(path.join(root, 'a.cpp'));
  const doc = new Document(fs.readFileSync(path.join(root, 'a.cpp'), 'utf8'));
  await connection.sendNotification('textDocument/didOpen', {
    textDocument: { uri, languageId: 'cpp', version: doc.version, text: doc.text() } });

  // Versions of the editor's text, to say how many edits clangd's text lags.
  const history = new Map([[doc.version, JSON.stringify(doc.outline())]]);
  let edits = 0;
  const sendEdit = () => {
    const contentChanges = edit(doc);
    ++edits;
    ++doc.version;
    history.set(doc.version, JSON.stringify(doc.outline()));
    connection.sendNotification('textDocument/didChange', { textDocument: { uri, version: doc.version }, contentChanges });
  };

  const figures = { sent: 0, result: 0, error: 0, empty: 0, open: 0, longest: 0, longestMethod: '' };
  const errors = new Map();
  const outstanding = new Set();
  const checks = { agreed: 0, lost: 0, differed: [] };
  // Compares an outline clangd gave with the editor's text at `version`.
  const compare = (outline, version, when) => {
    const want = history.get(version);
    if (JSON.stringify(outline) === want) { ++checks.agreed; return true; }
    let held = null;
    for (const [v, text] of history) if (text === JSON.stringify(outline)) held = v;
    const lost = held === null ? version : version - held;
    checks.lost += lost;
    checks.differed.push(`${when}: clangd's text is ${held === null ? 'no version the editor had' : `version ${held}`}, ` +
      `the editor's is version ${version}`);
    return false;
  };
  const ask = (method, params) => {
    const sentAt = Date.now();
    const version = doc.version;
    const editsAt = edits;
    ++figures.sent;
    const request = connection.sendRequest(method, params).then((result) => {
      const empty = result === null || (Array.isArray(result) && result.length === 0);
      ++figures[empty ? 'empty' : 'result'];
      // No edit went out while clangd worked: its outline is of this version.
      if (method === 'textDocument/documentSymbol' && !empty && edits === editsAt)
        compare(outlineOf(result), version, `an outline at ${((Date.now() - began) / 1000).toFixed(1)} s`);
      return result;
    }, (e) => {
      ++figures.error;
      errors.set(e.message, (errors.get(e.message) ?? 0) + 1);
      return undefined;
    }).finally(() => {
      const waited = Date.now() - sentAt;
      if (waited > figures.longest) Object.assign(figures, { longest: waited, longestMethod: method });
      outstanding.delete(request);
    });
    outstanding.add(request);
    return request;
  };
  const where = () => {
    const main = doc.main;
    const f = doc.lines[main].indexOf('f()');
    return { textDocument: { uri }, position: pos(main, f) };
  };
  const REQUESTS = [
    ['textDocument/hover', () => where()],
    ['textDocument/definition', () => where()],
    ['textDocument/completion', () => where()],
    ['textDocument/signatureHelp', () => ({ ...where(), position: pos(doc.main, where().position.character + 2) })],
    ['textDocument/documentHighlight', () => where()],
    ['textDocument/references', () => ({ ...where(), context: { includeDeclaration: true } })],
    ['textDocument/documentSymbol', () => ({ textDocument: { uri } })],
    ['textDocument/documentSymbol', () => ({ textDocument: { uri } })],
    ['textDocument/foldingRange', () => ({ textDocument: { uri } })],
    ['textDocument/semanticTokens/full', () => ({ textDocument: { uri } })],
  ];
  const request = () => {
    const [method, params] = REQUESTS[pick(REQUESTS.length)];
    ask(method, params());
  };

  // The editor's traffic: an edit or a request every 40-160 ms, and now and
  // then a pause of up to 2 s while the outline is asked for.
  let traffic = true;
  const running = (async () => {
    while (traffic) {
      const d = random();
      if (d < 0.45) sendEdit();
      else if (d < 0.86) request();
      else if (d < 0.9) await Promise.race([ask('textDocument/documentSymbol', { textDocument: { uri } }), timer(2000)]);
      await sleep(40 + pick(120));
    }
  })();

  // clangd's outline of what it holds now: asked with the editor quiet,
  // again until clangd gives one.
  const quietOutline = async (ms) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      const result = await ask('textDocument/documentSymbol', { textDocument: { uri } });
      const outline = outlineOf(result);
      if (outline) return outline;
      await sleep(200);
    }
    return null;
  };

  const current = () => clangdChildren(server.child.pid)[0];
  const first = await until(current, 30000);
  if (!first) throw new Error('no clangd ran');
  console.log(`clangd runs as ${first}`);
  // Traffic until clangd has given a first outline.
  if (!await until(() => checks.agreed > 0 || checks.differed.length > 0, 120000))
    throw new Error('clangd gave no outline of a.cpp within 120 s');

  const restartsMs = [];
  let killed = 0;
  for (let k = 1; k <= kills; ++k) {
    // Traffic for a random moment, then the kill.
    await sleep(200 + pick(2800));
    const pid = current();
    if (!pid) throw new Error(`no clangd to kill at kill ${k}`);
    process.kill(pid, 'SIGKILL');
    ++killed;
    const killedAt = Date.now();
    // The restart gate and crash-loop pause allow up to 8 minutes and more.
    const next = await until(() => clangdChildren(server.child.pid).find((p) => p !== pid), 15 * 60000);
    if (!next) throw new Error(`no clangd ran within 15 minutes of kill ${k}`);
    restartsMs.push(Date.now() - killedAt);
    console.log(`kill ${k} of ${kills} at ${((killedAt - began) / 1000).toFixed(1)} s: clangd ${pid} killed, ` +
      `${next} runs ${((Date.now() - killedAt) / 1000).toFixed(1)} s later; ${figures.sent} requests, ${edits} edits so far`);
  }

  // The last clangd holds the editor's text once the editor is quiet.
  traffic = false;
  await running;
  // (Compared with the editor's text as every outline is.)
  const last = await quietOutline(120000);
  const finalAgrees = last !== null && JSON.stringify(last) === history.get(doc.version);
  // Every request gets its reply; what is still open after two minutes never will.
  await Promise.race([Promise.all([...outstanding]), timer(120000)]);
  figures.open = outstanding.size;

  const report = await connection.sendRequest('cxxModules/report', { redact: false });
  const detail = engineDetails(report, 'clangd')[0] ?? {};
  const exitCondition = detail.lastExit?.exitCondition ?? null;
  await connection.sendRequest('shutdown');
  await connection.sendNotification('exit');
  const exited = await server.stop(20000);
  const duration = (Date.now() - began) / 1000;

  const answered = figures.result + figures.error + figures.empty;
  console.log(`clangd-22 killed ${killed} times in ${duration.toFixed(0)} s (seed ${seed}): ` +
    `${figures.sent} requests sent, ${answered} answered: ${figures.result} with a result, ${figures.error} errored, ` +
    `${figures.empty} empty; ${figures.open} unanswered; ${edits} edits, ${checks.lost} lost ` +
    `(${checks.agreed} readings of clangd's text agreed); longest wait for a reply ${figures.longest} ms ` +
    `(${figures.longestMethod})`);
  console.log(`a new clangd ran ${restartsMs.map((ms) => (ms / 1000).toFixed(1)).join(', ')} s after each kill`);
  for (const [message, count] of errors) console.log(`errored: ${count} x ${message}`);
  for (const line of checks.differed) console.log(`edit lost: ${line}`);
  console.log(`lastExit.exitCondition: ${exitCondition}; marnel exited with ${exited.code}`);

  const faults = [];
  if (!finalAgrees) faults.push('the last clangd does not hold the editor\'s text');
  if (checks.lost > 0 || checks.differed.length > 0) faults.push('edits were lost');
  if (figures.open > 0) faults.push(`${figures.open} requests were never answered`);
  if (killed > 0 && exitCondition !== 'SIGKILL (signal 9)') faults.push('lastExit does not say SIGKILL (signal 9)');
  if (exited.code !== 0) faults.push(`marnel exited with ${exited.code} ${exited.signal ?? ''}`);
  if (faults.length > 0) {
    console.log(`FAILED: ${faults.join('; ')}`);
    process.exitCode = 1;
  }
}

main().catch((e) => {
  console.log(`FAILED: ${e.stack ?? e}`);
  if (server) console.log(`marnel's last words: ${server.stderr().slice(-2000)}`);
  killAll();
  process.exitCode = 1;
});
