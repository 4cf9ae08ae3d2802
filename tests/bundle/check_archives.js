// Inflates every deflated member of the generated archives with Node's zlib
// and compares it with what was written.
'use strict';
const fs = require('node:fs');
const zlib = require('node:zlib');
const crypto = require('node:crypto');

const [dir, count] = [process.argv[2], Number(process.argv[3])];
for (let n = 0; n < count; n++) {
  const archive = fs.readFileSync(`${dir}/archive.${n}.zip`);
  const expected = JSON.parse(fs.readFileSync(`${dir}/archive.${n}.json`, 'utf8'));
  const end = archive.length - 22;
  if (archive.readUInt32LE(end) !== 0x06054b50) throw new Error(`archive.${n}: no end record`);
  const members = archive.readUInt16LE(end + 10);
  if (members !== expected.length) throw new Error(`archive.${n}: ${members} members`);
  let at = archive.readUInt32LE(end + 16);
  for (const want of expected) {
    const method = archive.readUInt16LE(at + 10);
    const packed = archive.readUInt32LE(at + 20);
    const nameLength = archive.readUInt16LE(at + 28);
    const local = archive.readUInt32LE(at + 42);
    const name = archive.subarray(at + 46, at + 46 + nameLength).toString('utf8');
    if (name !== want.name) throw new Error(`archive.${n}: member ${name}, wanted ${want.name}`);
    const start = local + 30 + archive.readUInt16LE(local + 26) + archive.readUInt16LE(local + 28);
    const bytes = archive.subarray(start, start + packed);
    const data = method === 8 ? zlib.inflateRawSync(bytes) : bytes;
    const sha = crypto.createHash('sha256').update(data).digest('hex');
    if (data.length !== want.size || sha !== want.sha256) throw new Error(`archive.${n}: ${name} differs`);
    at += 46 + nameLength;
  }
}
console.log(`zlib: ${count} archives inflated`);
