// A copy of a folder as a Windows program under Wine sees it: Wine's drive
// Z: is the file-system root. The module fixture's database in that form is
// what a build on Windows writes: backslashes, and one entry as a command
// line in Windows syntax, whose backslashes are no escapes.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const drivePath = (p) => 'Z:' + p.replaceAll('/', '\\');
const driveUri = (p) => 'file:///Z:' + p.split('/').map(encodeURIComponent).join('/');

// compile_commands.json for m.cppm and a.cpp in root, in Windows form when
// windows is set.
function writeFixtureDatabase(root, windows) {
  const spell = windows ? drivePath : (p) => p;
  const at = (name) => spell(path.join(root, name));
  const flags = ['-std=c++23', '-c'];
  const database = [
    { directory: spell(root), file: at('m.cppm'), arguments: ['clang++-22', ...flags, at('m.cppm'), '-o', at('m.o')] },
    { directory: spell(root), file: at('a.cpp'), command: ['clang++-22', ...flags, at('a.cpp'), '-o', at('a.o')].join(' ') },
  ];
  fs.writeFileSync(path.join(root, 'compile_commands.json'), JSON.stringify(database, null, 2));
}

module.exports = { drivePath, driveUri, writeFixtureDatabase };
