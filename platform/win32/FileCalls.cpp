#include "platform/win32/FileCalls.h"

#include <algorithm>

#include "platform/PathForms.h"

namespace quiven::win32 {

// The engine names Windows' errors without <windows.h>: each of its numbers is the system's own.
static_assert(ERROR_SUCCESS == win_error::Success);
static_assert(ERROR_FILE_NOT_FOUND == win_error::FileNotFound);
static_assert(ERROR_PATH_NOT_FOUND == win_error::PathNotFound);
static_assert(ERROR_ACCESS_DENIED == win_error::AccessDenied);
static_assert(ERROR_INVALID_DRIVE == win_error::InvalidDrive);
static_assert(ERROR_SHARING_VIOLATION == win_error::SharingViolation);
static_assert(ERROR_LOCK_VIOLATION == win_error::LockViolation);
static_assert(ERROR_HANDLE_DISK_FULL == win_error::HandleDiskFull);
static_assert(ERROR_REM_NOT_LIST == win_error::RemoteNotListed);
static_assert(ERROR_BAD_NETPATH == win_error::BadNetPath);
static_assert(ERROR_NETWORK_BUSY == win_error::NetworkBusy);
static_assert(ERROR_DEV_NOT_EXIST == win_error::DeviceNotThere);
static_assert(ERROR_BAD_NET_RESP == win_error::BadNetResponse);
static_assert(ERROR_UNEXP_NET_ERR == win_error::UnexpectedNetError);
static_assert(ERROR_NETNAME_DELETED == win_error::NetNameDeleted);
static_assert(ERROR_FILE_EXISTS == win_error::FileAlreadyExists);
static_assert(ERROR_INVALID_PARAMETER == win_error::InvalidParameter);
static_assert(ERROR_DISK_FULL == win_error::DiskFull);
static_assert(ERROR_SEM_TIMEOUT == win_error::SemaphoreTimeout);
static_assert(ERROR_INVALID_NAME == win_error::InvalidName);
static_assert(ERROR_BAD_PATHNAME == win_error::BadPathName);
static_assert(ERROR_ALREADY_EXISTS == win_error::AlreadyExists);
static_assert(ERROR_FILENAME_EXCED_RANGE == win_error::FilenameTooLong);
static_assert(WAIT_TIMEOUT == win_error::WaitTimeout);
static_assert(ERROR_DIRECTORY == win_error::Directory);
static_assert(ERROR_NO_NETWORK == win_error::NoNetwork);
static_assert(ERROR_NETWORK_UNREACHABLE == win_error::NetworkUnreachable);
static_assert(ERROR_HOST_UNREACHABLE == win_error::HostUnreachable);
static_assert(ERROR_CONNECTION_ABORTED == win_error::ConnectionAborted);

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
