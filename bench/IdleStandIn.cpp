// A stand-in for an application being updated: it says it is up (by the event named on its command line), then
// waits until it is ended from outside.
#include <windows.h>

#include "platform/win32/ScopedHandle.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
  if (commandLine != nullptr && commandLine[0] != L'\0') {
    quiven::ScopedHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, commandLine));
    if (ready.IsValid()) SetEvent(ready.Get());
  }
  Sleep(INFINITE);
  return 0;
}
