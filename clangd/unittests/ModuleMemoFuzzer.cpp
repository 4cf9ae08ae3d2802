//===--- ModuleMemoFuzzer.cpp - The memo reader on any input --------------===//
//
// A memo file is read at every start, whatever another process or a full
// disk left in it: no input may crash the reader or the adoption of its
// records into the caches.
//
//===----------------------------------------------------------------------===//

#include "ModuleMemoStore.h"
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  llvm::StringRef Text(reinterpret_cast<const char *>(Data), Size);
  auto Document = clang::clangd::readModuleMemoDocument(Text);
  if (!Document)
    return 0;
  (void)clang::clangd::acceptedModuleMemos(*Document);
  // Adopted whether or not this build wrote it, so that the records' readers
  // see every shape.
  if (const llvm::json::Object *Top = Document->getAsObject())
    (void)clang::clangd::adoptModuleMemos(*Top);
  return 0;
}
