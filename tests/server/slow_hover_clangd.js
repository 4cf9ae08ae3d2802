#!/usr/bin/env node
// A real clangd whose hover answers come late, as on a loaded machine: it
// runs the clangd named in slow-hover-clangd.json beside itself with the
// same arguments, passes every message both ways as it is, and holds each
// answer to a hover back for "delayMs" before passing it on.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const config = JSON.parse(fs.readFileSync(path.join(__dirname, 'slow-hover-clangd.json'), 'utf8'));
const args = process.argv.slice(2);
const child = spawn(config.clangd, args, { stdio: [args.includes('--version') ? 'inherit' : 'pipe', 'pipe', 'inherit'] });
child.on('exit', (code, signal) => (signal ? process.kill(process.pid, signal) : process.exit(code ?? 1)));
process.on('SIGTERM', () => child.kill('SIGTERM'));

// Calls each(header, body) for every whole frame of the stream.
function frames(stream, each) {
  let buffer = Buffer.alloc(0);
  stream.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (;;) {
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const header = buffer.subarray(0, end + 4);
      const length = Number(/Content-Length: *(\d+)/i.exec(header.toString('ascii'))?.[1]);
      if (!(length >= 0) || buffer.length < end + 4 + length) return;
      const body = buffer.subarray(end + 4, end + 4 + length);
      buffer = buffer.subarray(end + 4 + length);
      each(header, body);
    }
  });
}

if (args.includes('--version')) {
  child.stdout.pipe(process.stdout);
} else {
  const hovers = new Set();
  process.stdin.on('data', (chunk) => child.stdin.write(chunk));
  process.stdin.on('end', () => child.stdin.end());
  child.stdin.on('error', () => {});
  frames(process.stdin, (header, body) => {
    const message = JSON.parse(body.toString('utf8'));
    if (message.method === 'textDocument/hover') hovers.add(JSON.stringify(message.id));
  });
  frames(child.stdout, (header, body) => {
    const frame = Buffer.concat([header, body]);
    const message = JSON.parse(body.toString('utf8'));
    const id = JSON.stringify(message.id);
    if (message.method === undefined && hovers.delete(id)) {
      setTimeout(() => process.stdout.write(frame), config.delayMs);
    } else {
      process.stdout.write(frame);
    }
  });
}
