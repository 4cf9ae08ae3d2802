// The shipped rows of the settings registry, with their English and Chinese
// summaries.
#include "config/registry.h"

#include <utility>

namespace config::settings {

namespace {

using Values = std::vector<std::string>;

struct Spelling {
  char const* option = "";
  bool negated = false;
  bool repeatable = false;
};

constexpr Spelling NONE{};

Setting row(char const* key, Kind kind, Values values, char const* default_value, Spelling spelling, Surface surface,
            Applies applies, char const* category, char const* since, bool client_configurable, char const* summary,
            char const* summary_zh, Values aliases = {}) {
  Setting s;
  s.key = key;
  s.kind = kind;
  s.values = std::move(values);
  s.default_value = default_value;
  s.commandLine = spelling.option;
  s.commandLineNegated = spelling.negated;
  s.commandLineRepeatable = spelling.repeatable;
  s.surface = surface;
  s.applies = applies;
  s.category = category;
  s.since = since;
  s.summary = summary;
  s.summaryZh = summary_zh;
  s.aliases = std::move(aliases);
  s.clientConfigurable = client_configurable;
  return s;
}

constexpr auto SERVER = Surface::server;
constexpr auto CLIENT = Surface::client;
constexpr auto ENVIRONMENT = Surface::environment;
constexpr auto RESTART = Applies::restart;
constexpr auto RELOAD = Applies::reload;
constexpr auto IMMEDIATELY = Applies::immediately;
constexpr bool OFFERED = true;
constexpr bool HIDDEN = false;

std::vector<Setting> build_rows() {
  std::vector<Setting> rows;
  rows.reserve(49);

  // ------------------------------------------------------------------ build
  rows.push_back(row(
      "buildTool", Kind::enumeration, {"offline", "online", "off"}, "offline", {"--build-tool"}, SERVER, RELOAD,
      "build", "0.0.1", OFFERED,
      "How the project's build tool may be run. `offline`: run it without the network -- if it then cannot describe "
      "the build without downloading something, the status says what is missing and offers to run it in your terminal. "
      "`online`: let it reach the network, with ten minutes instead of one. `off`: never run it; the build system is "
      "still detected and its own generated files are still read (see `buildDiscovery.mode` for turning that off too).",
      "项目构建工具的运行方式。`offline`"
      "：不联网运行——如果构建工具因此无法在不下载东西的情况下描述构建，状态栏会说明缺什么，并提议在终端里运行它。`"
      "online`：允许联网，超时时间从一分钟延长到十分钟。`off`"
      "：从不运行构建工具；仍会探测构建系统、仍读取它已有的产物（要连探测也关掉，见 `buildDiscovery.mode`）。"));
  rows.push_back(row(
      "toolEnvironment", Kind::enumeration, {"auto", "editor"}, "auto", {"--tool-environment"}, SERVER, RESTART,
      "build", "0.0.1", OFFERED,
      "Which environment build tools are started in. `auto` reads your login shell's environment once, in the "
      "background, on POSIX -- an editor started from a desktop entry or a Dock icon carries none of your shell "
      "configuration, so without this the build tool it finds may not be the one your terminal finds. On Windows the "
      "editor's environment already matches the terminal's. `editor` always uses the editor process's environment.",
      "构建工具在哪个环境里启动。`auto`：在 POSIX 上于后台读取一次你的登录 shell 的环境——从桌面快捷方式或 Dock "
      "图标启动的编辑器不带任何 shell 配置，没有这一步，它找到的构建工具可能和终端里找到的不是同一个。Windows "
      "上编辑器的环境本就与终端一致。`editor`：始终使用编辑器进程的环境。"));
  rows.push_back(row(
      "buildProgram.apply", Kind::enumeration, {"auto", "manual"}, "auto", {"--build-program-apply"}, SERVER, RELOAD,
      "build", "0.0.13", OFFERED,
      "When a changed zuvo build program (`build.zuvo`) is applied, which runs zuvo to describe the project again "
      "(compiling and running the build program). `auto`: once it is saved and has been left alone for two seconds, "
      "and not while the editor shows errors in it. `manual`: only with the command C++ Modules: Apply build.zuvo. "
      "Either way a build program that does not compile leaves the project its last complete description.",
      "修改后的 zuvo 构建程序（`build.zuvo`）何时应用；应用时会运行 zuvo "
      "重新描述项目（编译并运行构建程序）。`auto`：保存后静置两秒即应用，但编辑器在其中显示错误时不应用。`manual`"
      "：只通过命令 C++ Modules: Apply build.zuvo "
      "应用。无论哪种方式，无法编译的构建程序都会让项目保留上一次完整的描述。"));
  rows.push_back(row(
      "producerTimeout", Kind::seconds, {}, "0", {"--producer-timeout"}, SERVER, RELOAD, "build", "0.0.1", HIDDEN,
      "How long a build tool may take to describe the project. `0`, the default, uses the design's own bound: offline, "
      "5 minutes the first time and then three times what the last run took, between 1 and 10 minutes; ten minutes "
      "once `buildTool` is `online`. Set it to watch that bound work, or to fix one for a build whose time varies.",
      "构建工具描述项目最多可以用多长时间。默认值 `0` 使用设计自带的上限：离线时首次为 5 "
      "分钟，之后为上次耗时的三倍，介于 1 到 10 分钟之间；`buildTool` 为 `online` "
      "时为十分钟。设置它可以观察这个上限如何起作用，或为耗时不稳定的构建固定一个上限。"));
  rows.push_back(row("untrusted", Kind::boolean, {}, "false", {"--untrusted"}, SERVER, RESTART, "build", "0.0.1",
                     HIDDEN,
                     "Run no build tool and no compiler; an untrusted workspace is also read as though "
                     "`buildDiscovery.mode` were `off`.",
                     "不运行任何构建工具和编译器；不受信任的工作区还会按 `buildDiscovery.mode` 为 `off` 的方式读取。"));
  rows.push_back(row("discoverCompilers", Kind::boolean, {}, "true", {"--no-discover", true}, SERVER, RELOAD, "build",
                     "0.0.1", HIDDEN,
                     "Look for a compiler on the machine for a source the build description does not cover. Off: such "
                     "a source uses the semantic kit instead.",
                     "为构建描述未覆盖的源文件在本机上查找编译器。关闭时：这样的源文件改用语义套件。"));
  rows.push_back(
      row("buildDiscovery.mode", Kind::enumeration, {"auto", "off"}, "auto", {"--build-discovery"}, SERVER, RELOAD,
          "build", "0.0.6", OFFERED,
          "Whether the project's build system is detected at all. `off`: nothing is read or run implicitly -- only an "
          "explicitly configured `database`, else sources are scanned. `buildTool` still governs whether a detected "
          "build tool may be *run*; this governs whether it is looked for in the first place.",
          "是否探测项目的构建系统。`off`：不隐式读取或执行任何东西——只用明确配置的 "
          "`database`，否则扫描源码。`buildTool` 管的是探测到的构建工具能不能*执行*；这个开关管的是要不要去探测它。",
          {"buildDiscovery"}));
  rows.push_back(
      row("buildDiscovery.providers", Kind::list, {"zuvo", "cmake", "xmake", "meson", "compile-commands"},
          "zuvo,cmake,xmake,meson,compile-commands", {"--build-discovery-providers"}, SERVER, RELOAD, "build", "0.0.6",
          OFFERED,
          "Which build system providers `buildDiscovery.mode` may use; leave one out to stop marnel from detecting it "
          "(for example, to use only a CMake build directory that already exists and never let xmake run).",
          "`buildDiscovery.mode` 可以使用哪些构建系统提供者；去掉其中一个，marnel 就不再探测它（例如只使用已经存在的 "
          "CMake 构建目录，而绝不让 xmake 运行）。"));
  rows.push_back(row("buildDiscovery.zuvoTarget", Kind::string, {}, "auto", {"--zuvo-target"}, SERVER, RELOAD, "build",
                     "0.0.17", OFFERED,
                     "The platform zuvo describes: auto follows the explicit, unique target of project sources in the "
                     "root compile_commands.json; project uses zuvo's own defaults; a target triple fixes the analysis "
                     "platform. This selects the target only, not the CDB's other flags.",
                     "zuvo 描述的平台：auto 跟随根目录 compile_commands.json 中项目源文件明确且唯一的目标；project "
                     "使用 zuvo 自己的默认值；目标三元组则固定分析平台。这只选择目标，不涉及 CDB 的其他参数。"));
  rows.push_back(
      row("buildDiscovery.askBeforeDownload", Kind::boolean, {}, "true", NONE, SERVER, IMMEDIATELY, "build", "0.0.6",
          OFFERED,
          "When the build tool needs a download to finish describing the project, a client may offer to fetch it. Off: "
          "the status says a download is needed, and nothing asks.",
          "当构建工具需要下载才能完成项目描述时，客户端可以提议去获取。关闭时：状态只说明需要下载，不会询问。"));

  // ---------------------------------------------------------------- engines
  rows.push_back(row("engine.name", Kind::enumeration, {"clangd", "none"}, "clangd", {"--engine"}, SERVER, RESTART,
                     "engines", "0.0.1", OFFERED,
                     "The core semantic engine. marnel's own module engine always runs beside it; `none` means "
                     "module-level features only.",
                     "核心语义引擎。marnel 自己的模块引擎总在它旁边运行；`none` 表示只提供模块级功能。", {"engine"}));
  rows.push_back(row(
      "engine.workers", Kind::string, {}, "auto", {"--engine-workers"}, SERVER, RESTART, "engines", "0.0.7", OFFERED,
      "How many files clangd builds at once (its `-j`), shared by module preparation, indexing and the files you edit; "
      "one is always kept for what you are waiting on. `auto`: one fewer than the hardware threads, between two and "
      "eight, and no more than half the memory in gigabytes. A number sets it.",
      "clangd 同时构建多少个文件（即它的 "
      "`-j`），由模块准备、索引和你正在编辑的文件共用；总会留一个给你正在等待的工作。`auto`"
      "：比硬件线程数少一，介于二到八之间，且不超过以 GB 计的内存的一半。填数字则直接指定。"));
  rows.push_back(row(
      "engine.preambleStorage", Kind::enumeration, {"auto", "disk", "memory"}, "auto", {"--engine-preamble-storage"},
      SERVER, RESTART, "engines", "0.0.14", OFFERED,
      "Where clangd keeps the preambles of the files you edit (its `--pch-storage`). `auto`: in memory on Windows with "
      "16 GiB or more, where a preamble written to the temporary directory is scanned when written and when read; on "
      "disk elsewhere. `memory` costs about one preamble per open file (tens of MB with `<windows.h>`).",
      "clangd 把你编辑的文件的 preamble 存放在哪里（即它的 `--pch-storage`）。`auto`：在内存不少于 16 GiB 的 Windows "
      "上放在内存中，因为在那里写入临时目录的 preamble 在写入和读取时都会被扫描；其他情况放在磁盘上。`memory` "
      "大约为每个打开的文件占用一个 preamble（带 `<windows.h>` 时达数十 MB）。"));
  rows.push_back(
      row("engine.diagnosticsWhileTyping", Kind::enumeration, {"auto", "always"}, "auto",
          {"--engine-diagnostics-while-typing"}, SERVER, RESTART, "engines", "0.0.16", OFFERED,
          "When clangd checks a file you are typing in. `auto`: once you pause (a little longer than the file takes to "
          "build, between 0.3 and 1 s), with the semantic colours, highlights and hints that need the same build; "
          "completion and signature help are not held. `always`: at every key, as clangd does by itself -- a core busy "
          "while you type in a file with heavy headers or imports.",
          "clangd 何时检查你正在输入的文件。`auto`：在你停顿时（比该文件的构建时间稍长，介于 0.3 到 1 "
          "秒之间），连同需要同一次构建的语义着色、高亮和提示一起；补全和签名帮助不会被推迟。`always`"
          "：每次按键都检查，和 clangd 自身的做法一样——在头文件或导入很重的文件中输入时，核心引擎会一直忙碌。"));
  rows.push_back(row(
      "resources", Kind::enumeration, {"balanced", "performance", "economy"}, "balanced", {"--resources"}, SERVER,
      RESTART, "engines", "0.0.20", OFFERED,
      "What the engine spends the machine for. `balanced`: as before, and economy where memory or the cache's disk "
      "runs short. `performance` spends memory and disk for time: a worker per hardware thread, an 8G cache budget, an "
      "qv-image engine's start read ahead and its initialisers kept. `economy` spends time for them: two workers, a 1G "
      "budget, nothing kept that can be computed again. An engine and the workers it starts read it (quarvel 0.23).",
      "引擎为了什么而消耗机器资源。`balanced`：与以往相同，在内存或缓存所在磁盘紧张时转为 economy。`performance` "
      "用内存和磁盘换时间：每个硬件线程一个 worker、8G 缓存预算、预读 qv "
      "镜像引擎的启动内容并保留其初始化结果。`economy` 用时间换内存和磁盘：两个 worker、1G "
      "预算、不保留任何可以重新计算的东西。引擎及其启动的 worker 都会读取它（quarvel 0.23）。"));
  rows.push_back(row(
      "grants", Kind::list, {}, "", {"--grant", false, true}, SERVER, RESTART, "engines", "0.0.20", OFFERED,
      "Directories clangd is given besides those marnel gives it (the project, its own folders in the "
      "workspace's cache, its files, the package stores and caches, the system's folders and what the compile "
      "commands name inside those) wherever it is held to its grants: an qv-image engine (clangd.qvk) under its "
      "runner, or a native clangd the system holds (`engine.confine`). A folder outside those that the commands "
      "need (an SDK, a compiler's headers outside the probed trees) is opened only here, or by answering the "
      "editor's question for the workspace. A path is read-only, `rw:<path>` writable; `all` gives the engine the "
      "whole file system, as its runner does by itself.",
      "除 marnel 给出的目录外，再交给 clangd 的目录（marnel 给出的有：项目、它在工作区缓存中的自有目录、"
      "它自身的文件、包存储和包缓存、系统目录，以及编译命令在这些目录内提到的位置），只要 clangd 受其授权限制："
      "运行器下的 qv 镜像引擎（clangd.qvk），或受操作系统限制的原生 clangd（`engine.confine`）。编译命令需要的、"
      "位于这些目录之外的文件夹（SDK、探测到的目录树之外的编译器头文件）只能在这里打开，或在编辑器为该工作区"
      "提出的询问中同意。路径为只读，`rw:<path>` 为可写；`all` 把整个文件系统交给引擎，与其运行器默认的做法相同。"));
  rows.push_back(
      row("engine.confine", Kind::enumeration, {"auto", "on", "off"}, "auto", {"--engine-confine"}, SERVER, RESTART,
          "engines", "0.0.20", OFFERED,
          "Whether the system holds clangd to its directories (Landlock on Linux; quarvel 0.23 `QRV_SPAWN_CONFINE`), "
          "so that a project's commands cannot make it read a file outside them (an `#include` or `#embed` of a key). "
          "`auto`: a native clangd is held wherever the system can; where it cannot (a Linux without Landlock, "
          "Windows), it runs free and the status says so, and an qv-image engine is held by its runner alone. `on`: "
          "every engine is held by the system as well, or not started. `off`: a native clangd reads whatever the "
          "project's commands name.",
          "是否由操作系统把 clangd 限制在它的目录内（Linux 上用 Landlock；quarvel 0.23 "
          "`QRV_SPAWN_CONFINE`），使项目的编译命令无法让它读取这些目录之外的文件（例如 `#include` 或 `#embed` "
          "一个密钥）。`auto`：只要系统能做到，就限制原生 clangd；做不到时（没有 Landlock 的 Linux、Windows）"
          "它不受限制地运行，状态会说明这一点，而 qv 镜像引擎只受其运行器的限制。`on`：每个引擎都同时受操作系统限制，"
          "否则不启动。`off`：原生 clangd 会读取项目编译命令提到的任何文件。"));
  rows.push_back(row("compiler", Kind::string, {}, "", {"--compiler"}, SERVER, RELOAD, "engines", "0.0.1", OFFERED,
                     "Use this compiler for module semantics instead of what was detected: an absolute path, a name on "
                     "`PATH`, or `kit` to force the bundled semantic kit. Empty means discovered automatically.",
                     "用这个编译器提供模块语义，而不用探测到的编译器：一个绝对路径、`PATH` 上的名字，或用 `kit` "
                     "强制使用自带的语义套件。留空表示自动发现。"));
  rows.push_back(row(
      "semanticKit", Kind::enumeration, {"auto", "off"}, "auto", {"--semantic-kit"}, SERVER, RELOAD, "engines", "0.0.1",
      OFFERED,
      "Whether the bundled standard library kit may be used at all: `auto`, when no compiler is found; `off`, never "
      "(without a compiler, only module-level features remain).",
      "是否允许使用自带的标准库套件：`auto`，在找不到编译器时使用；`off`，从不使用（没有编译器时只剩模块级功能）。"));
  rows.push_back(row("requestTimeout", Kind::seconds, {}, "60", {"--request-timeout"}, SERVER, RESTART, "engines",
                     "0.0.1", HIDDEN,
                     "How long an engine request may take before it is answered without the engine. A request a person "
                     "waits for (hover, definition, completion and the like) waits at most 30s in all, including while "
                     "clangd starts or prepares its modules, and is then answered by marnel's own engine.",
                     "引擎请求最多可以用多长时间，超时后不经引擎作答。有人在等待的请求（悬停、定义、补全等）总共最多等"
                     "待 30 秒，包括 clangd 启动或准备模块的时间，之后由 marnel 自己的引擎作答。"));
  rows.push_back(row("MARNEL_ENGINE_ARGUMENTS", Kind::string, {}, "", NONE, ENVIRONMENT, RESTART, "engines", "0.0.1",
                     HIDDEN,
                     "Extra arguments appended to clangd's own command line, for troubleshooting (e.g. `-j=8 "
                     "--background-index-priority=normal`). An explicit background-index priority overrides marnel's "
                     "default `background` on macOS.",
                     "追加到 clangd 自身命令行后的额外参数，用于排查问题（例如 `-j=8 "
                     "--background-index-priority=normal`）。明确指定的后台索引优先级会覆盖 marnel 在 macOS 上的默认值 "
                     "`background`。"));

  // ----------------------------------------------------------------- editor
  rows.push_back(row("semanticTokens.modules", Kind::boolean, {}, "true", NONE, SERVER, RESTART, "editor", "0.0.4",
                     OFFERED,
                     "Color `import`, `module`, `export` and module names from the server's semantic tokens. Off: only "
                     "the grammar's colors.",
                     "根据服务端的语义标记为 `import`、`module`、`export` 和模块名着色。关闭时：只使用语法的颜色。"));
  rows.push_back(row("semanticTokens.moduleType", Kind::boolean, {}, "false", NONE, SERVER, RESTART, "editor", "0.0.4",
                     HIDDEN,
                     "A client declares it knows the custom `module` semantic token type and the `partition` modifier; "
                     "off for every client but this one, since none else advertises it. Not a package.json setting: VS "
                     "Code's own extension always declares it, fixed, because it contributes that token type itself.",
                     "客户端声明它认识自定义的 `module` 语义标记类型和 `partition` "
                     "修饰符；除这个客户端外对所有客户端关闭，因为别的客户端都不声明它。这不是 package.json 设置：VS "
                     "Code 自己的扩展总是固定地声明它，因为该标记类型正是它自己提供的。"));
  rows.push_back(
      row("completion.triggerOnSpace", Kind::boolean, {}, "true", NONE, SERVER, RESTART, "editor", "0.0.5", OFFERED,
          "Show the module list as soon as a space is typed after `import` or `export import`. A space anywhere else "
          "never reaches the server. A client that says nothing gets this only when it identifies itself as VS Code or "
          "a fork of it; every other client opts in with `initializationOptions.completion.triggerOnSpace: true`.",
          "在 `import` 或 `export import` "
          "之后一输入空格就显示模块列表。其他位置的空格永远不会到达服务端。未作说明的客户端只有在自称 VS Code "
          "或其分支时才会得到这项功能；其他客户端需通过 `initializationOptions.completion.triggerOnSpace: true` "
          "主动开启。"));
  rows.push_back(
      row("answer.cache", Kind::enumeration, {"on", "memory", "off"}, "on", {"--answer-cache"}, SERVER, RESTART,
          "editor", "0.0.15", OFFERED,
          "Keep the engine's answers to completion, signature help, hover and the jumps, and give a kept one at once "
          "when the engine is slower than `answer.budget`; the engine's own answer replaces it when it comes. `on` "
          "also keeps them between sessions, `memory` only while marnel runs, `off` answers as 0.0.14 did.",
          "保留引擎对补全、签名帮助、悬停和各种跳转的答复，当引擎比 `answer.budget` "
          "慢时立即给出保留的答复；引擎自己的答复到达后会替换它。`on` 还会在会话之间保留，`memory` 只在 marnel "
          "运行期间保留，`off` 的作答方式与 0.0.14 相同。"));
  rows.push_back(row(
      "answer.budget", Kind::count, {}, "450", {"--answer-budget"}, SERVER, RESTART, "editor", "0.0.15", OFFERED,
      "Milliseconds (100-2000) a completion, signature help or hover waits for the engine before a kept answer is "
      "given instead. Only where one is kept; otherwise the request waits as before.",
      "补全、签名帮助或悬停等待引擎多少毫秒（100-2000），之后改给保留的答复。只在有保留答复时生效，否则照旧等待。"));
  rows.push_back(
      row("answer.prefetch", Kind::boolean, {}, "true", NONE, SERVER, RESTART, "editor", "0.0.15", OFFERED,
          "While the engine is idle, ask it for the completions after the `.`, `->` and `::` the open file already "
          "has, so the next one is kept before it is typed. One at a time, and never while a person types.",
          "引擎空闲时，向它请求打开的文件中已有的 `.`、`->` 和 `::` "
          "之后的补全，这样下一次补全在输入之前就已保留。每次只请求一个，有人输入时从不请求。"));
  rows.push_back(row("answer.agent", Kind::enumeration, {"cached", "authoritative"}, "cached", NONE, SERVER, RESTART,
                     "ai", "0.0.15", OFFERED,
                     "What the MCP tools may answer with: `cached` lets a kept answer stand in when the engine is "
                     "slower, and says so in the result's `provenance` (`authoritative: false`); `authoritative` waits "
                     "for the engine. A tool call's own `fresh: true` waits either way.",
                     "MCP 工具可以用什么作答：`cached` 允许在引擎较慢时用保留的答复代替，并在结果的 `provenance` "
                     "中说明（`authoritative: false`）；`authoritative` 等待引擎。工具调用自己的 `fresh: true` "
                     "在两种情况下都会等待。"));
  rows.push_back(
      row("completion.provenance", Kind::enumeration, {"subtle", "off", "verbose"}, "subtle", NONE, SERVER, RESTART,
          "editor", "0.0.15", OFFERED,
          "How an answer given from what was kept shows it: `subtle` puts a faint `·` after the items that are in "
          "doubt (a member added or removed since) and nothing else; `off` shows nothing; `verbose` says where every "
          "item and hover came from, for a report.",
          "用保留内容给出的答复如何标示这一点：`subtle` 在有疑问的条目（此后新增或删除的成员）后加一个淡淡的 "
          "`·`，别的什么都不加；`off` 什么都不显示；`verbose` 说明每个条目和悬停的来源，用于报告。"));
  rows.push_back(
      row("format.fallbackStyle", Kind::string, {}, "auto", {"--format-fallback-style"}, SERVER, RESTART, "editor",
          "0.0.12", OFFERED,
          "Formatting fallback when no project .clang-format exists. auto selects the pinned zuvo style for an zuvo "
          "project when the bundled engine supports it; otherwise clangd's default. A named style overrides auto; zuvo "
          "opts other projects in and requires engine support. Project .clang-format always wins.",
          "项目没有 .clang-format 时的格式化回退样式。auto 在自带引擎支持时为 zuvo 项目选择固定的 zuvo 样式，否则使用 "
          "clangd 的默认样式。指定的样式会覆盖 auto；zuvo 可让其他项目也采用它，但需要引擎支持。项目的 .clang-format "
          "总是优先。"));
  rows.push_back(
      row("index.primeImplementationUnits", Kind::enumeration, {"auto", "off"}, "auto",
          {"--prime-implementation-units"}, SERVER, RESTART, "editor", "0.0.6", OFFERED,
          "Build a module's implementation units in clangd in the background, a few at a time, so go-to-definition "
          "reaches a definition that only an implementation unit has, before that file was ever opened. clangd's own "
          "background index cannot see a module unit's imports (WA-CLANGD-008). `off`: only the units a definition "
          "request searches, and the files you open, are indexed for this.",
          "在后台让 clangd "
          "一次几个地构建模块的实现单元，使跳转到定义在文件从未打开之前就能到达只有实现单元才有的定义。clangd "
          "自己的后台索引看不到模块单元的导入（WA-CLANGD-008）。`off`"
          "：只为定义请求所搜索的单元和你打开的文件建立这种索引。"));
  rows.push_back(row(
      "enable", Kind::boolean, {}, "true", NONE, CLIENT, IMMEDIATELY, "editor", "0.0.7", OFFERED,
      "Start marnel for this workspace. `false` in a workspace's settings keeps the extension installed but inactive "
      "there -- for a project it cannot serve yet -- without uninstalling it; the status bar item turns it back on.",
      "为这个工作区启动 marnel。在工作区设置中设为 "
      "`false`，扩展保持安装但在那里不活动——适用于它暂时还无法服务的项目——而无需卸载；状态栏项可以重新打开它。"));
  rows.push_back(
      row("detectConflicts", Kind::boolean, {}, "true", NONE, CLIENT, IMMEDIATELY, "editor", "0.0.1", OFFERED,
          "Offer once to turn off another C++ extension's language features in this workspace, and say so when one "
          "becomes active later. VS Code only: no other client arbitrates between language servers.",
          "提议一次在这个工作区中关闭另一个 C++ 扩展的语言功能，并在之后有这样的扩展变为活动时提示。仅限 VS "
          "Code：其他客户端不会在多个语言服务器之间进行仲裁。"));

  // ------------------------------------------------------------ diagnostics
  rows.push_back(row("logLevel", Kind::enumeration, {"debug", "info", "warning", "error"}, "info", {"--log-level"},
                     SERVER, RESTART, "diagnostics", "0.0.1", HIDDEN, "The server's own log level.",
                     "服务端自身的日志级别。"));
  rows.push_back(row("disableWorkaround", Kind::list, {}, "", {"--disable-workaround", false, true}, SERVER, RESTART,
                     "diagnostics", "0.0.4", HIDDEN,
                     "Turn off a registered clangd workaround (`WA-CLANGD-<n>`; the register of upstream defects is "
                     "issue #24), to see whether it is still needed; repeatable. `marnel report` lists every "
                     "registered workaround under `engines[].details.workarounds`.",
                     "关闭一个已登记的 clangd 变通措施（`WA-CLANGD-<n>`；上游缺陷的登记册是 issue "
                     "#24），以查看它是否仍然需要；可重复。`marnel report` 在 `engines[].details.workarounds` "
                     "下列出每个已登记的变通措施。"));
  rows.push_back(
      row("trace.server", Kind::enumeration, {"off", "messages", "verbose"}, "off", NONE, CLIENT, IMMEDIATELY,
          "diagnostics", "0.0.1", OFFERED,
          "Log the LSP traffic to the C++ Modules output channel (at Trace level); `verbose` adds the server's debug "
          "log (at Debug level, by also passing `--log-level debug`). Set the channel's own log level to see them.",
          "把 LSP 通信记录到 C++ Modules 输出通道（Trace 级别）；`verbose` 还会加上服务端的调试日志（Debug "
          "级别，同时传入 `--log-level debug`）。要看到它们，请设置该通道自身的日志级别。"));
  rows.push_back(row("MARNEL_LOG_LEVEL", Kind::enumeration, {"debug", "info", "warning", "error"}, "", NONE,
                     ENVIRONMENT, RESTART, "diagnostics", "0.0.1", HIDDEN,
                     "Overrides the log level the VS Code extension starts the server with, ahead of `trace.server`.",
                     "覆盖 VS Code 扩展启动服务端时使用的日志级别，优先于 `trace.server`。"));

  // --------------------------------------------------------------------- ai
  rows.push_back(row("ai.enabled", Kind::boolean, {}, "false", NONE, CLIENT, IMMEDIATELY, "ai", "0.0.1", OFFERED,
                     "Show the AI-era features: Review Changes reviews the workspace's changes against `HEAD` with "
                     "marnel's rules and shows the findings, with their evidence, as problems. Nothing is sent to a "
                     "model unless this is on and a model source is separately configured.",
                     "显示 AI 时代的功能：Review Changes 用 marnel 的规则对照 `HEAD` "
                     "评审工作区的改动，并把发现连同其证据显示为问题。除非打开此项并另行配置了模型来源，否则不会向模型"
                     "发送任何内容。"));

  // ------------------------------------------------------------------ paths
  rows.push_back(row("database", Kind::path, {}, "", {"--database"}, SERVER, RELOAD, "paths", "0.0.1", HIDDEN,
                     "A workspace's own S1 build database, relative to its root, used instead of detecting one.",
                     "工作区自己的 S1 构建数据库，相对于工作区根目录，用来代替探测到的构建数据库。"));
  rows.push_back(row("zuvo", Kind::path, {}, "", {"--zuvo"}, SERVER, RELOAD, "paths", "0.0.1", HIDDEN,
                     "The `zuvo` executable for zuvo projects; empty means found on `PATH`.",
                     "用于 zuvo 项目的 `zuvo` 可执行文件；留空表示在 `PATH` 上查找。"));
  rows.push_back(
      row("payload", Kind::path, {}, "", {"--payload"}, SERVER, RESTART, "paths", "0.0.1", HIDDEN,
          "Payload directory with clangd and the semantic kit; overridden per-file by `clangd` and `kit` below.",
          "包含 clangd 和语义套件的载荷目录；可分别被下面的 `clangd` 和 `kit` 按文件覆盖。"));
  rows.push_back(row("clangd", Kind::path, {}, "", {"--clangd"}, SERVER, RESTART, "paths", "0.0.1", HIDDEN,
                     "clangd executable, overriding the one the payload carries.",
                     "clangd 可执行文件，覆盖载荷自带的那个。"));
  rows.push_back(row("cache.maxBytes", Kind::bytes, {}, "4G", {"--cache-max-bytes"}, SERVER, RESTART, "paths", "0.0.10",
                     HIDDEN,
                     "How large one workspace's module cache may get. Reaching it is reported -- the status bar and "
                     "the cache menu say near or over; keeping under it is the sweeps' own work (copies and dead "
                     "instance directories go, published BMIs never), and all workspaces together answer to "
                     "cache.totalBytes. A cache that cannot get under the limit without a published BMI is only "
                     "reported. `unlimited` turns the budget off, `0` keeps none of what a sweep may remove.",
                     "一个工作区的模块缓存最多可以多大。达到上限时会报告——状态栏和缓存菜单会显示接近或超出；保持在上限"
                     "以下是清理自己的工作（副本和失效的实例目录会被删除，已发布的 BMI 从不删除），所有工作区合起来受 "
                     "cache.totalBytes 约束。不删除已发布的 BMI 就无法降到上限以下的缓存只会被报告。`unlimited` "
                     "关闭预算，`0` 不保留任何清理可以删除的东西。"));
  rows.push_back(row("cache.totalBytes", Kind::bytes, {}, "16G", {"--cache-total-bytes"}, SERVER, RESTART, "paths",
                     "0.0.10", HIDDEN,
                     "How large all workspaces' module caches may get together. Only workspaces no instance has open "
                     "give anything up, oldest-used first; published BMIs are never removed.",
                     "所有工作区的模块缓存合起来最多可以多大。只有没有实例打开的工作区才会让出空间，最久未用的先让；已"
                     "发布的 BMI 从不删除。"));
  rows.push_back(row("cache.toolchainBytes", Kind::bytes, {}, "2G", {"--cache-toolchain-bytes"}, SERVER, RESTART,
                     "paths", "0.0.20", HIDDEN,
                     "How large the store of the toolchain's modules may get (the standard library's `std` of each "
                     "compiler and flags, built once for every workspace): the module files it admits. `unlimited` "
                     "turns the budget off.",
                     "工具链模块存储最多可以多大（每个编译器和标志的标准库 `std`，为所有工作区只构建一次）：它接纳的"
                     "模块文件。`unlimited` 关闭预算。"));
  rows.push_back(row("cache.instanceGrace", Kind::seconds, {}, "86400", {"--cache-instance-grace"}, SERVER, RESTART,
                     "paths", "0.0.10", HIDDEN,
                     "How long an instance directory that says nothing about itself (a leftover of marnel 0.0.9 or "
                     "older) is kept before it is removed: 86400, the default, is 24 hours. Directories that do "
                     "describe themselves are judged by their own heartbeat instead.",
                     "不描述自身的实例目录（marnel 0.0.9 或更早版本的遗留）在删除前保留多久：默认值 86400 即 24 "
                     "小时。能描述自身的目录则按它们自己的心跳来判断。"));
  rows.push_back(
      row("cache.showInStatusBar", Kind::enumeration, {"auto", "always", "never"}, "auto", NONE, CLIENT, IMMEDIATELY,
          "paths", "0.0.10", OFFERED,
          "Whether the status bar shows the cache size. `auto` shows it only when the cache is near or over its "
          "budget; `always` and `never` do what they say. The hover card and the menu answer for the rest either way.",
          "状态栏是否显示缓存大小。`auto` 只在缓存接近或超出预算时显示；`always` 和 `never` "
          "名副其实。其余情况无论如何都由悬停卡片和菜单说明。"));
  rows.push_back(
      row("statusBar.maxLength", Kind::count, {}, "36", NONE, CLIENT, IMMEDIATELY, "paths", "0.0.10", OFFERED,
          "How many characters the status bar item may take (24-60; an `$(icon)` counts as 2): what does not fit goes "
          "to the hover card, and the module state is never dropped for the cache's sake.",
          "状态栏项最多占多少字符（24-60；`$(图标)` 记 2）：装不下的进悬停卡片；模块状态永远优先于缓存显示。"));
  rows.push_back(row("kit", Kind::path, {}, "", {"--kit"}, SERVER, RESTART, "paths", "0.0.1", HIDDEN,
                     "Semantic kit directory, overriding the one the payload carries.",
                     "语义套件目录，覆盖载荷自带的那个。"));
  rows.push_back(
      row("MARNEL_CACHE_DIR", Kind::path, {}, "", NONE, ENVIRONMENT, RESTART, "paths", "0.0.1", HIDDEN,
          "Overrides the whole cache directory marnel otherwise picks under the user's cache home (workspace models, "
          "toolchain probes, logs, diagnostic bundles).",
          "覆盖 marnel 原本在用户缓存目录下选择的整个缓存目录（工作区模型、工具链探测结果、日志、诊断包）。"));
  return rows;
}

// Built on first use under the thread-safe initialisation of a local static.
std::vector<Setting> const& shipped_registry() {
  static std::vector<Setting> const rows = build_rows();
  return rows;
}

}  // namespace

std::span<Setting const> registry() { return shipped_registry(); }

}  // namespace config::settings
