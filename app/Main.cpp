// Quiven's entry point: applies the update that Quiven.lst beside the executable asks for, then ends.

#include <windows.h>

#include "app/ExitCodes.h"
#include "app/MainForm.h"
#include "platform/win32/SystemFunction.h"

namespace {

// LOAD_LIBRARY_SEARCH_SYSTEM32, for systems whose headers (Vista's) do not name it yet.
constexpr DWORD LoadLibrarySearchSystem32 = 0x00000800;

// Quiven runs from folders that other programs write to, and a DLL planted beside it must never be loaded in
// place of the system's own (the shell loads many on demand). Where the system can (Windows 8, and 7 or Vista
// with KB2533623), every later load searches System32 only; elsewhere the current folder at least is taken out
// of the search.
void RestrictDllSearch() {
  using SetDefaultDllDirectoriesFunction = BOOL WINAPI(DWORD);
  auto* const setDefaultDllDirectories =
      quiven::FindSystemFunction<SetDefaultDllDirectoriesFunction>(L"kernel32.dll", "SetDefaultDllDirectories");
  if (setDefaultDllDirectories != nullptr && setDefaultDllDirectories(LoadLibrarySearchSystem32)) return;
  SetDllDirectoryW(L"");
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // Before anything can load a library.
  RestrictDllSearch();

  if (!quiven::foQuiven.CreateForm(instance)) {
    return quiven::ExitCodes::NoWindow;
  }
  return quiven::foQuiven.Run();
}
