#pragma once
// Patching this test program's import table: the call log records the Windows calls that the platform makes
// through it, and the made-up answers (MadeUp*) stand in for what Wine cannot make, one function at a time.

#include <windows.h>

#include <optional>
#include <vector>

#include "platform/win32/SystemFunction.h"
#include "tests/win32/WindowsCallLog.h"

namespace quiven::win32test {

// One entry of the import address table: the address of the function that the loader filled in.
using ImportEntry = decltype(IMAGE_THUNK_DATA{}.u1.Function);
static_assert(sizeof(ImportEntry) == sizeof(&FlushFileBuffers), "an import entry holds one function's address");

// Every entry of this program's import table that the loader filled for the function `name`, from whichever
// DLL it came.
std::vector<ImportEntry*> ImportEntriesOf(const char* name);

// Writes `value` into an import entry, whatever protection the loader left on its page.
void Overwrite(ImportEntry* entry, ImportEntry value);

// What a patch puts in the import table: the call log's recorder, which passes every call on to what was there, or
// a made-up answer, which answers in its place. Recorders and made-up answers stack; two made-up answers for one
// function cannot stand together (the one patched last would answer for both), and the second is refused.
enum class PatchKind { Recorder, MadeUpAnswer };

// Notes that a made-up answer for `name` now stands; throws where one stands already.
void ClaimMadeUpAnswer(const char* name);
// Notes that the made-up answer for `name` is gone.
void ReleaseMadeUpAnswer(const char* name);

// Puts `replacement` into every import entry of the function `name` while it lives. `Function` is the type of the
// real function (decltype(::FlushFileBuffers)): a replacement of another prototype or calling convention does not
// compile, and the 32-bit entries (__stdcall) get a __stdcall replacement.
template <typename Function>
class ImportPatch {
 public:
  ImportPatch(const char* name, Function* replacement, Function*& real, PatchKind kind = PatchKind::MadeUpAnswer)
      : name_(name), kind_(kind) {
    if (kind_ == PatchKind::MadeUpAnswer) ClaimMadeUpAnswer(name_);
    entries_ = ImportEntriesOf(name);
    for (ImportEntry* entry : entries_) {
      real = reinterpret_cast<Function*>(*entry);
      original_ = *entry;
      Overwrite(entry, reinterpret_cast<ImportEntry>(replacement));
    }
  }
  ~ImportPatch() {
    for (ImportEntry* entry : entries_) Overwrite(entry, original_);
    if (kind_ == PatchKind::MadeUpAnswer) ReleaseMadeUpAnswer(name_);
  }
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;

 private:
  const char* name_;
  PatchKind kind_;
  std::vector<ImportEntry*> entries_;
  ImportEntry original_ = 0;
};

// The functions of kernel32 itself, not what this program's import table leads to: the stand-ins ask who a file is
// through these, so that neither another stand-in nor the call log sees their own questions.
template <typename Function>
Function* KernelFunction(const char* name) {
  return FindSystemFunction<Function>(L"kernel32.dll", name);
}

std::optional<FileId> KernelFileIdOf(HANDLE file);

// Who the file or folder at `path` is, opened without access rights (neither a lock nor an attribute stands in the
// way); with FILE_FLAG_OPEN_REPARSE_POINT in `flags`, the name itself.
std::optional<FileId> KernelFileIdOf(LPCWSTR path, DWORD flags);

}  // namespace quiven::win32test
