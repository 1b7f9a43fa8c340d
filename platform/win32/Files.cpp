// Files and their contents: reading, probing, copying, replacing and removing them.

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "platform/ErrorKinds.h"
#include "platform/win32/FileCalls.h"
#include "platform/win32/Win32Platform.h"

namespace quiven {
namespace {

using win32::FileInformation;
using win32::FilePath;
using win32::OpenToAsk;
using win32::PathRefusal;
using win32::ReadPieceSize;
using win32::ShareAll;
using win32::Wide;

// The attributes of what the path finally names, or the error of asking: a symbolic link is followed to its
// target, and a link whose target is missing names nothing.
struct Attributes {
  DWORD Value = 0;
  WinError Error = win_error::Success;
};
Attributes ResolvedAttributes(const std::u16string& path) {
  const auto apiPath = FilePath(path);
  if (!apiPath) {
    return {0, PathRefusal(path)};
  }
  const DWORD attributes = GetFileAttributesW(Wide(*apiPath));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return {0, GetLastError()};
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return {attributes, win_error::Success};
  }
  // A link: what counts is what it leads to.
  const ScopedHandle file = OpenToAsk(Wide(*apiPath));
  if (!file.IsValid()) {
    return {0, GetLastError()};
  }
  const auto info = FileInformation(file.Get());
  if (!info) {
    return {0, GetLastError()};
  }
  return {info->dwFileAttributes, win_error::Success};
}

// The attributes of an existing file (not a directory) at `path`; nothing for anything else.
std::optional<DWORD> FileAttributes(const std::u16string& path) {
  const Attributes found = ResolvedAttributes(path);
  if (found.Error != win_error::Success || (found.Value & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  return found.Value;
}

std::optional<std::uint64_t> SizeOf(HANDLE file);

// Hands the bytes that the open file held when this began to `receive`, from where the handle stands: as many as its
// size then, or fewer where it ends before. A file that a writer keeps growing (or one that never ends, such as a
// device under Wine, whose size is 0) is read to that size only, so the reading has a bound. Success, or the error
// of reading (or of asking the size).
WinError ReadThrough(HANDLE file, const PieceReceiver& receive) {
  const std::optional<std::uint64_t> size = SizeOf(file);
  if (!size) {
    return GetLastError();
  }
  std::vector<char> buffer(ReadPieceSize);
  for (std::uint64_t left = *size; left > 0;) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::uint64_t>(left, ReadPieceSize));
    DWORD got = 0;
    if (!ReadFile(file, buffer.data(), wanted, &got, nullptr)) {
      return GetLastError();
    }
    if (got == 0) {
      break;
    }
    receive(std::string_view(buffer.data(), got));
    left -= got;
  }
  return win_error::Success;
}

// The digest of what the open file holds from its start, up to its size as this begins; nothing where it cannot be
// read.
std::optional<ContentDigest> DigestThrough(HANDLE file) {
  ContentDigester digester;
  if (ReadThrough(file, [&](std::string_view piece) { digester.Add(piece); }) != win_error::Success) {
    return std::nullopt;
  }
  return digester.Result();
}

// Reads exactly `size` bytes, or fewer at the end of the file; false where reading fails.
bool ReadUpTo(HANDLE file, char* buffer, DWORD size, DWORD& got) {
  got = 0;
  while (got < size) {
    DWORD piece = 0;
    if (!ReadFile(file, buffer + got, size - got, &piece, nullptr)) {
      return false;
    }
    if (piece == 0) {
      break;
    }
    got += piece;
  }
  return true;
}

std::optional<std::uint64_t> SizeOf(HANDLE file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

// CopyFileW gives a copy of a read-only file the read-only attribute. Such a copy could not be flushed, could not
// be removed if the update fails, and would refuse the next update, so the copy is made writable first; then it
// is written through to the disk before anyone swaps it into place.
WinError MakeWritableAndFlush(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return GetLastError();
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    const DWORD rest = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (!SetFileAttributesW(path, rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL)) {
      return GetLastError();
    }
  }
  ScopedHandle copy(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!copy.IsValid()) {
    return GetLastError();
  }
  if (!FlushFileBuffers(copy.Get())) {
    return GetLastError();
  }
  return win_error::Success;
}

// Removes the new file that a failed copy made; false where it is still there (someone holds it).
bool RemoveWhatWasMade(const wchar_t* path) {
  return DeleteFileW(path) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

// FILE_RENAME_INFO as Windows 10 reads it for FileRenameInfoEx: flags where the Vista headers, which this program is
// built against, declare one BOOLEAN (the flags' low byte), and the information class, which they lack. The rest
// of the layout is the system's own and differs between 32-bit and 64-bit programs (the handle's size).
struct RenameInfoEx {
  DWORD Flags;
  HANDLE RootDirectory;
  DWORD FileNameLength;  // in bytes, without the closing NUL
  WCHAR FileName[1];
};
static_assert(offsetof(RenameInfoEx, RootDirectory) == offsetof(FILE_RENAME_INFO, RootDirectory) &&
                  offsetof(RenameInfoEx, FileNameLength) == offsetof(FILE_RENAME_INFO, FileNameLength) &&
                  offsetof(RenameInfoEx, FileName) == offsetof(FILE_RENAME_INFO, FileName),
              "FILE_RENAME_INFO's layout");
static_assert(offsetof(RenameInfoEx, FileName) == (sizeof(void*) == 4 ? 12 : 20), "FILE_RENAME_INFO's layout");
constexpr auto kFileRenameInfoExClass = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kRenamePosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS

// Puts the file at `from` in the place of `to` with one rename that has POSIX semantics: the old file's name goes
// at once, even while another program holds it open (a search indexer, a backup agent, a scanner that allows
// deleting), and that program keeps reading the old file until it closes it. `to` names the old file or the new
// one at every moment. Windows 10 1709 and later on NTFS; false, with nothing changed, wherever the rename was not
// done (an older system does not know the class, FAT and shares refuse it) and for any other reason.
bool ReplaceWithPosixRename(const wchar_t* from, const std::u16string& to) {
  // Only what a rename needs, of the file itself were it a link: asking to write as well would lose this road to
  // a scanner that holds the fresh copy without allowing writing, for nothing (the copy was flushed when made).
  const ScopedHandle file(CreateFileW(from, DELETE | SYNCHRONIZE, ShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.IsValid()) {
    return false;
  }
  RenameInfoEx head{};
  head.Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  head.RootDirectory = nullptr;
  head.FileNameLength = static_cast<DWORD>(to.size() * sizeof(char16_t));
  // The name follows the head in one buffer, with its NUL.
  std::vector<unsigned char> info(offsetof(RenameInfoEx, FileName) + head.FileNameLength + sizeof(char16_t));
  std::memcpy(info.data(), &head, offsetof(RenameInfoEx, FileName));
  std::memcpy(info.data() + offsetof(RenameInfoEx, FileName), to.c_str(), head.FileNameLength + sizeof(char16_t));
  return SetFileInformationByHandle(file.Get(), kFileRenameInfoExClass, info.data(),
                                    static_cast<DWORD>(info.size())) != FALSE;
}

// Sets the attributes of the open file (FileBasicInfo; times of 0 stay as they are).
bool SetAttributesThrough(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != FALSE;
}

// A folder search is ended with FindClose, not CloseHandle, so it has an owner of its own.
class ScopedSearch {
 public:
  explicit ScopedSearch(HANDLE search) noexcept : search_(search) {}
  ~ScopedSearch() {
    if (IsValid()) {
      FindClose(search_);
    }
  }
  ScopedSearch(const ScopedSearch&) = delete;
  ScopedSearch& operator=(const ScopedSearch&) = delete;

  bool IsValid() const noexcept { return search_ != INVALID_HANDLE_VALUE && search_ != nullptr; }
  HANDLE Get() const noexcept { return search_; }

 private:
  HANDLE search_;
};

}  // namespace

WinError Win32Platform::ReadFileInPieces(const std::u16string& path, const PieceReceiver& receive) {
  const auto apiPath = FilePath(path);
  if (!apiPath) {
    return PathRefusal(path);
  }
  // Shared for writing and deleting too: the program that wrote the file may still hold it open.
  const ScopedHandle file(
      CreateFileW(Wide(*apiPath), GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.IsValid()) {
    return GetLastError();
  }
  return ReadThrough(file.Get(), receive);
}

WinError Win32Platform::ProbeFile(const std::u16string& path) {
  const Attributes found = ResolvedAttributes(path);
  if (found.Error != win_error::Success) {
    return found.Error;
  }
  return (found.Value & FILE_ATTRIBUTE_DIRECTORY) != 0 ? win_error::Directory : win_error::Success;
}

bool Win32Platform::IsReadOnly(const std::u16string& path) {
  const auto attributes = FileAttributes(path);
  return attributes && (*attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

WinError Win32Platform::CanReplace(const std::u16string& path) {
  const auto apiPath = FilePath(path);
  if (!apiPath) {
    return PathRefusal(path);
  }
  // The name itself: what a rename over it replaces is the name, a link included.
  const DWORD attributes = GetFileAttributesW(Wide(*apiPath));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const WinError error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? win_error::Success : error;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return win_error::Directory;
  }
  // Windows refuses to replace a read-only file (Wine's rename does not).
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return win_error::AccessDenied;
  }
  // Opened for deleting, which is asked of the file's own permissions and its folder's (a folder that grants
  // deleting its children grants it whatever the file says), and of everyone who holds it open: refused with
  // access denied where this user may not, with a sharing violation where someone holds it without allowing it.
  // Nothing is changed: the handle is closed again at once.
  const ScopedHandle file(CreateFileW(Wide(*apiPath), DELETE, ShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file.IsValid() ? win_error::Success : GetLastError();
}

bool Win32Platform::SameContents(const std::u16string& first, const std::u16string& second) {
  const auto firstPath = FilePath(first);
  const auto secondPath = FilePath(second);
  if (!firstPath || !secondPath) {
    return false;
  }
  const ScopedHandle a(CreateFileW(Wide(*firstPath), GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  const ScopedHandle b(CreateFileW(Wide(*secondPath), GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!a.IsValid() || !b.IsValid()) {
    return false;
  }
  const auto aSize = SizeOf(a.Get());
  const auto bSize = SizeOf(b.Get());
  if (!aSize || !bSize || *aSize != *bSize) {
    return false;
  }
  std::vector<char> aBytes(ReadPieceSize);
  std::vector<char> bBytes(ReadPieceSize);
  for (;;) {
    DWORD aGot = 0;
    DWORD bGot = 0;
    if (!ReadUpTo(a.Get(), aBytes.data(), ReadPieceSize, aGot) ||
        !ReadUpTo(b.Get(), bBytes.data(), ReadPieceSize, bGot)) {
      return false;
    }
    if (aGot != bGot || std::memcmp(aBytes.data(), bBytes.data(), aGot) != 0) {
      return false;
    }
    if (aGot == 0) {
      return true;
    }
  }
}

CopyResult Win32Platform::CopyToNewFile(const std::u16string& source, const std::u16string& newPath) {
  const auto sourcePath = FilePath(source);
  const auto copyPath = FilePath(newPath);
  if (!sourcePath || !copyPath) {
    return {!sourcePath ? PathRefusal(source) : PathRefusal(newPath), sourcePath.has_value()};
  }
  // The source is held open, as CopyFileW opens it (reading, shared for reading and deleting), for the whole
  // copy: what refuses this open is the source's (another program writing it); once it is open, nobody can start
  // writing it, and a lock that CopyFileW meets then is on the new file (a scanner that opened it).
  const ScopedHandle held(CreateFileW(Wide(*sourcePath), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!held.IsValid()) {
    return {GetLastError()};
  }
  // The name is taken first, by an empty file that is ours from then on: whatever already lies at newPath belongs
  // to someone else and is never touched, and after a failure exactly what this call made is removed.
  {
    const ScopedHandle made(
        CreateFileW(Wide(*copyPath), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!made.IsValid()) {
      return {GetLastError(), true};
    }
  }
  // Over that file of ours.
  CopyResult result;
  if (!CopyFileW(Wide(*sourcePath), Wide(*copyPath), FALSE)) {
    result.Error = GetLastError();
    result.FailedOnNewFile = IsErrorOfTheNewFile(result.Error);
  } else {
    result.Error = MakeWritableAndFlush(Wide(*copyPath));
    result.FailedOnNewFile = true;
  }
  if (result.Error != win_error::Success) {
    // Empty, or a copy cut short (a full disk), or whole but not flushed: ours, and gone again unless someone
    // holds it.
    result.NewFileLeftBehind = !RemoveWhatWasMade(Wide(*copyPath));
  }
  return result;
}

WinError Win32Platform::MoveReplacing(const std::u16string& from, const std::u16string& to) {
  const auto fromPath = FilePath(from);
  const auto toPath = FilePath(to);
  if (!fromPath || !toPath) {
    return !fromPath ? PathRefusal(from) : PathRefusal(to);
  }
  if (ReplaceWithPosixRename(Wide(*fromPath), *toPath)) {
    return win_error::Success;
  }
  // A system before Windows 10 1709, or a file system that does not rename that way (FAT, exFAT, a share): the
  // rename that every Windows has. It cannot replace a target that another program holds open, even one that
  // allows deleting.
  if (!MoveFileExW(Wide(*fromPath), Wide(*toPath), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return GetLastError();
  }
  return win_error::Success;
}

WinError Win32Platform::RemoveFile(const std::u16string& path) {
  const auto apiPath = FilePath(path);
  if (!apiPath) {
    return PathRefusal(path);
  }
  if (!DeleteFileW(Wide(*apiPath))) {
    return GetLastError();
  }
  return win_error::Success;
}

WinError Win32Platform::MakeHardLink(const std::u16string& existing, const std::u16string& newName) {
  const auto existingPath = FilePath(existing);
  const auto newPath = FilePath(newName);
  if (!existingPath || !newPath) {
    return !existingPath ? PathRefusal(existing) : PathRefusal(newName);
  }
  // The name itself, not what a link leads to: CreateHardLinkW would give the link a second name.
  const DWORD attributes = GetFileAttributesW(Wide(*existingPath));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return GetLastError();
  }
  if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return win_error::AccessDenied;
  }
  if (!::CreateHardLinkW(Wide(*newPath), Wide(*existingPath), nullptr)) {
    return GetLastError();
  }
  return win_error::Success;
}

RemovalResult Win32Platform::RemoveFileIfItHolds(const std::u16string& path, const ContentDigest& expected) {
  const auto apiPath = FilePath(path);
  if (!apiPath) {
    return RemovalResult::Failed(PathRefusal(path));
  }
  // The name itself, opened to read it, to delete it and to take a read-only attribute off; a file whose
  // attributes this user may not write is still removed where it needs no such help.
  constexpr DWORD kFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN;
  ScopedHandle name(CreateFileW(Wide(*apiPath), GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES, ShareAll, nullptr,
                                OPEN_EXISTING, kFlags, nullptr));
  if (!name.IsValid() && GetLastError() == ERROR_ACCESS_DENIED) {
    name.Set(CreateFileW(Wide(*apiPath), GENERIC_READ | DELETE, ShareAll, nullptr, OPEN_EXISTING, kFlags, nullptr));
  }
  if (!name.IsValid()) {
    // A sharing violation while someone holds it without allowing deletion; access denied where this user may
    // not delete it, or where its removal is pending already.
    return RemovalResult::Failed(GetLastError());
  }
  const auto info = FileInformation(name.Get());
  if (!info || (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return RemovalResult::Failed(info ? win_error::AccessDenied : GetLastError());
  }
  // What was read is what the name leads to: through a link, the file behind it is compared, and the link goes.
  std::optional<ContentDigest> holds;
  ScopedHandle behind;
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    holds = DigestThrough(name.Get());
  } else {
    behind.Set(CreateFileW(Wide(*apiPath), GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                           nullptr));
    if (behind.IsValid()) {
      holds = DigestThrough(behind.Get());
    }
  }
  if (!holds) {
    return RemovalResult::Failed(GetLastError());
  }
  if (*holds != expected) {
    return RemovalResult::Changed();
  }
  // The read-only attribute belongs to the file, not to the name: taken off a file with other names, it would go
  // from them too. Such a file stays as it is.
  const bool readOnly = (info->dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly) {
    if (info->nNumberOfLinks != 1) {
      return RemovalResult::Failed(win_error::AccessDenied);
    }
    if (!SetAttributesThrough(name.Get(), info->dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
      return RemovalResult::Failed(GetLastError());
    }
  }
  // Deleted through the handle that compared it (Vista and later): the name goes when the handle closes.
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(name.Get(), FileDispositionInfo, &disposition, sizeof disposition)) {
    const WinError error = GetLastError();
    if (readOnly) {
      SetAttributesThrough(name.Get(), info->dwFileAttributes);
    }
    return RemovalResult::Failed(error);
  }
  // A writer that went on writing while it was compared (the digest reads the size it found when it began) has
  // made it hold more than was read: the removal is taken back, and it stays for the next start.
  if (SizeOf(behind.IsValid() ? behind.Get() : name.Get()) != holds->Size) {
    disposition.DeleteFile = FALSE;
    SetFileInformationByHandle(name.Get(), FileDispositionInfo, &disposition, sizeof disposition);
    if (readOnly) {
      SetAttributesThrough(name.Get(), info->dwFileAttributes);
    }
    return RemovalResult::Changed();
  }
  return RemovalResult::Removed();
}

WinError Win32Platform::ClearReadOnly(const std::u16string& path) {
  const auto apiPath = FilePath(path);
  if (!apiPath) {
    return PathRefusal(path);
  }
  const DWORD attributes = GetFileAttributesW(Wide(*apiPath));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return GetLastError();
  }
  const DWORD rest = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  // A file left with no attribute at all carries NORMAL, the one attribute that stands alone.
  if (!SetFileAttributesW(Wide(*apiPath), rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL)) {
    return GetLastError();
  }
  return win_error::Success;
}

std::vector<std::u16string> Win32Platform::FilesIn(const std::u16string& folder) {
  std::vector<std::u16string> names;
  const auto apiPattern = FilePath(folder + u"*");
  if (!apiPattern) {
    return names;
  }
  WIN32_FIND_DATAW entry{};
  // FindFirstFileW, not the faster basic-information search: that one does not exist before Windows 7.
  const ScopedSearch search(FindFirstFileW(Wide(*apiPattern), &entry));
  if (!search.IsValid()) {
    return names;
  }
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      names.push_back(win32::FromWide(entry.cFileName, wcsnlen(entry.cFileName, std::size(entry.cFileName))));
    }
  } while (FindNextFileW(search.Get(), &entry));
  return names;
}

}  // namespace quiven
