/*
 * Wraps the Win32 calls with which a test runs a program and watches it. The usual path goes from
 * StartProgram, by the process id, to WindowsOf, and from a box found there to BoxText and
 * PressOk. WindowsOf sees only the windows of that moment, so a test waiting for a box has to ask
 * again. The file functions pass their paths through ExtendedLength, and they and StartProgram
 * hand failures back as values for the test to judge.
 */
#include "tests/support/WindowsTestSupport.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "platform/win32/SystemFunction.h"

namespace quiven::testsupport {

std::optional<std::string> WineVersion() {
  // Exported with the C calling convention.
  const auto wineGetVersion = FindSystemFunction<const char* __cdecl()>(L"ntdll.dll", "wine_get_version");
  // The export alone marks Wine: a null version still gives an empty string, not nullopt, so
  // UnderWine stays true.
  if (wineGetVersion == nullptr) return std::nullopt;
  const char* version = wineGetVersion();
  return std::string(version != nullptr ? version : "");
}

std::string Utf8(std::wstring_view text) {
  // WideCharToMultiByte rejects a length of 0, so empty text must leave here. Otherwise the first
  // call measures and the second fills; with the length given, no terminating null is counted.
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring SystemErrorText(DWORD error) {
  wchar_t text[1024] = {};
  // Inserts such as %1 must be ignored because no arguments are passed for them.
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr,
                 error, 0, text, static_cast<DWORD>(std::size(text)), nullptr);
  std::wstring result = text;
  // For an unknown error the text is empty, find_last_not_of gives npos, and npos + 1 wraps to 0,
  // so the erase is still valid.
  result.erase(result.find_last_not_of(L" \t\r\n") + 1);
  return result;
}

std::wstring TemporaryFolder() {
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  // When the buffer is too small, the result is the size needed and the buffer holds no path.
  if (length == 0 || length > MAX_PATH) return {};
  const std::wstring given(temp, length);
  const DWORD size = GetLongPathNameW(given.c_str(), nullptr, 0);
  if (size == 0) return given;
  std::wstring full(size, L'\0');
  // The measured size includes the terminating null, but a successful second call returns the
  // length without it. A result of size or more therefore means that the path did not fit.
  const DWORD written = GetLongPathNameW(given.c_str(), full.data(), size);
  if (written == 0 || written >= size) return given;
  full.resize(written);
  return full;
}

std::wstring ExtendedLength(const std::wstring& path) {
  // MAX_PATH - 12 is 248, the lower limit that Windows sets for creating folders: 247 characters
  // stay as they are, 248 get the prefix. Windows does not normalise a prefixed path, so it must
  // be full and use backslashes.
  if (path.size() < MAX_PATH - 12 || path.starts_with(L"\\\\?\\")) return path;
  if (path.size() > 2 && path[1] == L':' && path[2] == L'\\') return L"\\\\?\\" + path;
  // The two leading backslashes are replaced: "\\server\share" becomes "\\?\UNC\server\share".
  if (path.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + path.substr(2);
  return path;
}

std::optional<std::string> ReadFileBytes(const std::wstring& path) {
  ScopedHandle file(CreateFileW(ExtendedLength(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) return std::nullopt;
  std::string bytes;
  std::vector<char> piece(65536);
  DWORD got = 0;
  // At the end of the file ReadFile succeeds with 0 bytes, so success alone can't end the loop.
  while (ReadFile(file.Get(), piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr) && got > 0) {
    bytes.append(piece.data(), got);
  }
  return bytes;
}

DWORD WriteFileBytes(const std::wstring& path, std::string_view bytes) {
  // Nothing is shared: opening fails while another handle has the file open for reading or
  // writing.
  ScopedHandle file(
      CreateFileW(ExtendedLength(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                  nullptr));
  if (!file.IsValid()) return GetLastError();
  while (!bytes.empty()) {
    // WriteFile takes a DWORD count, so the bytes go in pieces of at most 16 MiB: 40 MiB is
    // written as 16, 16 and 8.
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 24));
    DWORD written = 0;
    if (!WriteFile(file.Get(), bytes.data(), piece, &written, nullptr)) return GetLastError();
    if (written != piece) return ERROR_WRITE_FAULT;
    bytes.remove_prefix(piece);
  }
  return 0;
}

StartedProcess StartProgram(const std::wstring& program, const std::wstring& folder, std::wstring_view arguments) {
  // The quotes keep a path with spaces together as the program's first argument.
  std::wstring commandLine = L"\"" + program + L"\"";
  if (!arguments.empty()) commandLine += L" " + std::wstring(arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  StartedProcess started;
  // CreateProcessW may write into the command line, so it needs this string's own buffer, not a
  // constant.
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
    started.Error = GetLastError();
    return started;
  }
  ScopedHandle thread(info.hThread);
  // While the caller holds this handle, Windows can't give the id to another process, so WindowsOf
  // can rely on it.
  started.Process.Set(info.hProcess);
  started.Id = info.dwProcessId;
  return started;
}

namespace {

struct WindowSearch {
  DWORD ProcessId = 0;
  bool VisibleOnly = false;
  ProcessWindows Found;
};

// Returning TRUE continues the enumeration, even for a skipped window; FALSE would end it. Class
// #32770 is that of every standard dialog, so Boxes can hold dialogs other than message boxes.
BOOL CALLBACK CollectWindow(HWND window, LPARAM context) {
  auto& search = *reinterpret_cast<WindowSearch*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != search.ProcessId) return TRUE;
  if (search.VisibleOnly && !IsWindowVisible(window)) return TRUE;
  const std::wstring name = ClassOf(window);
  // Wine gives every GUI process a hidden IME window; it is no business of the tests.
  if (name == L"IME") return TRUE;
  (name == L"#32770" ? search.Found.Boxes : search.Found.Others).push_back(window);
  return TRUE;
}

}  // namespace

ProcessWindows WindowsOf(DWORD processId, bool visibleOnly) {
  WindowSearch search{processId, visibleOnly, {}};
  EnumWindows(&CollectWindow, reinterpret_cast<LPARAM>(&search));
  return search.Found;
}

std::wstring WindowText(HWND window) {
  wchar_t text[1024] = {};
  GetWindowTextW(window, text, static_cast<int>(std::size(text)));
  return text;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[256] = {};
  GetClassNameW(window, name, static_cast<int>(std::size(name)));
  return name;
}

std::wstring BoxText(HWND box) {
  // Longer text is cut to 4095 characters.
  wchar_t text[4096] = {};
  // 0xFFFF: the static control that holds a message box's text.
  GetDlgItemTextW(box, 0xFFFF, text, static_cast<int>(std::size(text)));
  return text;
}

void PressOk(HWND box) {
  DWORD_PTR ignored = 0;
  // A plain SendMessageW would block the test for as long as the program hangs; this gives up
  // after five seconds at most. The outcome is dropped, so a test must see for itself that the box
  // has gone.
  SendMessageTimeoutW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
}

}  // namespace quiven::testsupport
