// The editor's side of the framing benchmark: vscode-jsonrpc's stream reader
// splits and parses the frames of FILE, read from a file stream in 64 KiB
// pieces, until COUNT messages have arrived. Prints "MB/s peak-KiB
// parse-MB/s": the peak is the growth of the resident set while reading, the
// same measure as lsp_frame_bench's "read"; the last figure is a plain
// JSON.parse of the same bodies, taken after, so that a slow harness shows
// beside the library's own figure.
'use strict';
const fs = require('fs');
const { StreamMessageReader } = require('vscode-jsonrpc/node');

const [file, countText] = process.argv.slice(2);
const expected = Number(countText);
const size = fs.statSync(file).size;
const before = process.memoryUsage().rss;

// The bodies' bounds, found by the Content-Length headers.
function bodies(bytes) {
  const out = [];
  let at = 0;
  while (at < bytes.length) {
    const end = bytes.indexOf('\r\n\r\n', at, 'latin1');
    if (end < 0) break;
    const length = Number(/Content-Length:\s*(\d+)/i.exec(bytes.toString('latin1', at, end))[1]);
    out.push([end + 4, end + 4 + length]);
    at = end + 4 + length;
  }
  return out;
}

function plainParse() {
  const bytes = fs.readFileSync(file);
  const bounds = bodies(bytes);
  const start = process.hrtime.bigint();
  let kept = 0;
  for (const [from, to] of bounds) {
    const value = JSON.parse(bytes.toString('utf8', from, to));
    if (value !== null) kept += 1;
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (kept !== bounds.length) process.exit(1);
  return bytes.length / 1e6 / seconds;
}

const input = fs.createReadStream(file, { highWaterMark: 64 * 1024 });
const reader = new StreamMessageReader(input);
let received = 0;
reader.onError((error) => {
  console.error(`reader error: ${error.message}`);
  process.exit(1);
});
const start = process.hrtime.bigint();
reader.listen(() => {
  received += 1;
  if (received === expected) {
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    const peakKiB = process.resourceUsage().maxRSS - Math.round(before / 1024);
    input.destroy();
    console.log(`${(size / 1e6 / seconds).toFixed(1)} ${peakKiB} ${plainParse().toFixed(1)}`);
    process.exit(0);
  }
});
