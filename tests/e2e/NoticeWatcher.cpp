// Answers Quiven's notice for the demo, as a user would: waits for the box, tells the demo what it shows and
// where, lets the demo take its picture, then presses OK. The demo and the watcher talk through files in a
// folder given on the command line, because one side is a Linux script and the other a Windows program.
//   NoticeWatcher <folder>
//     writes <folder>\notice.txt: "<left> <top> <right> <bottom>" of the box, then its caption and its text, one
//     per line (UTF-8); waits for <folder>\screenshot.done (at most 30 s); presses OK a moment later.
// Exit code 0 when a box was answered, 1 when none came within two minutes.

#include <windows.h>

#include <string>

#include "platform/win32/ScopedHandle.h"

namespace {

constexpr DWORD PollMs = 50;

std::string Utf8(const std::wstring& text) {
  if (text.empty()) {
    return {};
  }
  const int length = static_cast<int>(text.size());
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
  const std::wstring partial = path + L".partial";
  quiven::ScopedHandle file(CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (!file.IsValid() ||
      !WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
    return false;
  }
  file.Close();
  // Renamed into place, so the script never reads half a file.
  return MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

// The notice is a message box captioned with Quiven's title.
HWND WaitForNotice(DWORD boundMs) {
  for (DWORD waited = 0; waited < boundMs; waited += PollMs) {
    const HWND box = FindWindowW(L"#32770", L"Quiven");
    if (box != nullptr && IsWindowVisible(box)) {
      return box;
    }
    Sleep(PollMs);
  }
  return nullptr;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
  std::wstring folder = commandLine;
  if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
    folder = folder.substr(1, folder.size() - 2);
  }
  const HWND box = WaitForNotice(120000);
  if (box == nullptr) {
    return 1;
  }
  // Let the box finish drawing before anyone looks at it.
  Sleep(500);
  wchar_t caption[256] = {};
  GetWindowTextW(box, caption, static_cast<int>(std::size(caption)));
  wchar_t text[4096] = {};
  // 0xFFFF: the static control that holds a message box's text.
  GetDlgItemTextW(box, 0xFFFF, text, static_cast<int>(std::size(text)));
  RECT frame{};
  GetWindowRect(box, &frame);
  const std::string report = std::to_string(frame.left) + " " + std::to_string(frame.top) + " " +
                             std::to_string(frame.right) + " " + std::to_string(frame.bottom) + "\n" +
                             Utf8(caption) + "\n" + Utf8(text) + "\n";
  WriteWholeFile(folder + L"\\notice.txt", report);

  const std::wstring done = folder + L"\\screenshot.done";
  for (DWORD waited = 0; waited < 30000 && GetFileAttributesW(done.c_str()) == INVALID_FILE_ATTRIBUTES;
       waited += PollMs) {
    Sleep(PollMs);
  }
  // A moment for whoever watches the screen to read the notice.
  Sleep(1500);
  // Pressed by message, not by a simulated key: without a window manager the box may not have the focus.
  SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
  return 0;
}
