// The platform's own: the executable, the clock, and the system's texts. Each other concern has a room of its
// own: Files.cpp, FileIdentity.cpp, Paths.cpp, Processes.cpp, Boxes.cpp and Shell.cpp.

#include "platform/win32/Win32Platform.h"

#include <windows.h>

#include <string>

#include "platform/win32/AnsiText.h"
#include "platform/win32/FileCalls.h"

namespace quiven {

std::u16string Win32Platform::ExecutablePath() {
  // The path may be longer than MAX_PATH; a full buffer means it was cut, so grow and ask again.
  std::u16string buffer(MAX_PATH, u'\0');
  for (;;) {
    const DWORD capacity = static_cast<DWORD>(buffer.size());
    const DWORD length = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer.data()), capacity);
    if (length == 0) {
      return {};
    }
    if (length < capacity) {
      buffer.resize(length);
      return buffer;
    }
    if (buffer.size() >= 0x10000) {  // beyond the longest path Windows allows
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
}

AnsiPiece Win32Platform::DecodeAnsi(std::string_view bytes, bool last) {
  return win32::DecodePiece(GetACP(), bytes, last);
}

std::chrono::milliseconds Win32Platform::Now() {
  return std::chrono::milliseconds(GetTickCount64());
}

void Win32Platform::Pause(std::chrono::milliseconds duration) {
  Sleep(win32::ClampToWaitMilliseconds(duration.count()));
}

std::u16string Win32Platform::ErrorText(WinError error) {
  constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  std::u16string text(512, u'\0');
  for (;;) {
    const DWORD length = FormatMessageW(kFlags, nullptr, error, 0, reinterpret_cast<wchar_t*>(text.data()),
                                        static_cast<DWORD>(text.size()), nullptr);
    if (length > 0) {
      text.resize(length);
      break;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || text.size() >= 0x10000) {
      // A code the system has no text for (not a Windows error at all, or a message file that is missing).
      const std::string number = std::to_string(error);
      return u"Error " + std::u16string(number.begin(), number.end());
    }
    text.resize(text.size() * 2);
  }
  // MAX_WIDTH_MASK turns the message's own line breaks into blanks; drop what is left at the end.
  const std::size_t end = text.find_last_not_of(u" \t\r\n");
  text.resize(end == std::u16string::npos ? 0 : end + 1);
  return text;
}

}  // namespace quiven
