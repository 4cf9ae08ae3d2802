// `marnel mcp` driven byte by byte over its standard streams, for what no
// well-behaved SDK client sends: lines split across writes, CRLF, blank and
// null lines, lines that are not JSON or too long, a last line without a
// line feed, the input closed in the middle of a call, a cancelled call, and
// requests answered while a call waits.
// A scriptable stand-in clangd holds the one request a slow call waits on.
// Usage: node mcp_stdio_client_test.js <marnel> <fake_clangd.js>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const [marnel, fakeClangd] = process.argv.slice(2).map((p) => p && path.resolve(p));
if (!fakeClangd) throw new Error('usage: node mcp_stdio_client_test.js <marnel> <fake_clangd.js>');

const made = [];
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  made.push(dir);
  return dir;
}

function project() {
  const root = tempDir('marnel-mcp-root-');
  fs.writeFileSync(path.join(root, 'a.cppm'), 'export module a;\nexport int f();\n');
  fs.writeFileSync(path.join(root, 'compile_commands.json'), JSON.stringify([{
    directory: root, file: 'a.cppm', arguments: ['clang++-22', '-std=c++23', '-c', 'a.cppm'],
  }]));
  return root;
}

// The stand-in clangd records what it reads beside itself, where a clangd
// held to its grants may not write: it runs unconfined.
const UNCONFINED = ['--engine-confine', 'off'];

// A stand-in clangd that never answers the outline request; returns the
// program and the file where it records what it received.
function withholdingClangd() {
  const dir = tempDir('marnel-fake-clangd-');
  const program = path.join(dir, 'clangd');
  fs.copyFileSync(fakeClangd, program);
  fs.chmodSync(program, 0o755);
  fs.writeFileSync(path.join(dir, 'fake-clangd.json'), JSON.stringify({
    version: 'clangd version 22.1.8\n', withhold: ['textDocument/documentSymbol'],
  }));
  return { program, received: path.join(dir, 'received.jsonl') };
}

// Starts marnel mcp; `lines` collects every line it writes, `next()` waits
// for the next one, `exit` resolves with the exit code.
function start(args) {
  const root = project();
  const child = spawn(marnel, ['mcp', '--root', root, ...args], {
    env: { ...process.env, MARNEL_CACHE_DIR: tempDir('marnel-mcp-cache-') },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  running.add(child);
  const lines = [];
  let waiters = [];
  let buffered = '';
  let stderr = '';
  let exited = false;
  // Resolves every waiter whose line has come, or all of them once the
  // server has gone (with null where no line came).
  const wake = () => {
    waiters = waiters.filter((w) => {
      if (w.index >= lines.length && !exited) return true;
      w.resolve(lines[w.index] ?? null);
      return false;
    });
  };
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    for (let end; (end = buffered.indexOf('\n')) >= 0;) {
      lines.push(buffered.slice(0, end));
      buffered = buffered.slice(end + 1);
    }
    wake();
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdin.on('error', () => {});
  const exit = new Promise((resolve) => child.on('close', (code) => {
    running.delete(child);
    exited = true;
    wake();
    resolve(code);
  }));
  let read = 0;
  // The next line the server writes (null once it has gone without one).
  const next = () => new Promise((resolve) => {
    waiters.push({ index: read++, resolve });
    wake();
  });
  return { child, lines, next, exit, write: (text) => child.stdin.write(text), stderr: () => stderr, root };
}

const ping = (id) => JSON.stringify({ jsonrpc: '2.0', id, method: 'ping' });
const pong = (id) => JSON.stringify({ id, jsonrpc: '2.0', result: {} });
const NOT_JSON = '{"error":{"code":-32700,"message":"a line is not JSON"},"id":null,"jsonrpc":"2.0"}';
const call = (id, name, args) => JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } });
const initialize = (id) => JSON.stringify({ jsonrpc: '2.0', id, method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'marnel-tests', version: '1' } } });

async function until(predicate, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (predicate()) return true;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return predicate();
}

test('lines: split, CRLF, blank, null, not JSON, too long, and a last line without a line feed', { timeout: 120000 },
  async () => {
    const server = start(['--engine', 'none']);
    // Two requests in one write, answered in order.
    server.write(`${ping(1)}\n${ping(2)}\n`);
    assert.equal(await server.next(), pong(1));
    assert.equal(await server.next(), pong(2));
    // A request split across writes is answered once its line feed comes.
    const split = ping('split');
    server.write(split.slice(0, 10));
    server.write(`${split.slice(10)}\n`);
    assert.equal(await server.next(), pong('split'));
    // CRLF; blank lines, spaces and null get no answer.
    server.write(`${ping(3)}\r\n\n   \n\t\r\nnull\n${ping(4)}\n`);
    assert.equal(await server.next(), pong(3));
    assert.equal(await server.next(), pong(4));
    // Not JSON, and an object that looks like the reader's own marker.
    server.write('{"jsonrpc":"2.0","id":5,"method":"ping"\n{"marnel-parse-error":"x","jsonrpc":"2.0","id":6}\n');
    assert.equal(await server.next(), NOT_JSON);
    assert.equal(await server.next(), NOT_JSON);
    // 3.0 is a number with a fraction, not an integer.
    server.write(`${initialize('init')}\n`);
    assert.equal(JSON.parse(await server.next()).id, 'init');
    server.write('{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"cxx_symbol","arguments":{"name":"f","line":3.0}}}\n');
    const wrong = JSON.parse(await server.next());
    assert.equal(wrong.id, 7);
    assert.deepEqual(JSON.parse(wrong.result.content[0].text).error,
      { code: 'invalid-arguments', message: 'argument line has the wrong type' });
    // A line of 64 MiB is still read; one byte more is refused as soon as it
    // passes the cap, and the rest of it is dropped.
    const most = 64 * 1024 * 1024;
    const padded = (id) => {
      const head = `{"jsonrpc":"2.0","id":${id},"method":"ping","params":{"pad":"`;
      return head + 'x'.repeat(most - head.length - 3) + '"}}';
    };
    const exact = padded(8);
    assert.equal(Buffer.byteLength(exact), most);
    server.write(`${exact}\n`);
    assert.equal(await server.next(), pong(8));
    server.write(`${padded(9)} `);
    assert.equal(await server.next(),
      `{"error":{"code":-32600,"message":"the line is longer than the limit of ${most} bytes"},"id":null,"jsonrpc":"2.0"}`);
    server.write('still the same line\n');
    server.write(`${ping(10)}\n`);
    assert.equal(await server.next(), pong(10));
    // The last request has no line feed: the input ends and it is dropped.
    server.write(ping(11));
    server.child.stdin.end();
    assert.equal(await server.exit, 0);
    assert.equal(server.lines.length, 12, server.lines.map((l) => l.slice(0, 100)).join('\n'));
  });

test('closing the input in the middle of a call still delivers its answer, then exits 0', { timeout: 120000 },
  async () => {
    const clangd = withholdingClangd();
    const server = start([...UNCONFINED, '--clangd', clangd.program, '--tool-timeout', '3']);
    server.write(`${initialize('init')}\n`);
    assert.equal(JSON.parse(await server.next()).id, 'init');
    server.write(`${call(1, 'cxx_outline', { file: 'a.cppm' })}\n`);
    // The call is running once the engine has been asked for the outline.
    const asked = () => fs.existsSync(clangd.received) &&
      fs.readFileSync(clangd.received, 'utf8').includes('"textDocument/documentSymbol"');
    assert.ok(await until(asked, 60000), server.stderr().slice(-3000));
    server.child.stdin.end();
    const answer = JSON.parse(await server.next());
    assert.equal(answer.id, 1);
    assert.equal(answer.result.isError, true);
    assert.equal(await server.exit, 0);
  });

test('a cancelled call ends its waits and gets no answer', { timeout: 120000 }, async () => {
  const clangd = withholdingClangd();
  // Far beyond this test's own time limit: only the cancellation can end the call.
  const server = start([...UNCONFINED, '--clangd', clangd.program, '--tool-timeout', '3600']);
  server.write(`${initialize('init')}\n`);
  assert.equal(JSON.parse(await server.next()).id, 'init');
  server.write(`${call('slow', 'cxx_outline', { file: 'a.cppm' })}\n`);
  const asked = () => fs.existsSync(clangd.received) &&
    fs.readFileSync(clangd.received, 'utf8').includes('"textDocument/documentSymbol"');
  assert.ok(await until(asked, 60000), server.stderr().slice(-3000));
  server.write(`${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 'slow' } })}\n`);
  server.write(`${ping(2)}\n`);
  assert.equal(await server.next(), pong(2));
  server.child.stdin.end();
  assert.equal(await server.exit, 0);
  assert.deepEqual(server.lines.slice(1), [pong(2)]);
});

test('requests written faster than a call answers are held back, none lost, all in order', { timeout: 120000 },
  async () => {
    const clangd = withholdingClangd();
    const server = start([...UNCONFINED, '--clangd', clangd.program, '--tool-timeout', '2']);
    server.write(`${initialize('init')}\n`);
    assert.equal(JSON.parse(await server.next()).id, 'init');
    server.write(`${call(0, 'cxx_outline', { file: 'a.cppm' })}\n`);
    // More lines than the server queues while the call runs. The pings are
    // answered while it waits, the call's answer comes among them.
    const count = 1000;
    let flood = '';
    for (let id = 1; id <= count; ++id) flood += `${ping(id)}\n`;
    server.write(flood);
    const answered = [];
    for (let i = 0; i <= count; ++i) answered.push(await server.next());
    const pongs = answered.filter((line) => JSON.parse(line).id !== 0);
    assert.deepEqual(pongs, Array.from({ length: count }, (_, i) => pong(i + 1)));
    assert.equal(answered.length - pongs.length, 1);
    server.child.stdin.end();
    assert.equal(await server.exit, 0);
  });

test('a ping and a tools/list are answered while a slow call waits', { timeout: 120000 }, async () => {
  const clangd = withholdingClangd();
  // Far beyond this test's own time limit: the slow call ends only when cancelled.
  const server = start([...UNCONFINED, '--clangd', clangd.program, '--tool-timeout', '3600']);
  server.write(`${initialize('init')}\n`);
  assert.equal(JSON.parse(await server.next()).id, 'init');
  server.write(`${call('slow', 'cxx_outline', { file: 'a.cppm' })}\n`);
  const asked = () => fs.existsSync(clangd.received) &&
    fs.readFileSync(clangd.received, 'utf8').includes('"textDocument/documentSymbol"');
  assert.ok(await until(asked, 60000), server.stderr().slice(-3000));
  server.write(`${ping(2)}\n`);
  assert.equal(await server.next(), pong(2));
  server.write(`${JSON.stringify({ jsonrpc: '2.0', id: 'list', method: 'tools/list' })}\n`);
  const listed = JSON.parse(await server.next());
  assert.equal(listed.id, 'list');
  assert.ok(Array.isArray(listed.result.tools));
  server.write(`${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 'slow' } })}\n`);
  server.child.stdin.end();
  assert.equal(await server.exit, 0);
  assert.equal(server.lines.length, 3);
});

// What JSON-RPC 2.0 and MCP owe the requests no client should send: an id
// that is no integer or string (MCP: never null) is refused with id null,
// a line that is not JSON with a parse error; none ends the session.
test('ids a request may not carry, truncated and invalid UTF-8 lines', { timeout: 120000 }, async () => {
  const server = start(['--engine', 'none']);
  server.write(`${initialize('init')}\n`);
  assert.equal(JSON.parse(await server.next()).id, 'init');
  const refused = (code, message) => JSON.stringify({ error: { code, message }, id: null, jsonrpc: '2.0' });
  const badId = refused(-32600, 'a request id must be an integer or a string');
  const cases = [
    ['{"jsonrpc":"2.0","id":{"n":1},"method":"ping"}', badId],
    ['{"jsonrpc":"2.0","id":[1],"method":"tools/list"}', badId],
    ['{"jsonrpc":"2.0","id":null,"method":"ping"}', badId],
    ['{"jsonrpc":"2.0","id":1.5,"method":"ping"}', badId],
    ['{"jsonrpc":"2.0","id":true,"method":"ping"}', badId],
    ['{"jsonrpc":"2.0","id":"cut","method":"ping"', NOT_JSON],
    [Buffer.concat([Buffer.from('{"jsonrpc":"2.0","id":"utf8","method":"ping","params":{"x":"'),
      Buffer.from([0xc3, 0x28, 0xff]), Buffer.from('"}}')]), NOT_JSON],
  ];
  for (const [line, owed] of cases) {
    server.write(Buffer.concat([Buffer.from(line), Buffer.from(`\n${ping('after')}\n`)]));
    assert.equal(await server.next(), owed, String(line));
    assert.equal(await server.next(), pong('after'));
  }
  server.child.stdin.end();
  assert.equal(await server.exit, 0);
});

// Through the SDK's own transport, which checks every message it reads
// against the protocol's schema: a call before initialize is refused with
// its id, ping is served, and after initialize the call is answered.
test('the SDK transport: a call before initialize is refused, then served', { timeout: 120000 }, async () => {
  const root = project();
  const transport = new StdioClientTransport({
    command: marnel,
    args: ['mcp', '--root', root, '--engine', 'none'],
    env: { ...process.env, MARNEL_CACHE_DIR: tempDir('marnel-mcp-cache-') },
    stderr: 'pipe',
  });
  const got = [];
  const errors = [];
  transport.onmessage = (message) => got.push(message);
  transport.onerror = (error) => errors.push(error);
  await transport.start();
  const answerTo = async (message) => {
    await transport.send(message);
    assert.ok(await until(() => got.some((m) => m.id === message.id), 60000), `no answer to ${message.id}`);
    return got.find((m) => m.id === message.id);
  };
  const outline = { name: 'cxx_outline', arguments: { file: 'a.cppm' } };
  for (const method of ['tools/call', 'tools/list']) {
    const early = await answerTo({ jsonrpc: '2.0', id: `early ${method}`, method, params: method === 'tools/call' ? outline : {} });
    assert.deepEqual(early.error, { code: -32600, message: 'the server is not initialized' });
  }
  assert.deepEqual((await answerTo({ jsonrpc: '2.0', id: 'ping', method: 'ping' })).result, {});
  const init = await answerTo(JSON.parse(initialize('init')));
  assert.equal(init.result.protocolVersion, '2025-06-18');
  await transport.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
  const called = await answerTo({ jsonrpc: '2.0', id: 'call', method: 'tools/call', params: outline });
  assert.equal(typeof called.result.isError, 'boolean');
  assert.ok(Array.isArray((await answerTo({ jsonrpc: '2.0', id: 'list', method: 'tools/list' })).result.tools));
  await transport.close();
  assert.deepEqual(errors, []);
});
