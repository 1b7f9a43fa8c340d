// Keeps Wine's desktop open while a test run lasts; the Wine runner (tools/wine-run.in) starts it, detached, right
// after the prefix's wineserver, and `wineserver -k` ends it with everything else.
//
// Why: the first program of a session that needs the desktop makes Wine start the desktop process
// (explorer.exe /desktop), which inherits that program's standard output and error. Started from a test, it
// holds the test's output pipe, and ctest waits for that pipe until the test's timeout although the test has
// long passed. Wine closes the desktop a second after its last user has gone, so one pause between tests is
// enough for the next test to start it again. This program asks for the desktop first (so the desktop process
// inherits its output, which goes nowhere) and stays one of its users, so it is never closed in between.
//   DesktopKeeper READY-FILE   creates READY-FILE once the desktop is up, then waits until it is ended

#include <windows.h>
#include <shellapi.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Returns once the desktop process runs.
  GetDesktopWindow();
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments != nullptr && count > 1) {
    const HANDLE ready = CreateFileW(arguments[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                     nullptr);
    if (ready != INVALID_HANDLE_VALUE) {
      CloseHandle(ready);
    }
  }
  Sleep(INFINITE);
  return 0;
}
