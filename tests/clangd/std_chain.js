// The project the changed clangd's module tests share: a chain
// std <- a <- b <- main.cpp built with the real clang-22 and libc++'s std
// module, its compile database in a folder beside it (the engine context,
// whose .cache/clangd/modules keeps the module files), and a clangd started
// on it under a private TMPDIR and HOME.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { start, tempDir } = require('../server/lsp_client');

const LLVM = '/usr/lib/llvm-22';
const manifest = JSON.parse(fs.readFileSync(path.join(LLVM, 'lib', 'libc++.modules.json'), 'utf8'));
const stdEntry = manifest.modules.find((m) => m['logical-name'] === 'std');
const stdSource = path.resolve(LLVM, 'lib', stdEntry['source-path']);
const stdIncludes = (stdEntry['local-arguments']?.['system-include-directories'] ?? [])
  .map((d) => path.resolve(LLVM, 'lib', d));

const SOURCES = {
  'a.cppm': 'export module a;\nimport std;\nexport int fa() { return static_cast<int>(std::string("ab").size()); }\n',
  'b.cppm': 'export module b;\nimport a;\nexport int fb() { return fa() + 1; }\n',
  'main.cpp': 'import b;\nimport std;\nint main() { std::vector<int> v{fb()}; return v[0]; }\n',
};

function project(prefix) {
  const top = tempDir(prefix);
  const root = path.join(top, 'project');
  const context = path.join(top, 'context');
  const tmp = path.join(top, 'tmp');
  for (const dir of [root, context, tmp, path.join(top, 'home')]) fs.mkdirSync(dir);
  for (const [name, text] of Object.entries(SOURCES)) fs.writeFileSync(path.join(root, name), text);
  const flags = ['-std=c++23', '-stdlib=libc++'];
  const entry = (file, extra = []) => ({
    directory: root,
    file,
    arguments: ['clang++-22', ...flags, ...extra, '-c', file, '-o', path.join(root, path.basename(file) + '.o')],
  });
  const database = [
    entry(stdSource, ['-Wno-reserved-module-identifier', ...stdIncludes.map((d) => '-isystem' + d)]),
    entry(path.join(root, 'a.cppm')),
    entry(path.join(root, 'b.cppm')),
    entry(path.join(root, 'main.cpp')),
  ];
  fs.writeFileSync(path.join(context, 'compile_commands.json'), JSON.stringify(database, null, 1));
  return { top, root, context, tmp, cache: path.join(context, '.cache', 'clangd', 'modules') };
}

function launch(clangd, p, log, extra = []) {
  return start({
    marnel: clangd,
    args: [`--compile-commands-dir=${p.context}`, '--experimental-modules-support', '--background-index=false',
      `--log=${log}`, '--pretty=false', ...extra],
    cwd: p.root,
    env: { TMPDIR: p.tmp, HOME: path.join(p.top, 'home'), XDG_CACHE_HOME: path.join(p.top, 'home', '.cache') },
  });
}

module.exports = { SOURCES, project, launch };
