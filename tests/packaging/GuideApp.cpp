// An application that updates itself with the caller's guide's own code (extracted from the guide at build time),
// for the guide's tests. Built twice, as version 1.0.0.0 and 2.0.0.0 (QUIVEN_GUIDE_APP_MAJOR). At every start it
// records the start as the stand-in does, without the show command ("<major> <process id>" in "<its path>.starts",
// so that a test can end what is left), asks the guide's CheckUpdateOutcome what the last update did, and appends
// what it concluded, "<its version> <no-update|updated|not-updated>", to "<its path>.outcomes".
//   --update   then applies version 2.0.0.0, which lies in the folder "update" beside it, as the guide says, and
//              exits at once: exit code 0 when Quiven runs, 1 when it could not be started

#include <windows.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef QUIVEN_GUIDE_APP_MAJOR
#error "QUIVEN_GUIDE_APP_MAJOR must name the version of the application (1 or 2)"
#endif

namespace {
#include "CallersGuideExample.inc"

#define QUIVEN_TEXT_OF(x) #x
#define QUIVEN_VERSION_OF(major) QUIVEN_TEXT_OF(major) ".0.0.0"
constexpr char kOwnVersion[] = QUIVEN_VERSION_OF(QUIVEN_GUIDE_APP_MAJOR);
constexpr char kNewVersion[] = "2.0.0.0";

// One write per line, appending and sharing everything: a test may be reading the file meanwhile.
void AppendLine(const std::filesystem::path& file, const std::string& line) {
  const HANDLE handle = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return;
  }
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(handle);
}

const char* Conclusion(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::NoUpdate:
      return "no-update";
    case UpdateOutcome::Updated:
      return "updated";
    case UpdateOutcome::NotUpdated:
      return "not-updated";
  }
  return "?";
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
  wchar_t path[32768] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  if (length == 0 || length >= std::size(path)) {
    return 2;
  }
  const std::filesystem::path exe(path);
  AppendLine(exe.native() + L".starts",
             std::to_string(QUIVEN_GUIDE_APP_MAJOR) + " " + std::to_string(GetCurrentProcessId()));

  const std::filesystem::path appFolder = exe.parent_path();
  const std::filesystem::path updateFolder = appFolder / L"update";
  const UpdateOutcome outcome = CheckUpdateOutcome(updateFolder, kOwnVersion);
  AppendLine(exe.native() + L".outcomes", std::string(kOwnVersion) + " " + Conclusion(outcome));

  if (std::wcsstr(commandLine, L"--update") != nullptr) {
    return ApplyUpdate(appFolder, updateFolder, exe.filename().wstring(), kNewVersion) ? 0 : 1;
  }
  return 0;
}
