// Boxes and who can see them: the window station and session this process runs in, and the notice.

#include <windows.h>

#include <string>

#include "platform/win32/FileCalls.h"
#include "platform/win32/Win32Platform.h"

namespace quiven {

std::u16string Win32Platform::ApplicationTitle() {
  const std::u16string path = ExecutablePath();
  const std::size_t slash = path.find_last_of(u"\\/:");
  std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of(u'.');
  if (dot != std::u16string::npos && dot > 0) {
    name.resize(dot);
  }
  return name;
}

bool Win32Platform::CanShowBoxes() {
  // Session 0 holds the services, the tasks that run whether the user is logged on or not, and remote shells;
  // since Windows Vista no user sees it, though an interactive service's window station there is marked visible.
  DWORD session = 0;
  if (ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0) {
    return false;
  }
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  const HWINSTA station = GetProcessWindowStation();
  if (station == nullptr || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
    return true;  // cannot be told: as a program started by a user
  }
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

void Win32Platform::ShowNotice(const std::u16string& text) {
  const std::u16string caption = ApplicationTitle();
  // Task-modal: there may be no window of ours yet, and the user must answer before anything else happens. In
  // front of every other window and kept there: the program has just been ended, and a notice behind its
  // user's other windows would leave them waiting for it.
  MessageBoxW(nullptr, win32::Wide(text), win32::Wide(caption), MB_OK | MB_TASKMODAL | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace quiven
