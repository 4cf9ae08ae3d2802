// Model access through real clients: ajv agrees with the answer validator
// on its whole table; cxx_review's judgement through the MCP SDK client
// answering sampling/createMessage (and the cache hit that follows); the
// tool's model rules and formats; and marnel review --model gateway with the
// stand-in gateway program.
// Usage: node model_client_test.js <marnel> <fixtures> <fake_gateway.js>
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const Ajv = require('ajv');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { CreateMessageRequestSchema } = require('@modelcontextprotocol/sdk/types.js');

const [marnel, fixtures, gateway] = process.argv.slice(2).map((p) => p && path.resolve(p));
if (!gateway) throw new Error('usage: node model_client_test.js <marnel> <fixtures> <fake_gateway.js>');

const made = [];
process.on('exit', () => { for (const dir of made) fs.rmSync(dir, { recursive: true, force: true }); });
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  made.push(dir);
  return dir;
}

function git(root, ...args) {
  return execFileSync('git', ['-C', root, '-c', 'user.name=t', '-c', 'user.email=t@t', '-c', 'commit.gpgsign=false', ...args],
    { encoding: 'utf8' });
}

// The review fixture committed, then g removed from m's interface while
// user.cpp still calls it.
function repository() {
  const root = tempDir('marnel-model-');
  for (const name of ['m.cppm', 'user.cpp']) fs.copyFileSync(path.join(fixtures, 'review', name), path.join(root, name));
  git(root, 'init', '-q');
  git(root, 'add', '.');
  git(root, 'commit', '-qm', 'base');
  fs.writeFileSync(path.join(root, 'm.cppm'), 'export module m;\nexport int f();\n');
  return root;
}

test('ajv agrees with the validator on every case of its table', () => {
  const schema = JSON.parse(fs.readFileSync(path.join(fixtures, 'model', 'output-schema.json'), 'utf8'));
  const cases = JSON.parse(fs.readFileSync(path.join(fixtures, 'model', 'schema-cases.json'), 'utf8'));
  const validate = new Ajv({ allErrors: true, strict: true }).compile(schema);
  for (const c of cases) {
    const valid = validate(c.value);
    assert.equal(valid, c.errors.length === 0, c.name);
    // The same places: ajv names a missing or extra member at its object.
    const places = new Set((validate.errors || []).map((e) => e.instancePath
      + (e.keyword === 'required' ? '/' + e.params.missingProperty : '')
      + (e.keyword === 'additionalProperties' ? '/' + e.params.additionalProperty.replaceAll('~', '~0').replaceAll('/', '~1') : '')));
    assert.deepEqual(places, new Set(c.errors.map(([at]) => at)), c.name);
  }
});

async function connect(root, args, capabilities, cache) {
  const transport = new StdioClientTransport({
    command: marnel,
    args: ['mcp', '--root', root, '--engine', 'none', '--tool-timeout', '60', ...args],
    env: { ...process.env, MARNEL_CACHE_DIR: cache || tempDir('marnel-model-cache-') },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'marnel-tests', version: '1.0.0' }, { capabilities });
  await client.connect(transport);
  return client;
}

const body = (result) => JSON.parse(result.content[0].text);
const REQUEST = { timeout: 120000 };
const review = (client, args) => client.callTool({ name: 'cxx_review', arguments: args }, undefined, REQUEST).then(body);

test('cxx_review asks the agent\'s own model through sampling, then answers from the cache', { timeout: 150000 }, async () => {
  const root = repository();
  const cache = tempDir('marnel-model-cache-');
  const client = await connect(root, ['--model-source', 'mcp-sampling', '--model-name', 'agent-model'], { sampling: {} }, cache);
  const asked = [];
  client.setRequestHandler(CreateMessageRequestSchema, (request) => {
    asked.push(request);
    const finding = { rule: 'model/sampled', severity: 'warning', message: 'g is still called', evidence: ['E1'],
      location: { file: 'm.cppm', line: 3, column: 1 }, confidence: 0.8 };
    // Prose and a fence around the object: the object is taken out.
    return { role: 'assistant', model: 'client-model',
      content: { type: 'text', text: 'Here:\n```json\n' + JSON.stringify({ findings: [finding] }) + '\n```\n' } };
  });
  try {
    const first = await review(client, { model: 'mcp-sampling' });
    assert.equal(asked.length, 1);
    const params = asked[0].params;
    assert.equal(params.maxTokens, 2048);
    assert.equal(params.includeContext, 'none');
    assert.equal(params.temperature, 0);
    assert.ok(params.systemPrompt.endsWith('- Prompt template: review-1.\n\n'));
    assert.deepEqual(params.messages.map((m) => m.role), ['user']);
    assert.ok(params.messages[0].content.text.startsWith('## Semantic diff\n'));

    assert.equal(first.model.source, 'mcp-sampling');
    assert.equal(first.model.cacheHit, false);
    assert.equal(first.model.model, 'client-model');
    const rules = first.findings.filter((f) => f.origin === 'rule').length;
    const last = first.findings[first.findings.length - 1];
    assert.equal(last.origin, 'model');
    assert.equal(last.id, `F${rules + 1}`);
    assert.equal(last.rule, 'model/sampled');
    assert.equal(first.counts.warning, first.findings.filter((f) => f.severity === 'warning').length);

    const again = await review(client, { model: 'mcp-sampling' });
    assert.equal(asked.length, 1, 'the second review is answered from the cache');
    assert.equal(again.model.cacheHit, true);
    assert.deepEqual(again.findings, first.findings);

    // Explaining sends nothing.
    const explained = await review(client, { model: 'mcp-sampling', explainContext: true });
    assert.equal(asked.length, 1);
    assert.ok(explained.model.explanation.files.some((f) => f.file === 'm.cppm'));
  } finally {
    await client.close();
  }
});

test('a refused sampling request is the judgement\'s error, not the tool\'s', { timeout: 150000 }, async () => {
  const client = await connect(repository(), ['--model-source', 'mcp-sampling'], { sampling: {} });
  client.setRequestHandler(CreateMessageRequestSchema, () => { throw new Error('the user declined'); });
  try {
    const result = await review(client, { model: 'mcp-sampling' });
    assert.match(result.model.error, /the user declined/);
    assert.ok(result.findings.every((f) => f.origin === 'rule'));
  } finally {
    await client.close();
  }
});

test('cxx_review: model sources a tool call may choose, and its formats', { timeout: 150000 }, async () => {
  const client = await connect(repository(), [], {});
  try {
    const refused = await client.callTool({ name: 'cxx_review', arguments: { model: 'gateway' } }, undefined, REQUEST);
    assert.equal(refused.isError, true);
    assert.deepEqual(body(refused).error, { code: 'unavailable',
      message: 'the gateway model source is enabled only by whoever starts the server (marnel mcp --model-source gateway), not by a tool call' });
    const unknown = body(await client.callTool({ name: 'cxx_review', arguments: { model: 'oracle' } }, undefined, REQUEST));
    assert.equal(unknown.error.message, 'model is none, agent, gateway or mcp-sampling');

    const plain = await review(client, {});
    assert.equal(plain.model, undefined);
    const agent = await review(client, { model: 'agent' });
    assert.equal(agent.model.agentContext.template, 'review-1');
    assert.deepEqual(agent.model.agentContext.messages.map((m) => m.role), ['system', 'user']);
    assert.deepEqual(agent.findings, plain.findings);

    const markdown = await review(client, { format: 'markdown' });
    assert.deepEqual(Object.keys(markdown), ['markdown']);
    const sarif = await review(client, { format: 'sarif' });
    assert.equal(sarif.version, '2.1.0');

    const impact = body(await client.callTool({ name: 'cxx_impact', arguments: { base: '', budget: 0 } }, undefined, REQUEST));
    assert.equal(impact.base, 'HEAD');
    assert.ok(impact.diffs.some((d) => d.file === 'm.cppm' && d.interfaceChanged), JSON.stringify(impact.diffs));
  } finally {
    await client.close();
  }
});

test('marnel review --model gateway with the stand-in gateway', () => {
  const root = repository();
  const journal = path.join(tempDir('marnel-gateway-'), 'journal');
  const cache = tempDir('marnel-model-cache-');
  const run = (...args) => spawnSync(marnel, ['review', '--root', root, '--engine', 'none', '--timeout', '120',
    '--model', 'gateway', '--model-gateway', gateway, ...args],
  { cwd: root, encoding: 'utf8', env: { ...process.env, MARNEL_CACHE_DIR: cache }, timeout: 150000 });
  const entries = () => (fs.existsSync(journal) ? fs.readFileSync(journal, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : []);

  // The journal's path reaches the stand-in through its own argument list,
  // so it is given the way a user gives the gateway's arguments: not at
  // all. Here it goes by the environment the gateway inherits.
  process.env.MARNEL_TEST_JOURNAL = journal;
  const explained = run('--explain-context', '--model-exclude', 'user.cpp');
  assert.equal(explained.status, 1, explained.stderr);
  const doc = JSON.parse(explained.stdout);
  assert.deepEqual(doc.model.explanation.excludedFiles, ['user.cpp']);
  assert.equal(entries().length, 0, 'explaining starts no gateway');

  const judged = run('--model-name', 'm1');
  assert.equal(judged.status, 1, judged.stderr);
  const document = JSON.parse(judged.stdout);
  assert.equal(document.model.model, 'm1');
  const model = document.findings.filter((f) => f.origin === 'model');
  assert.deepEqual(model.map((f) => [f.rule, f.severity]), [['model/stand-in', 'error']]);
  assert.equal(document.counts.error, document.findings.filter((f) => f.severity === 'error').length);
  assert.deepEqual(entries()[0].args, ['--model', 'm1']);

  const sarif = run('--model-name', 'm1', '--format', 'sarif');
  assert.equal(sarif.status, 1);
  const results = JSON.parse(sarif.stdout).runs[0].results;
  assert.equal(results[results.length - 1].ruleId, 'model/stand-in');

  const refused = spawnSync(marnel, ['review', '--root', root, '--model', 'mcp-sampling'], { encoding: 'utf8' });
  assert.equal(refused.status, 2);
  assert.equal(refused.stderr, 'review: --model is none, agent or gateway\n');
});
