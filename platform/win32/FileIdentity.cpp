// Who a file is: its identity, its stamp, whether two names are one file, and whether a name is the one name of a
// plain file or a hard link of another.

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "platform/win32/FileCalls.h"
#include "platform/win32/Win32Platform.h"

namespace quiven {
namespace {

using win32::FileInformation;
using win32::FilePath;
using win32::OpenToAsk;
using win32::Wide;

// FILE_ID_INFO and its information class, which Windows 8 brought and the Vista headers this program is built
// against do not declare: the volume's 64-bit serial number and the file's 128-bit identifier there. Its layout is
// the system's, the same for 32-bit and 64-bit programs.
struct FileIdInfo {
  ULONGLONG VolumeSerialNumber;
  BYTE FileId[16];
};
static_assert(sizeof(FileIdInfo) == 24 && alignof(FileIdInfo) == 8, "FILE_ID_INFO's layout");
constexpr auto kFileIdInfoClass = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);

// FILE_ATTRIBUTE_TAG_INFO (class 9, which Vista has): a reparse point's tag.
static_assert(sizeof(FILE_ATTRIBUTE_TAG_INFO) == 8, "FILE_ATTRIBUTE_TAG_INFO's layout");

// Who the open file is by its 128-bit identifier, where the system gives one (Windows 8 and later; FAT and exFAT
// refuse the class, and before Windows 8 it is unknown: invalid parameter).
std::optional<FileIdentity> Identity128(HANDLE file) {
  FileIdInfo id{};
  if (!GetFileInformationByHandleEx(file, kFileIdInfoClass, &id, sizeof id)) {
    return std::nullopt;
  }
  FileIdentity identity;
  identity.Volume = id.VolumeSerialNumber;
  static_assert(sizeof id.FileId == sizeof identity.Id);
  std::memcpy(identity.Id.data(), id.FileId, sizeof id.FileId);
  return identity;
}

// Who the open file is by the 64-bit index that every Windows gives, with the 32-bit volume serial.
FileIdentity IdentityByIndex(const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity identity;
  identity.Volume = info.dwVolumeSerialNumber;
  const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  std::memcpy(identity.Id.data(), &index, sizeof index);
  return identity;
}

// Who the open file is: the 128-bit identifier where there is one, for the 64-bit index is not unique on every
// file system (ReFS says so of its own); else the index. An identifier of all zeros (some network and user-mode
// file systems: WinFsp and sshfs, WebDAV, VirtualBox's shared folders) is no identity.
FileIdentity IdentityThrough(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info) {
  return Identity128(file).value_or(IdentityByIndex(info));
}

// The stamp of an open file (not a directory): its size, last write time and identity, all asked of the handle.
std::optional<FileStamp> StampThrough(HANDLE file) {
  const auto info = FileInformation(file);
  if (!info || (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  FileStamp stamp;
  stamp.Size = (static_cast<std::uint64_t>(info->nFileSizeHigh) << 32) | info->nFileSizeLow;
  stamp.LastWriteTime =
      (static_cast<std::uint64_t>(info->ftLastWriteTime.dwHighDateTime) << 32) | info->ftLastWriteTime.dwLowDateTime;
  stamp.Identity = IdentityThrough(file, *info);
  return stamp;
}

// OneDrive and the other sync engines built on Windows' cloud files turn the files of a synced folder into
// placeholders: reparse points whose tag is IO_REPARSE_TAG_CLOUD or one of its sixteen forms (0x9000x01A). Such a
// file is still the file its name shows, and it is removed like any other.
bool IsCloudFile(HANDLE file) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) {
    return false;
  }
  constexpr DWORD kCloudTag = 0x9000001A;
  constexpr DWORD kCloudTagForms = 0x0000F000;
  return (tag.ReparseTag & ~kCloudTagForms) == kCloudTag;
}

}  // namespace

bool Win32Platform::IsPlainFileWithOneName(const std::u16string& path) {
  const auto apiPath = FilePath(path);
  if (!apiPath) {
    return false;
  }
  // The name itself: a link is opened as the link, not followed to what it leads to.
  const ScopedHandle file = OpenToAsk(Wide(*apiPath), FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file.IsValid()) {
    return false;
  }
  const auto info = FileInformation(file.Get());
  if (!info || (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || info->nNumberOfLinks != 1) {
    return false;
  }
  return (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || IsCloudFile(file.Get());
}

bool Win32Platform::IsHardLinkOf(const std::u16string& name, const std::u16string& file) {
  const auto namePath = FilePath(name);
  const auto filePath = FilePath(file);
  if (!namePath || !filePath) {
    return false;
  }
  // The name itself, as for IsPlainFileWithOneName; the file as its name leads to it.
  const ScopedHandle a = OpenToAsk(Wide(*namePath), FILE_FLAG_OPEN_REPARSE_POINT);
  const ScopedHandle b = OpenToAsk(Wide(*filePath));
  if (!a.IsValid() || !b.IsValid()) {
    return false;
  }
  const auto aInfo = FileInformation(a.Get());
  const auto bInfo = FileInformation(b.Get());
  constexpr DWORD kNotAPlainFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if (!aInfo || !bInfo || (aInfo->dwFileAttributes & kNotAPlainFile) != 0 || aInfo->nNumberOfLinks < 2) {
    return false;
  }
  const auto a128 = Identity128(a.Get());
  const auto b128 = Identity128(b.Get());
  const FileIdentity aId = a128 && b128 ? *a128 : IdentityByIndex(*aInfo);
  const FileIdentity bId = a128 && b128 ? *b128 : IdentityByIndex(*bInfo);
  return aId.Known() && aId == bId;
}

bool Win32Platform::SameFile(const std::u16string& first, const std::u16string& second) {
  const auto firstPath = FilePath(first);
  const auto secondPath = FilePath(second);
  if (!firstPath || !secondPath) {
    return false;
  }
  const ScopedHandle a = OpenToAsk(Wide(*firstPath));
  const ScopedHandle b = OpenToAsk(Wide(*secondPath));
  if (!a.IsValid() || !b.IsValid()) {
    return false;
  }
  const auto aInfo = FileInformation(a.Get());
  const auto bInfo = FileInformation(b.Get());
  if (!aInfo || !bInfo) {
    return false;
  }
  // Two 128-bit identifiers where both files give one; where only one does (each reached through another file
  // system, say), the index that both give.
  const auto a128 = Identity128(a.Get());
  const auto b128 = Identity128(b.Get());
  const FileIdentity aId = a128 && b128 ? *a128 : IdentityByIndex(*aInfo);
  const FileIdentity bId = a128 && b128 ? *b128 : IdentityByIndex(*bInfo);
  if (aId.Known() || bId.Known()) {
    return aId == bId;
  }
  // Neither has an identity: then the paths they are reached by, as the file system spells them, and two files
  // wherever those differ or cannot be told. Two names of one file (hard links) are so taken for two files,
  // which only costs a swap of a complete copy; two files taken for one would leave the target as it was.
  const auto aPath = win32::FinalPathOf(a.Get());
  const auto bPath = win32::FinalPathOf(b.Get());
  return aPath && bPath && *aPath == *bPath;
}

std::optional<FileStamp> Win32Platform::StampOf(const std::u16string& path) {
  const auto apiPath = FilePath(path);
  if (!apiPath) {
    return std::nullopt;
  }
  // Through an open handle without access rights: a link is followed, and a lock does not hide the stamp.
  const ScopedHandle file = OpenToAsk(Wide(*apiPath));
  return file.IsValid() ? StampThrough(file.Get()) : std::nullopt;
}

}  // namespace quiven
