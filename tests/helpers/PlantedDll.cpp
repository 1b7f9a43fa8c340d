// A DLL that an attacker would plant beside Quiven.exe, under the name of a system DLL that is loaded only on
// demand once Quiven runs (its first window loads uxtheme.dll). Should a search for that DLL ever reach this copy,
// its loading is recorded in "<its own path>.loaded"; then it declines to stay (its entry point fails), so the
// program that loaded it goes on without it.

#include <windows.h>

#include <cwchar>

namespace {

// Room for the longest path Windows allows, plus ".loaded".
wchar_t g_loadedPath[32768 + 8];

void RecordLoading(HINSTANCE self) {
  const DWORD capacity = 32768;
  const DWORD length = GetModuleFileNameW(self, g_loadedPath, capacity);
  if (length == 0 || length >= capacity) {
    return;
  }
  std::wcscpy(g_loadedPath + length, L".loaded");
  const HANDLE file = CreateFileW(g_loadedPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
  }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) {
    return TRUE;
  }
  RecordLoading(self);
  return FALSE;
}
