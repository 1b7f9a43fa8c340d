// A stand-in for the application that Quiven updates. On start it appends "<version> <pid> <show> <folder>\n" to
// the file "<its own full path>.starts", so a test can tell which build of the program was started, how often, as
// which process, how it was asked to show itself (the show command of wWinMain: the one its starter named, or
// SW_SHOWDEFAULT when none was named) and in which current folder (UTF-8, to the end of the line); then it runs
// until it is ended. It has no window.
//   --exit N   record the start, then exit at once with code N (for tests that need a program that ends)

#include <windows.h>

#include <cstdio>
#include <cwchar>

#ifndef QUIVEN_STANDIN_VERSION
#error "QUIVEN_STANDIN_VERSION must name the build of the stand-in (1 or 2)"
#endif

namespace {

// Room for the longest path Windows allows, plus ".starts". No heap strings: the helper stays tiny.
wchar_t g_startsPath[32768 + 8];

bool MakeStartsPath() {
  const DWORD capacity = 32768;
  const DWORD length = GetModuleFileNameW(nullptr, g_startsPath, capacity);
  if (length == 0 || length >= capacity) {
    return false;
  }
  std::wcscpy(g_startsPath + length, L".starts");
  return true;
}

void RecordStart(int showCommand) {
  if (!MakeStartsPath()) {
    return;
  }
  // Appending and sharing everything: several copies may start at once and a test may be reading the file.
  const HANDLE file = CreateFileW(g_startsPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return;
  }
  static wchar_t folder[32768];
  const DWORD folderLength = GetCurrentDirectoryW(32768, folder);
  static char line[48 + 3 * 32768];
  int length =
      std::snprintf(line, 48, "%d %lu %d ", QUIVEN_STANDIN_VERSION, GetCurrentProcessId(), showCommand);
  if (folderLength > 0 && folderLength < 32768) {
    length += WideCharToMultiByte(CP_UTF8, 0, folder, static_cast<int>(folderLength), line + length,
                                  3 * 32768, nullptr, nullptr);
  }
  line[length++] = '\n';
  DWORD written = 0;
  // One write, so that lines of copies starting together never interleave.
  WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int showCommand) {
  RecordStart(showCommand);
  if (const wchar_t* exit = std::wcsstr(commandLine, L"--exit "); exit != nullptr) {
    return static_cast<int>(std::wcstol(exit + 7, nullptr, 10));
  }
  for (;;) {
    Sleep(INFINITE);
  }
}
