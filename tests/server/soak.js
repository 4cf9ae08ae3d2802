// Feeds marnel a seeded mix of LSP traffic, hostile by default, and checks
// that every message got the replies JSON-RPC 2.0 owes it (one for each
// request, one with id null for what carries no usable id or is not JSON,
// none for notifications and responses), every malformed frame was logged
// as dropped and every invalid message as refused or ignored, and the
// process ended by its own exit with status 0.
//
//   node soak.js --marnel <program> [--messages N] [--seed S] [--mix mix.json]
//                [--root DIR] [--arg WORD]... [--quiet]
//
// A mix file replaces the built-in hostile mix: {"entries": [{"weight": w,
// "message": {...}} | {"weight": w, "raw": "bytes"}]}. In messages, the text
// "$ROOT_URI" becomes the root's file URI and "$ID" a fresh request id
// (give a request "id": "$ID"); "$FILE_URI" names a file below the root;
// a params "id" of "$LAST_ID" becomes the id of the latest request (cancels).
// Arguments after --arg go to marnel (default: --engine none).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { start, encode, tempDir, fileUri, initializeParams, seeded: random } = require('./lsp_client');

function parseArgs(argv) {
  const options = { messages: 2000, seed: 1, args: [], quiet: false };
  for (let i = 2; i < argv.length; i++) {
    const a = argv[i];
    const next = () => argv[++i];
    if (a === '--marnel') options.marnel = path.resolve(next());
    else if (a === '--messages') options.messages = Number(next());
    else if (a === '--seed') options.seed = Number(next());
    else if (a === '--mix') options.mix = next();
    else if (a === '--root') options.root = next();
    else if (a === '--arg') options.args.push(next());
    else if (a === '--quiet') options.quiet = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!options.marnel) throw new Error('--marnel is required');
  if (options.args.length === 0) options.args = ['--engine', 'none'];
  return options;
}

// What JSON-RPC 2.0 owes one message that is no batch: the ids of its
// replies (null where it carries no id a request may carry), and whether
// the server logs it as refused (no valid request) or ignored (no message
// at all). A request gets one reply, valid or not; notifications and
// responses get none, whatever they hold.
function owedOne(message) {
  if (message === null || typeof message !== 'object' || Array.isArray(message)) return { replies: [null], log: 'refused' };
  const has = (key) => Object.prototype.hasOwnProperty.call(message, key);
  if (!has('method') && (has('result') || has('error'))) return { replies: [], log: has('id') ? null : 'ignored' };
  const id = message.id;
  const idOk = (typeof id === 'number' && Number.isInteger(id)) || typeof id === 'string';
  if (has('id') && !idOk) return { replies: [null], log: 'refused' };
  if (typeof message.method !== 'string') return { replies: [has('id') ? id : null], log: 'refused' };
  if (!has('id')) return { replies: [], log: null };
  const params = message.params;
  const badParams = params !== undefined && params !== null && typeof params !== 'object';
  return { replies: [id], log: message.jsonrpc !== '2.0' || badParams ? 'refused' : null };
}

// A batch is not served: an empty one is one invalid request, and each
// member is answered alone, a valid request as unsupported.
function owed(message) {
  if (!Array.isArray(message)) return owedOne(message);
  const replies = message.length === 0 ? [null] : message.flatMap((member) => owedOne(member).replies);
  return { replies, log: replies.length > 0 ? 'refused' : 'ignored' };
}

const COMMANDS = [
  'marnel.review.run', 'marnel.review.clear', 'marnel.review.bogus', 'marnel.reloadBuildDescription',
  'marnel.applyBuildProgram', 'marnel.describeOnline', 'marnel.installKit', 'marnel.restartEngine',
  'marnel.exportBundle', 'marnel.resetCache', 'marnel.sweepCache', 'other.command',
];
const METHODS = [
  'textDocument/hover', 'textDocument/definition', 'textDocument/completion', 'textDocument/documentSymbol',
  'textDocument/semanticTokens/full', 'textDocument/references', 'workspace/symbol', 'foo/bar', '',
  'cxxModules/graph', 'cxxModules/cache', 'cxxModules/report', 'cxxModules/contexts', 'cxxModules/moduleInfo',
  'cxxModules/setContext', 'cxxModules/', 'cxxModules/bogus', 'initialize', '$/weird',
];
const NOTIFICATIONS = [
  'textDocument/didOpen', 'textDocument/didChange', 'textDocument/didClose', 'textDocument/didSave',
  'workspace/didChangeWatchedFiles', 'workspace/didChangeConfiguration', 'workspace/didChangeWorkspaceFolders',
  '$/cancelRequest', '$/setTrace', '$/progress', 'initialized', 'unknown/notification',
];

// The built-in mix: every entry makes one message (or raw bytes) from the
// generator's state.
function hostileMix(ctx) {
  const { pick, rnd, root, fileUri: file } = ctx;
  const garbage = () => pick([null, 5, -1, 'text', [], [1, 2], { a: { b: [] } }, true, 1.5, {}, { textDocument: 7 }]);
  const position = () => pick([{ line: 0, character: 0 }, { line: -1, character: 'x' }, { line: 2 ** 40 }, 'p', null]);
  const document = () => pick([{ uri: file }, { uri: 7 }, { uri: 'not a uri' }, { uri: 'file:///' }, {}, null]);
  return [
    [10, () => ({ jsonrpc: '2.0', id: ctx.id(), method: pick(METHODS),
      params: rnd() < 0.5 ? garbage() : { textDocument: document(), position: position() } })],
    [6, () => ({ jsonrpc: '2.0', id: ctx.id(), method: 'workspace/executeCommand',
      params: rnd() < 0.2 ? garbage() : { command: pick(COMMANDS), arguments: pick([undefined, [], [garbage()],
        [{ root: pick(['nowhere', ctx.rootUri, root, '', 5]) }], [{ output: path.join(ctx.scratch, `b${ctx.n}.zip`) }],
        [{ output: 'relative.zip', client: { log: pick(['log text', 5]) } }], [{ dryRun: true }]]) } })],
    [8, () => {
      const method = pick(NOTIFICATIONS);
      let params = garbage();
      if (method === 'textDocument/didOpen') params = { textDocument: { ...document(), text: 'export module m;\n', version: 1, languageId: 'cpp' } };
      if (method === 'textDocument/didChange') params = { textDocument: { ...document(), version: pick([2, 'x']) }, contentChanges: pick([[{ text: 'x' }], [{ range: { start: position(), end: position() }, text: 'y' }], 5]) };
      if (method === 'workspace/didChangeWorkspaceFolders') params = { event: pick([{ added: [{ uri: ctx.folderUri() }] }, { removed: [{ uri: ctx.folderUri() }] }, { added: 5 }, 'e']) };
      if (method === 'workspace/didChangeConfiguration') params = { settings: pick([{ marnel: { 'engine.workers': String(ctx.n) } }, { marnel: { 'answer.budget': ctx.n } }, { marnel: { untrusted: rnd() < 0.5 } }, 5, null]) };
      if (method === '$/cancelRequest') params = { id: pick([ctx.lastId(), 'nope', 1.5, null]) };
      if (method === 'workspace/didChangeWatchedFiles') params = { changes: pick([[{ uri: file, type: 2 }], [{ uri: 5 }], 'x', [null]]) };
      const message = { jsonrpc: '2.0', method };
      if (rnd() < 0.9) message.params = params;
      return message;
    }],
    // Ids no client would choose.
    [3, () => ({ jsonrpc: '2.0', id: ctx.id(pick(['huge', 'string', 'long'])), method: pick(METHODS), params: {} })],
    // Not requests at all: odd ids, responses, non-objects.
    [3, () => pick([
      { jsonrpc: '2.0', id: 1.5, method: 'textDocument/hover' },
      { jsonrpc: '2.0', id: { a: 1 }, method: 'x' },
      { jsonrpc: '2.0', id: null, method: 'x' },
      { jsonrpc: '2.0', id: ctx.n, result: null },
      { jsonrpc: '2.0', id: 'e:3:abc:6:clangd:1:5', result: { x: 1 } },
      { jsonrpc: '2.0', id: 's:1', error: { code: 1, message: 'no' } },
      { jsonrpc: '2.0', result: 1 },
      { jsonrpc: '2.0' },
      { method: 5 },
      [1, 2, 3],
      'a string',
      42,
    ])],
    // Frames the reader must drop (malformed: logged, and a header without a
    // usable length or a body that is not JSON answered with a parse error)
    // or messages it passes on that are no JSON-RPC message at all (invalid:
    // refused).
    [2, () => pick([
      { raw: 'Content-Type: x\r\n\r\n', counts: 'malformed', answered: true },
      { raw: 'Content-Length: abc\r\n\r\n', counts: 'malformed', answered: true },
      { raw: 'Content-Length: 5\r\n\r\n{"a":', counts: 'malformed', answered: true },
      { raw: 'Content-Length: 2\r\n\r\n[]', counts: 'invalid', answered: true },
      { raw: 'Content-Length: 2\r\n\r\n{}', counts: 'invalid', answered: true },
      (() => { const b = '['.repeat(5000) + ']'.repeat(5000); return { raw: `Content-Length: ${b.length}\r\n\r\n${b}`, counts: 'malformed', answered: true }; })(),
      // A string holding bytes that are no UTF-8 (sent as Latin-1 bytes).
      (() => { const b = '{"jsonrpc":"2.0","id":"u","method":"x","params":"\xff\xfe"}'; return { raw: `Content-Length: ${b.length}\r\n\r\n${b}`, counts: 'malformed', answered: true }; })(),
    ])],
  ];
}

async function main() {
  const options = parseArgs(process.argv);
  const rnd = random(options.seed);
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const root = options.root ?? tempDir('marnel-soak-root-');
  const scratch = tempDir('marnel-soak-out-');
  fs.mkdirSync(path.join(root, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(root, 'a.cppm'), 'export module a;\nexport int f();\n');

  const server = start({ marnel: options.marnel, args: options.args, cwd: root, rawOnly: true });
  const expected = new Map(); // id key -> count of replies wanted
  const want = (key) => expected.set(key, (expected.get(key) ?? 0) + 1);
  let refused = 0;
  let ignored = 0;
  let malformed = 0;
  let serial = 0;
  let last = 1;

  const ctx = {
    rnd, pick, root, scratch, n: 0,
    rootUri: fileUri(root),
    fileUri: fileUri(path.join(root, 'a.cppm')),
    lastId: () => last,
    folderUri: () => fileUri(path.join(root, pick(['sub', 'gone', 'a.cppm', '.']))),
    id(kind = 'number') {
      serial += 1;
      if (kind === 'string') return `req-${serial}`;
      if (kind === 'long') return `long-${serial}-${'x'.repeat(4096)}`;
      if (kind === 'huge') return { huge: pick(['9223372036854775807', '-9223372036854775808', '18446744073709551615']) };
      last = serial;
      return serial;
    },
  };

  // Huge ids cannot pass through a JavaScript number unchanged: the text
  // goes out as written, and the reply's id reads back as the same double.
  // Each appears at most once, so the doubles stay distinct.
  const hugeUsed = new Set();
  function send(message) {
    if (message && message.raw !== undefined) {
      if (message.counts === 'invalid') refused += 1;
      else malformed += 1;
      if (message.answered) want('null');
      return server.raw(Buffer.from(message.raw, 'latin1'));
    }
    let text;
    let idKey = null;
    if (message && typeof message === 'object' && message.id && typeof message.id === 'object' && message.id.huge) {
      const digits = message.id.huge;
      if (hugeUsed.has(digits)) {
        message.id = `dup-${serial}`;
      } else {
        hugeUsed.add(digits);
        text = JSON.stringify({ ...message, id: 0 }).replace('"id":0', `"id":${digits}`);
        idKey = String(Number(digits));
      }
    }
    if (text === undefined) text = JSON.stringify(message);
    const { replies, log } = owed(JSON.parse(text));
    for (const id of replies) want(idKey ?? JSON.stringify(id));
    if (log === 'refused') refused += 1;
    if (log === 'ignored') ignored += 1;
    return server.frame(text);
  }

  const makeFrom = (entries) => {
    const total = entries.reduce((s, [w]) => s + w, 0);
    return () => {
      let r = rnd() * total;
      for (const [w, make] of entries) {
        if ((r -= w) < 0) return make();
      }
      return entries[0][1]();
    };
  };
  let next;
  if (options.mix) {
    const mix = JSON.parse(fs.readFileSync(options.mix, 'utf8'));
    next = makeFrom(mix.entries.map((e) => [e.weight ?? 1, () => {
      if (e.raw !== undefined) return { raw: e.raw };
      const text = JSON.stringify(e.message).replaceAll('$ROOT_URI', ctx.rootUri).replaceAll('$FILE_URI', ctx.fileUri);
      const message = JSON.parse(text);
      if (message.params && message.params.id === '$LAST_ID') message.params.id = ctx.lastId();
      if (message.id === '$ID') message.id = ctx.id();
      return message;
    }]));
  } else {
    next = makeFrom(hostileMix(ctx));
  }

  // Before initialize: requests are refused one by one.
  for (let i = 0; i < 20; i++) await send({ jsonrpc: '2.0', id: ctx.id(), method: pick(METHODS.filter((m) => m !== 'initialize')) });
  await send({ jsonrpc: '2.0', method: 'initialized', params: {} });
  const initId = ctx.id();
  await send({ jsonrpc: '2.0', id: initId, method: 'initialize', params: initializeParams(root) });
  await server.waitFor((m) => m.id === initId, 30000);
  await send({ jsonrpc: '2.0', method: 'initialized', params: {} });

  const started = Date.now();
  for (let i = 0; i < options.messages; i++) {
    ctx.n = i;
    await send(next());
    // Let the server read between bursts, as an editor's typing would.
    if (i % 200 === 199) await new Promise((r) => setTimeout(r, 5));
  }
  const shutdownId = ctx.id();
  await send({ jsonrpc: '2.0', id: shutdownId, method: 'shutdown' });
  for (let i = 0; i < 10; i++) await send({ jsonrpc: '2.0', id: ctx.id(), method: pick(METHODS) });

  // Every expected reply, then exit.
  const count = () => {
    const seen = new Map();
    for (const m of server.messages) {
      if (m.method !== undefined || !('id' in m)) continue;
      const key = typeof m.id === 'number' && !Number.isSafeInteger(m.id) ? String(m.id) : JSON.stringify(m.id);
      seen.set(key, (seen.get(key) ?? 0) + 1);
    }
    return seen;
  };
  const deadline = Date.now() + 60000;
  let seen = count();
  while (Date.now() < deadline && [...expected.keys()].some((k) => !seen.has(k))) {
    await new Promise((r) => setTimeout(r, 100));
    seen = count();
  }
  // A declared body beyond the limit goes last: the reader skips that many
  // bytes as the frame's body, so nothing after it is read, and answers it
  // with id null, naming the limit. The input then ends, which after a
  // shutdown request ends the server with status 0.
  await server.raw('Content-Length: 999999999999\r\n\r\n');
  malformed += 1;
  want('null');
  await new Promise((r) => setTimeout(r, 300));
  server.close();
  const exit = await server.stop(30000);
  seen = count();

  const problems = [];
  for (const [key, want] of expected) {
    const got = seen.get(key) ?? 0;
    if (got !== want) problems.push(`id ${key.slice(0, 60)}: ${got} replies, ${want} wanted`);
  }
  for (const [key, got] of seen) {
    if (!expected.has(key)) problems.push(`id ${key.slice(0, 60)}: ${got} replies to nothing sent`);
  }
  const log = server.logs().join('');
  const logged = (pattern) => (log.match(pattern) ?? []).length;
  const lines = [
    [logged(/dropped a malformed frame from the client/g), malformed, 'malformed frames'],
    [logged(/refused an invalid request from the client/g), refused, 'refused messages'],
    [logged(/ignored an invalid message from the client/g), ignored, 'ignored messages'],
  ];
  for (const [got, sent, what] of lines) if (got !== sent) problems.push(`${got} ${what} logged, ${sent} sent`);
  if (exit.signal || exit.code !== 0) problems.push(`the server ended with ${exit.signal ?? `status ${exit.code}`}`);

  const summary = `${options.messages} messages, ${expected.size} ids answered, ${malformed} malformed frames, ` +
    `${refused} refused and ${ignored} ignored messages in ${((Date.now() - started) / 1000).toFixed(1)} s`;
  if (problems.length) {
    console.error(`FAILED (${summary}):\n  ${problems.slice(0, 30).join('\n  ')}`);
    console.error(server.stderr().split('\n').filter((l) => /error|fatal|abort/i.test(l)).slice(-20).join('\n'));
    process.exit(1);
  }
  if (!options.quiet) console.log(`ok: ${summary}`);
}

main().catch((error) => {
  console.error(error.stack ?? String(error));
  process.exit(1);
});
