#include "platform/win32/FileCalls.h"

#include <algorithm>

#include "platform/PathForms.h"

namespace quiven::win32 {

static_assert(ERROR_FILENAME_EXCED_RANGE == win_error::FilenameTooLong);
static_assert(ERROR_DIRECTORY == win_error::Directory);

WinError PathRefusal(const std::u16string& path) {
  if (path.find(u'\0') != std::u16string::npos) {
    return ERROR_INVALID_NAME;
  }
  if (path.size() > LongestPath) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  return win_error::Success;
}

std::u16string ResolveFullPath(const std::u16string& path) {
  if (path.empty() || path.find(u'\0') != std::u16string::npos) {
    return {};
  }
  // Windows takes a literal path as it stands, and so do we, whatever GetFullPathNameW would make of it: that
  // makes "\??\C:\App.exe" (the object manager's own form, which the file calls take too) "C:\??\C:\App.exe".
  if (path.starts_with(u"\\\\?\\") || path.starts_with(u"\\??\\")) {
    return path;
  }
  std::u16string full(MAX_PATH, u'\0');
  // The needed size can only change between the two calls if another thread changes the current folder.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD capacity = static_cast<DWORD>(full.size());
    const DWORD length = GetFullPathNameW(Wide(path), capacity, reinterpret_cast<wchar_t*>(full.data()), nullptr);
    if (length == 0) {
      return {};
    }
    if (length < capacity) {
      full.resize(length);
      return full;
    }
    full.resize(length);  // the size asked for counts the NUL
  }
  return {};
}

std::optional<std::u16string> FilePath(const std::u16string& path) {
  if (PathRefusal(path) != win_error::Success) {
    return std::nullopt;
  }
  const std::u16string full = ResolveFullPath(path);
  return full.empty() ? path : ExtendedLengthPath(full);
}

ScopedHandle OpenToAsk(const wchar_t* path, DWORD flags) {
  return ScopedHandle(
      CreateFileW(path, 0, ShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
}

std::optional<BY_HANDLE_FILE_INFORMATION> FileInformation(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) {
    return std::nullopt;
  }
  return info;
}

std::optional<std::u16string> FinalPathOf(HANDLE file) {
  std::u16string path(MAX_PATH, u'\0');
  // The needed size can only change between two calls if the file is renamed meanwhile.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD capacity = static_cast<DWORD>(path.size());
    const DWORD length = GetFinalPathNameByHandleW(file, reinterpret_cast<wchar_t*>(path.data()), capacity,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      return std::nullopt;
    }
    if (length < capacity) {
      path.resize(length);
      return path;
    }
    path.resize(length);  // the size asked for counts the NUL
  }
  return std::nullopt;
}

DWORD ClampToWaitMilliseconds(long long milliseconds) {
  // INFINITE is 0xFFFFFFFF: one less is the longest finite wait.
  return static_cast<DWORD>(std::clamp<long long>(milliseconds, 0, INFINITE - 1));
}

}  // namespace quiven::win32
