// DeleteThenCopy: what a plain updater does, in its order, as a yardstick for the application's downtime.
// It reads the instruction file that EndToSwap writes beside it (a UTF-8 mark, then "[OR]<source>",
// "[DE]<target>" and "[K]" lines), ends every process named like the source and waits until each has gone, then
// deletes the target and copies the source to its place with CopyFileW: the application is gone for the whole
// copy. It deletes the instruction file and exits with 0 when the target was replaced, 1 otherwise.
// A deletion refused for a moment (the ended program's image still mapped) is retried for up to 5 seconds, as a
// careful plain updater would; nothing is flushed, which only makes its copy look faster.
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/win32/ScopedHandle.h"

namespace {

using quiven::ScopedHandle;

std::wstring ExeFolder() {
  std::vector<wchar_t> path(32768);
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  std::wstring exe(path.data(), length);
  return exe.substr(0, exe.find_last_of(L'\\') + 1);
}

std::wstring ReadUtf8(const std::wstring& path) {
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (file.IsValid() && ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    bytes.append(buffer, got);
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  const int size = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), size);
  return text;
}

// Ends every process of this image name and waits until each has gone.
void EndAndWait(const std::wstring& imageName) {
  ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::vector<ScopedHandle> ended;
  for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more; more = Process32NextW(snapshot.Get(), &entry)) {
    if (lstrcmpiW(entry.szExeFile, imageName.c_str()) != 0) continue;
    ScopedHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    if (process.IsValid() && TerminateProcess(process.Get(), 0)) ended.push_back(std::move(process));
  }
  for (const ScopedHandle& process : ended) WaitForSingleObject(process.Get(), 10000);
}

}  // namespace

int wmain() {
  const std::wstring instructions = ExeFolder() + L"Quiven.lst";
  std::wstring source, target;
  bool endRunning = false;
  const std::wstring text = ReadUtf8(instructions);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    if (line.size() >= 2 && line[1] == L'K') endRunning = true;
    if (line.size() >= 3 && line.compare(1, 2, L"OR") == 0) source = line.substr(std::min<std::size_t>(4, line.size()));
    if (line.size() >= 3 && line.compare(1, 2, L"DE") == 0) target = line.substr(std::min<std::size_t>(4, line.size()));
    start = end + 1;
  }
  if (endRunning) EndAndWait(source.substr(source.find_last_of(L'\\') + 1));

  bool deleted = false;
  for (int attempt = 0; attempt < 5000 && !deleted; ++attempt) {
    deleted = DeleteFileW(target.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
    if (!deleted) Sleep(1);
  }
  const bool copied = deleted && CopyFileW(source.c_str(), target.c_str(), TRUE);
  DeleteFileW(instructions.c_str());
  return copied ? 0 : 1;
}
