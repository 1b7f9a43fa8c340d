#include "tests/support/TestLayout.h"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace quiven::testsupport {
namespace {

bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::wstring FindProgramFolder() {
  // The path can be longer than MAX_PATH where the kit was unpacked deep down: grow until it fits.
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      const std::wstring program(path.data(), length);
      const std::wstring folder = program.substr(0, program.find_last_of(L"\\/"));
      // Windows names a program as it was started, short (8.3) parts and all (a kit run from a CI runner's
      // %TEMP%): the tests compare with full paths, which carry the long names.
      const DWORD size = GetLongPathNameW(folder.c_str(), nullptr, 0);
      std::wstring full(size, L'\0');
      const DWORD written = size == 0 ? 0 : GetLongPathNameW(folder.c_str(), full.data(), size);
      if (written == 0 || written >= size) return folder;
      full.resize(written);
      return full;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring FindTestRoot() {
  std::wstring folder = ProgramFolder();
  // The test programs lie two folders below the root (tests\<suite>\); a few more levels cost nothing.
  for (int level = 0; level < 6 && !folder.empty(); ++level) {
    if (IsFile(folder + L"\\Quiven.exe") && IsFolder(folder + L"\\helpers")) return folder;
    const std::size_t cut = folder.find_last_of(L"\\/");
    if (cut == std::wstring::npos) break;
    folder.resize(cut);
  }
  std::fwprintf(stderr, L"No folder above %ls holds Quiven.exe and helpers\\: the test programs must stay where "
                        L"the build or the kit put them\n", ProgramFolder().c_str());
  return {};
}

}  // namespace

const std::wstring& ProgramFolder() {
  static const std::wstring folder = FindProgramFolder();
  return folder;
}

const std::wstring& TestRoot() {
  static const std::wstring root = FindTestRoot();
  return root;
}

std::wstring QuivenExe() { return RootFile(L"Quiven.exe"); }

std::wstring HelperFile(std::wstring_view fileName) { return RootFile(L"helpers\\" + std::wstring(fileName)); }

std::wstring RootFile(std::wstring_view relativePath) { return TestRoot() + L"\\" + std::wstring(relativePath); }

}  // namespace quiven::testsupport
