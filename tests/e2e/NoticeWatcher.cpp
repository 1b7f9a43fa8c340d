// Answers Quiven's boxes for the demo, as a user would: waits for the box, tells the demo what it shows and
// where, lets the demo take its picture, then presses OK. The demo and the watcher talk through files in a
// folder given on the command line, because one side is a Linux script and the other a Windows program.
//   NoticeWatcher <folder> [--close-main-window]
//     writes <folder>\notice.txt: "<left> <top> <right> <bottom>" of the box, then its caption and its text, one
//     per line (UTF-8); waits for <folder>\screenshot.done (at most 30 s); presses OK a moment later.
//     --close-main-window: then waits for Quiven's main window (shown when the instruction file could not be
//     read), writes <folder>\window.txt with its place and caption, waits for <folder>\window.done (at most
//     30 s) and closes the window a moment later, as the user would.
// Exit code 0 when a box was answered (and the window closed), 1 when none came within two minutes.

#include <windows.h>

#include <shellapi.h>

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

// A visible top-level window of this class (nullptr: any) and caption, once it has appeared.
HWND WaitForWindow(const wchar_t* className, const wchar_t* caption, DWORD boundMs) {
  for (DWORD waited = 0; waited < boundMs; waited += PollMs) {
    const HWND window = FindWindowW(className, caption);
    if (window != nullptr && IsWindowVisible(window)) {
      return window;
    }
    Sleep(PollMs);
  }
  return nullptr;
}

std::string Place(HWND window) {
  RECT frame{};
  GetWindowRect(window, &frame);
  return std::to_string(frame.left) + " " + std::to_string(frame.top) + " " + std::to_string(frame.right) + " " +
         std::to_string(frame.bottom) + "\n";
}

// Waits until the demo has taken its picture and says so in `done` (at most 30 s).
void WaitForPicture(const std::wstring& done) {
  for (DWORD waited = 0; waited < 30000 && GetFileAttributesW(done.c_str()) == INVALID_FILE_ATTRIBUTES;
       waited += PollMs) {
    Sleep(PollMs);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count < 2) {
    return 2;
  }
  const std::wstring folder = arguments[1];
  const bool closeMainWindow = count > 2 && std::wstring(arguments[2]) == L"--close-main-window";
  LocalFree(arguments);

  // The notice and the error box alike are message boxes captioned with Quiven's title.
  const HWND box = WaitForWindow(L"#32770", L"Quiven", 120000);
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
  WriteWholeFile(folder + L"\\notice.txt", Place(box) + Utf8(caption) + "\n" + Utf8(text) + "\n");
  WaitForPicture(folder + L"\\screenshot.done");
  // A moment for whoever watches the screen to read the box.
  Sleep(1500);
  // Pressed by message, not by a simulated key: without a window manager the box may not have the focus.
  SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
  if (!closeMainWindow) {
    return 0;
  }

  const wchar_t* const mainCaption = L"Tarvix - Atualizador de Arquivos";
  const HWND window = WaitForWindow(nullptr, mainCaption, 30000);
  if (window == nullptr) {
    return 1;
  }
  Sleep(500);
  WriteWholeFile(folder + L"\\window.txt", Place(window) + Utf8(mainCaption) + "\n");
  WaitForPicture(folder + L"\\window.done");
  Sleep(1500);
  PostMessageW(window, WM_CLOSE, 0, 0);
  return 0;
}
