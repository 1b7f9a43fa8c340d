// Paths as Windows reads them, and the drives they lie on.

#include <windows.h>

#include <optional>
#include <string>

#include "platform/PathForms.h"
#include "platform/win32/FileCalls.h"
#include "platform/win32/Win32Platform.h"

namespace quiven {
namespace {

using win32::FilePath;
using win32::Wide;

// What is known of the folder that holds the file at the full path `full`, as the system reaches it.
struct ReachedFolder {
  bool Opened = false;                   // false: there is no such folder (or it cannot be opened at all)
  std::optional<std::u16string> Final;   // its final path, where the system names it
};

ReachedFolder FolderAsReached(const std::u16string& full) {
  const std::size_t separator = full.find_last_of(u'\\');
  if (separator == std::u16string::npos) {
    return {};
  }
  // "C:\App.exe" lies in the drive's root, "C:\"; any other folder is named without a trailing separator.
  const bool inRoot = separator > 0 && full[separator - 1] == u':';
  const auto folder = FilePath(full.substr(0, inRoot ? separator + 1 : separator));
  if (!folder) {
    return {};
  }
  const ScopedHandle opened = win32::OpenToAsk(Wide(*folder));
  if (!opened.IsValid()) {
    return {};
  }
  return {true, win32::FinalPathOf(opened.Get())};
}

// `literal`, the extended-length form of the full path `full` as a system call gave it back, in the form of
// `full` again: "\\?\C:\..." as "C:\...", "\\?\UNC\server\..." as "\\server\...". `full` where it has no such
// start.
std::u16string WithoutLiteralPrefix(const std::u16string& literal, const std::u16string& full) {
  if (full.starts_with(u"\\\\")) {
    return literal.starts_with(u"\\\\?\\UNC\\") ? u"\\\\" + literal.substr(8) : full;
  }
  return literal.starts_with(u"\\\\?\\") ? literal.substr(4) : full;
}

}  // namespace

std::u16string Win32Platform::FullPath(const std::u16string& path) {
  const std::u16string full = win32::ResolveFullPath(path);
  if (full.empty() || full.starts_with(u"\\??\\")) {
    return full;
  }
  // Windows resolves a short (8.3) name only when it opens the file, so a path written with "PROGRA~1" or
  // "APP~1.EXE" still carries it here; the process list and the user know the file by its long name. Asked in
  // the form the path has where it is short enough, which every system takes; beyond the old limit of 260
  // characters only the literal form reaches the file, and the answer comes back in that form.
  const bool literal = full.starts_with(u"\\\\?\\");
  const std::u16string asked = literal || full.size() < MAX_PATH ? full : ExtendedLengthPath(full);
  std::u16string expanded(asked.size() + 1, u'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD capacity = static_cast<DWORD>(expanded.size());
    const DWORD length = GetLongPathNameW(Wide(asked), reinterpret_cast<wchar_t*>(expanded.data()), capacity);
    if (length == 0) {
      return full;  // no such file, or a folder on the way that cannot be listed: as resolved
    }
    if (length < capacity) {
      expanded.resize(length);
      return asked == full ? expanded : WithoutLiteralPrefix(expanded, full);
    }
    expanded.resize(length);  // the size asked for counts the NUL
  }
  return full;
}

bool Win32Platform::IsOnLocalDrive(const std::u16string& path) {
  if (win32::PathRefusal(path) != win_error::Success) {
    return false;
  }
  // A "\\server\share" path is a share whatever the system says of it (Wine calls any folder a fixed disk).
  const std::u16string full = win32::ResolveFullPath(path);
  if (DriveRootOf(full).empty()) {
    return false;
  }
  // The folder as the system reaches it: a directory link (a junction, a symbolic link) on this machine's drive
  // may lead to a share, and the drive letter alone would call that share local. Where the folder does not exist,
  // its path as written decides. Where it exists but the system will not name the way to it (a part of the way
  // that this user may not read, a share that refuses the question), it cannot be told.
  const ReachedFolder folder = FolderAsReached(full);
  if (folder.Opened && !folder.Final) {
    return false;
  }
  const std::u16string root = DriveRootOf(folder.Final.value_or(full));
  if (root.empty()) {
    return false;  // "\\?\UNC\server\share\...": the link leads to a share
  }
  switch (GetDriveTypeW(Wide(root))) {
    case DRIVE_FIXED:
    case DRIVE_REMOVABLE:
    case DRIVE_RAMDISK:
    case DRIVE_CDROM:
      return true;
    default:  // DRIVE_REMOTE (a mapped share), or no such drive
      return false;
  }
}

}  // namespace quiven
