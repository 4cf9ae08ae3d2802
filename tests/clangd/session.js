// A changed clangd session on a small project folder (`root`, with `tmp` and
// `home` beside it under `top`): started with modules support and its
// verbose log under a private TMPDIR and HOME, and ended orderly.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { start, initializeParams } = require('../server/lsp_client');

// What clangd is waited for fails with what clangd wrote last (a crash's
// stack, say) when clangd ends first, rather than as a promise left pending.
function ended(server, what) {
  return server.exited.then(({ code, signal }) => {
    throw new Error(`clangd ended (${signal ?? code}) before ${what}:\n${server.stderr().slice(-6000)}`);
  });
}

function ask(server, method, ...params) {
  return Promise.race([server.connection.sendRequest(method, ...params), ended(server, `it answered ${method}`)]);
}

// The first message that passes test, as the client's waitFor gives it.
function heard(server, test, ms) {
  return Promise.race([server.waitFor(test, ms), ended(server, 'the message waited for came')]);
}

async function serve(clangd, p, extra = [], env = {}) {
  const server = start({
    marnel: clangd,
    args: [`--compile-commands-dir=${p.root}`, '--experimental-modules-support', '--background-index=false',
      '--log=verbose', ...extra],
    cwd: p.root,
    env: { TMPDIR: path.join(p.top, 'tmp'), HOME: path.join(p.top, 'home'),
      XDG_CACHE_HOME: path.join(p.top, 'home', '.cache'), ...env },
  });
  await ask(server, 'initialize', initializeParams(p.root));
  await server.connection.sendNotification('initialized', {});
  return server;
}

async function end(server) {
  await ask(server, 'shutdown');
  await server.connection.sendNotification('exit');
  assert.equal((await server.stop(30000)).code, 0, server.stderr());
}

module.exports = { serve, end, heard };
