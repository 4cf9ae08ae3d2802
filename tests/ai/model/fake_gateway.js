#!/usr/bin/env node
// A stand-in model gateway for the tests: speaks the gateway's line
// protocol on its standard streams and records every line it receives
// (and its own starts) in the journal file named by --journal, or by
// MARNEL_TEST_JOURNAL when it has no such argument.
// Behaviour by the prompt's first user message:
//   "silent"      no answer (the client times out and cancels)
//   "exit"        exits without answering
//   "busy"        error {code: 429, message: "rate limited"}
//   "fenced"      a result with usage and a model name
//   a review prompt (it starts "## Semantic diff") a finding of severity
//                 error citing E1 at E1's place
//   anything else an empty result
// --init-error TEXT answers initialize with an error; --init-error-bare
// with an error object that has no message.
'use strict';

const fs = require('node:fs');
const readline = require('node:readline');

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const journal = option('--journal') || process.env.MARNEL_TEST_JOURNAL;
const record = (entry) => { if (journal) fs.appendFileSync(journal, JSON.stringify(entry) + '\n'); };
record({ started: process.pid, args });

const send = (message) => process.stdout.write(JSON.stringify(message) + '\n');

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  record({ line });
  let message;
  try { message = JSON.parse(line); } catch { return; }
  if (message.method === 'initialize') {
    if (args.includes('--init-error-bare')) return send({ id: message.id, error: {} });
    const text = option('--init-error');
    if (text) return send({ id: message.id, error: { message: text } });
    return send({ id: message.id, result: {} });
  }
  if (message.method !== 'complete') return;
  const user = (message.params.messages || []).find((m) => m.role === 'user');
  const prompt = user ? user.content : '';
  if (prompt === 'silent') return;
  if (prompt === 'exit') process.exit(0);
  if (prompt === 'busy') return send({ id: message.id, error: { code: 429, message: 'rate limited' } });
  if (prompt === 'wrong ids') {
    send({ id: message.id + 0.5, result: {} });
    send([message.id]);
    return send({ id: String(message.id), result: {} });
  }
  if (prompt === 'fenced') {
    return send({ id: message.id, result: { model: 'stand-in-1', json: { findings: [] },
      usage: { inputTokens: 7, outputTokens: 2 } } });
  }
  if (prompt.startsWith('## Semantic diff')) {
    const place = /^### E1 \([^)]*\) (.*):(\d+)$/m.exec(prompt);
    const finding = {
      rule: 'model/stand-in', severity: 'error', message: 'the stand-in gateway objects',
      location: { file: place ? place[1] : 'x', line: place ? Number(place[2]) : 1, column: 1 },
      evidence: ['E1'], confidence: 0.9,
    };
    return send({ id: message.id, result: { model: message.params.model || 'stand-in-default', json: { findings: [finding] },
      usage: { inputTokens: 100, outputTokens: 20 } } });
  }
  return send({ id: message.id, result: {} });
});
