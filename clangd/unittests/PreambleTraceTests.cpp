//===--- PreambleTraceTests.cpp - What a preamble build writes in a trace -===//

#include "Compiler.h"
#include "Preamble.h"
#include "TestFiles.h"
#include "support/Context.h"
#include "support/ThreadsafeFS.h"
#include "support/Trace.h"
#include "llvm/Support/JSON.h"
#include "llvm/Support/raw_ostream.h"
#include "gtest/gtest.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace clang {
namespace clangd {
namespace {

// A span is written when the last context that holds it ends: a task the
// preamble callback starts under the build's context (the preamble's
// indexing does) can end after the caller's file name is gone, and the span
// must still name the file it was given.
TEST(PreambleTrace, TheBuildSpanNamesItsFileAfterTheCallersNameIsGone) {
  std::string Dir = freshDir("preamble-trace");
  std::string Path = Dir + "/a-main-file-with-a-name-of-some-length.cpp";
  const char *Text = "#include \"h.h\"\nint main() { return h(); }\n";
  write(Dir + "/h.h", "inline int h() { return 1; }\n");
  write(Path, Text);
  RealThreadsafeFS FS;
  ParseInputs Inputs;
  Inputs.TFS = &FS;
  Inputs.Contents = Text;
  Inputs.CompileCommand.Directory = Dir;
  Inputs.CompileCommand.Filename = Path;
  Inputs.CompileCommand.CommandLine = {"clang++-22", "-std=c++20", "-c", Path};
  IgnoreDiagnostics Ignore;
  auto CI = buildCompilerInvocation(Inputs, Ignore);
  ASSERT_TRUE(CI);

  std::string Trace;
  {
    llvm::raw_string_ostream OS(Trace);
    auto Tracer = trace::createJSONTracer(OS, /*Pretty=*/false);
    trace::Session Session(*Tracer);
    std::optional<Context> Task;
    auto Name = std::make_unique<std::string>(Path);
    auto Preamble = buildPreamble(
        *Name, *CI, Inputs, /*StoreInMemory=*/true,
        [&](CapturedASTCtx,
            std::shared_ptr<const include_cleaner::PragmaIncludes>) {
          Task.emplace(Context::current().clone());
        });
    ASSERT_TRUE(Preamble);
    ASSERT_TRUE(Task);
    // The caller's name goes and its memory is taken again; then the task
    // ends, and the span is written.
    Name.reset();
    std::vector<std::string> Reused(8, std::string(Path.size(), 'x'));
    Task.reset();
  }

  auto Parsed = llvm::json::parse(Trace);
  ASSERT_TRUE(bool(Parsed)) << llvm::toString(Parsed.takeError());
  const llvm::json::Array *Events =
      Parsed->getAsObject()->getArray("traceEvents");
  ASSERT_TRUE(Events);
  std::vector<std::string> Files;
  for (const llvm::json::Value &E : *Events) {
    const llvm::json::Object *O = E.getAsObject();
    if (O && O->getString("name") == "BuildPreamble")
      if (const llvm::json::Object *Args = O->getObject("args"))
        Files.push_back(Args->getString("File").value_or("").str());
  }
  EXPECT_EQ(Files, std::vector<std::string>{Path});
}

} // namespace
} // namespace clangd
} // namespace clang
