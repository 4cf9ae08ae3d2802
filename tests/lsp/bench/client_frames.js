// The editor's side of the framing benchmark: vscode-jsonrpc's stream reader
// splits and parses the frames of FILE, fed in 64 KiB pieces as a pipe
// delivers them, until COUNT messages have arrived. Prints "MB/s peak-KiB",
// the peak being the growth of the resident set over the loaded input, the
// same measure as lsp_frame_bench's "read".
'use strict';
const fs = require('fs');
const { PassThrough } = require('stream');
const { StreamMessageReader } = require('vscode-jsonrpc/node');

const [file, countText] = process.argv.slice(2);
const expected = Number(countText);
const bytes = fs.readFileSync(file);
const before = process.memoryUsage().rss;

const input = new PassThrough({ highWaterMark: 64 * 1024 });
const reader = new StreamMessageReader(input);
let received = 0;
let start;
reader.onError((error) => {
  console.error(`reader error: ${error.message}`);
  process.exit(1);
});
reader.listen(() => {
  received += 1;
  if (received === expected) {
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    const peakKiB = process.resourceUsage().maxRSS - Math.round(before / 1024);
    console.log(`${(bytes.length / 1e6 / seconds).toFixed(1)} ${peakKiB}`);
    process.exit(0);
  }
});

start = process.hrtime.bigint();
const PIECE = 64 * 1024;
let at = 0;
function pump() {
  while (at < bytes.length) {
    const piece = bytes.subarray(at, at + PIECE);
    at += PIECE;
    if (!input.write(piece)) {
      input.once('drain', pump);
      return;
    }
  }
}
pump();
