// A copy of a folder as a Windows program under Wine sees it: Wine's drive
// Z: is the file-system root. The module fixture's database in that form is
// what a build on Windows writes: backslashes, and one entry as a command
// line in Windows syntax, whose backslashes are no escapes.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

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

// A copy of the repository's example project (root: the repository) in
// top, with the script its database is written by, and that database; the
// copy's folder.
function exampleCopy(root, top) {
  const example = path.join(top, 'examples', 'modules');
  fs.cpSync(path.join(root, 'examples', 'modules'), example, { recursive: true });
  fs.rmSync(path.join(example, 'compile_commands.json'), { force: true });
  fs.mkdirSync(path.join(top, 'scripts'));
  fs.copyFileSync(path.join(root, 'scripts', 'write-compile-commands'), path.join(top, 'scripts', 'write-compile-commands'));
  fs.chmodSync(path.join(top, 'scripts', 'write-compile-commands'), 0o755);
  execFileSync(path.join(example, 'make-compile-commands'));
  return example;
}

// The compile_commands.json of dir as a build on Windows writes it: every
// absolute path by its drive.
function driveDatabase(dir) {
  const file = path.join(dir, 'compile_commands.json');
  const spell = (a) => (a.startsWith('/') ? drivePath(a) : a);
  const entries = JSON.parse(fs.readFileSync(file, 'utf8')).map((e) => ({
    directory: spell(e.directory), file: spell(e.file), arguments: e.arguments.map(spell),
  }));
  fs.writeFileSync(file, JSON.stringify(entries, null, 2));
}

module.exports = { drivePath, driveUri, writeFixtureDatabase, exampleCopy, driveDatabase };
