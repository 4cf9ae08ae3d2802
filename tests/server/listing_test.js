// The listings of lsp_client.js while another process makes and removes a
// tree of folders beside a file that stays: every listing holds the file,
// and none fails.
// Usage: node listing_test.js
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, listTree, namesIn } = require('./lsp_client');

test('a folder listed while another process writes it loses only what went', async () => {
  const root = tempDir('marnel-listing-');
  const kept = path.join(root, 'kept', 'file');
  fs.mkdirSync(path.dirname(kept));
  fs.writeFileSync(kept, 'x');
  // The writer ends itself once told, so that nothing it started is still
  // at work when the test goes on.
  const writer = spawn('sh', ['-c', `cd '${root}' && while [ ! -e stop ]; do
      for k in 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19; do mkdir -p churn/$k/in && : > churn/$k/f; done
      rm -rf churn; done`], { stdio: 'ignore' });
  const ended = new Promise((resolve) => writer.on('exit', resolve));
  try {
    // Until the writer has been seen at work a few hundred times.
    let listed = 0;
    let churned = 0;
    for (let i = 0; i < 20000 && churned < 300; ++i) {
      const files = listTree(root, { files: true });
      listed += files.includes(kept) ? 1 : 0;
      churned += files.some((f) => f.includes(`${path.sep}churn${path.sep}`)) ? 1 : 0;
      assert.equal(listed, i + 1, files.join('\n'));
      assert.ok(listTree(root).includes(path.dirname(kept)));
    }
    assert.ok(churned > 0, 'the writer was never seen');
  } finally {
    fs.writeFileSync(path.join(root, 'stop'), '');
    assert.equal(await ended, 0);
  }
  fs.rmSync(path.join(root, 'churn'), { recursive: true, force: true });
  fs.rmSync(path.join(root, 'stop'));
  // A folder that is not there, or is a file, holds nothing.
  assert.deepEqual(listTree(path.join(root, 'absent')), []);
  assert.deepEqual(listTree(kept), []);
  assert.deepEqual(namesIn(path.join(root, 'absent')), []);
  assert.deepEqual(namesIn(root), ['kept']);
  assert.deepEqual(listTree(root), [path.dirname(kept), kept]);
});
