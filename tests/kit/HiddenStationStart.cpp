// Starts a program in a window station of its own, which no user sees, as a service or a task that runs whether
// the user is logged on or not starts it; waits for it and exits with its exit code. For the runner's own test
// (tests/kit/runner-test.sh): a CI run of the kit where no one can see a box fails.
//   HiddenStationStart.exe PROGRAM [ARGUMENTS...]   (PROGRAM relative to the current folder, or full)
// Exit code: the program's; 120 where it did not end within its bound, 121 where it could not be started.

#include <windows.h>

#include <string>

#include "platform/win32/ScopedHandle.h"

namespace {

constexpr DWORD kBoundMs = 240000;

int Run(int argc, wchar_t** argv) {
  if (argc < 2) return 121;
  const std::wstring station = L"QuivenKitHidden" + std::to_wstring(GetCurrentProcessId());
  const HWINSTA made = CreateWindowStationW(station.c_str(), 0, WINSTA_ALL_ACCESS, nullptr);
  if (made == nullptr) return 121;
  // A desktop is made in the caller's own window station.
  const HWINSTA own = GetProcessWindowStation();
  HDESK desktop = nullptr;
  if (SetProcessWindowStation(made)) {
    desktop = CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    SetProcessWindowStation(own);
  }
  int code = 121;
  if (desktop != nullptr) {
    wchar_t full[MAX_PATH] = {};
    if (GetFullPathNameW(argv[1], MAX_PATH, full, nullptr) != 0) {
      std::wstring commandLine = L"\"" + std::wstring(full) + L"\"";
      for (int i = 2; i < argc; ++i) commandLine += L" \"" + std::wstring(argv[i]) + L"\"";
      std::wstring where = station + L"\\Default";
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      startup.lpDesktop = where.data();
      PROCESS_INFORMATION started{};
      if (CreateProcessW(full, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                         &started)) {
        const quiven::ScopedHandle thread(started.hThread);
        const quiven::ScopedHandle process(started.hProcess);
        DWORD exitCode = 0;
        if (WaitForSingleObject(process.Get(), kBoundMs) != WAIT_OBJECT_0) {
          TerminateProcess(process.Get(), 1);
          code = 120;
        } else if (GetExitCodeProcess(process.Get(), &exitCode)) {
          code = static_cast<int>(exitCode);
        }
      }
    }
    CloseDesktop(desktop);
  }
  CloseWindowStation(made);
  return code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) { return Run(argc, argv); }
