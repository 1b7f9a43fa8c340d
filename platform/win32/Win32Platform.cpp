#include "platform/win32/Win32Platform.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "platform/PathForms.h"
#include "platform/win32/AnsiText.h"
#include "platform/win32/ScopedHandle.h"

namespace quiven {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "our UTF-16 strings are handed to the API as wchar_t");
// The snapshot walk only works when dwSize is exactly the size this system expects; the 32-bit and the 64-bit
// layouts differ by the padding around th32DefaultHeapID (a ULONG_PTR).
static_assert(sizeof(PROCESSENTRY32W) == (sizeof(void*) == 4 ? 556 : 568), "unexpected PROCESSENTRY32W layout");

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A file is read in pieces of this size: large enough that the calls cost nothing beside the decoding of what
// they bring, small enough that the buffer is nothing beside the program, whatever the file's size.
constexpr DWORD kReadPieceSize = 64U << 10;

// A path with an embedded NUL would be cut short by the API and so name a different file (for
// "App.exe<NUL>.bak" the call would act on App.exe): such a path reaches no call.
bool HasNul(const std::u16string& path) { return path.find(u'\0') != std::u16string::npos; }

// Why a path must not reach any call, or Success. Besides a NUL: a path longer than Windows opens, which is
// refused here rather than left to the system, because resolving it would first take its "." and ".." out and
// might find another file in what is left.
WinError PathRefusal(const std::u16string& path) {
  if (HasNul(path)) {
    return ERROR_INVALID_NAME;
  }
  if (path.size() > LongestPath) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  return win_error::Success;
}
static_assert(ERROR_FILENAME_EXCED_RANGE == win_error::FilenameTooLong);

const wchar_t* Wide(const std::u16string& path) { return reinterpret_cast<const wchar_t*>(path.c_str()); }

// The path as Windows resolves it; empty when it cannot be resolved.
std::u16string ResolveFullPath(const std::u16string& path) {
  if (path.empty() || HasNul(path)) {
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

// The one gate between our paths and the file calls. The path is resolved here as Windows would resolve it and
// handed over in extended-length form, so that the old limit of 260 characters binds neither a target nor its
// temporary copy; the file reached is the one the written path names. A path that cannot be resolved goes as
// written, and Windows says what is wrong with it.
std::optional<std::u16string> FilePath(const std::u16string& path) {
  if (PathRefusal(path) != win_error::Success) {
    return std::nullopt;
  }
  const std::u16string full = ResolveFullPath(path);
  return full.empty() ? path : ExtendedLengthPath(full);
}

std::u16string FromWide(const wchar_t* text, std::size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

// The file at `path`, opened with no access rights: neither a lock held by another program nor a read-only file
// stands in the way of asking who it is.
ScopedHandle OpenToAsk(const wchar_t* path) {
  return ScopedHandle(CreateFileW(path, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

std::optional<BY_HANDLE_FILE_INFORMATION> FileInformation(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) {
    return std::nullopt;
  }
  return info;
}

std::optional<BY_HANDLE_FILE_INFORMATION> FileIdentity(const wchar_t* path) {
  const ScopedHandle file = OpenToAsk(path);
  return file.IsValid() ? FileInformation(file.Get()) : std::nullopt;
}

// FILE_ID_INFO and its information class, which Windows 8 brought and the Vista headers this program is built
// against do not declare: the volume's 64-bit serial number and the file's 128-bit identifier there. Its layout is
// the system's, the same for 32-bit and 64-bit programs.
struct FileIdInfo {
  ULONGLONG VolumeSerialNumber;
  BYTE FileId[16];
};
static_assert(sizeof(FileIdInfo) == 24 && alignof(FileIdInfo) == 8, "FILE_ID_INFO's layout");
constexpr auto kFileIdInfoClass = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);

std::optional<FileIdInfo> FileId128(HANDLE file) {
  FileIdInfo info{};
  // Before Windows 8 the class is unknown and the call fails (invalid parameter): then there is no such identifier.
  if (!GetFileInformationByHandleEx(file, kFileIdInfoClass, &info, sizeof info)) {
    return std::nullopt;
  }
  return info;
}

// Some network and user-mode file systems (WinFsp and sshfs, WebDAV, VirtualBox's shared folders) give every file
// the identifier 0: such a number says nothing of who the file is.
bool IsNoIdentity(const FileIdInfo& info) {
  return std::all_of(std::begin(info.FileId), std::end(info.FileId), [](BYTE b) { return b == 0; });
}
bool IsNoIdentity(const BY_HANDLE_FILE_INFORMATION& info) {
  return info.nFileIndexHigh == 0 && info.nFileIndexLow == 0;
}

// The path by which the system reaches an open file or folder, every link on the way followed, as the file
// system spells it: "\\?\C:\..." on a drive, "\\?\UNC\server\share\..." on a share (a mapped drive letter included).
// Nothing where the system cannot tell it (a volume that has no drive letter, a file system that does not say).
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
  if (const auto id = FileId128(file)) {
    stamp.Identity.Volume = id->VolumeSerialNumber;
    static_assert(sizeof id->FileId == sizeof stamp.Identity.Id);
    std::memcpy(stamp.Identity.Id.data(), id->FileId, sizeof id->FileId);
  } else {
    // Before Windows 8, and where the file system refuses the class: the 64-bit index.
    stamp.Identity.Volume = info->dwVolumeSerialNumber;
    const std::uint64_t index = (static_cast<std::uint64_t>(info->nFileIndexHigh) << 32) | info->nFileIndexLow;
    std::memcpy(stamp.Identity.Id.data(), &index, sizeof index);
  }
  return stamp;
}

// The attributes of what the path finally names: a symbolic link is followed to its target, and a link whose
// target is missing names nothing.
std::optional<DWORD> ResolvedAttributes(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return std::nullopt;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return attributes;
  }
  // A link: what counts is what it leads to.
  const auto info = FileIdentity(path);
  if (!info) {
    return std::nullopt;
  }
  return info->dwFileAttributes;
}

// The attributes of an existing file (not a directory) at `path`; nothing for anything else.
std::optional<DWORD> FileAttributes(const std::u16string& path) {
  const auto apiPath = FilePath(path);
  if (!apiPath) {
    return std::nullopt;
  }
  const auto attributes = ResolvedAttributes(Wide(*apiPath));
  if (!attributes || (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  return attributes;
}

// The final path of the folder that holds the file at the full path `full`; nothing where it cannot be opened
// or named.
std::optional<std::u16string> FinalPathOfFolder(const std::u16string& full) {
  const std::size_t separator = full.find_last_of(u'\\');
  if (separator == std::u16string::npos) {
    return std::nullopt;
  }
  // "C:\App.exe" lies in the drive's root, "C:\"; any other folder is named without a trailing separator.
  const bool inRoot = separator > 0 && full[separator - 1] == u':';
  const auto folder = FilePath(full.substr(0, inRoot ? separator + 1 : separator));
  if (!folder) {
    return std::nullopt;
  }
  const ScopedHandle opened = OpenToAsk(Wide(*folder));
  return opened.IsValid() ? FinalPathOf(opened.Get()) : std::nullopt;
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
// one at every moment. Then the rename is written through to the disk, as MOVEFILE_WRITE_THROUGH asks of the
// other road. Windows 10 1709 and later on NTFS; false, with nothing changed, wherever the rename was not done
// (an older system does not know the class, FAT and shares refuse it) and for any other reason.
bool ReplaceWithPosixRename(const wchar_t* from, const std::u16string& to) {
  // DELETE to rename it, write access to flush it; the file itself, were it a link.
  const ScopedHandle file(CreateFileW(from, DELETE | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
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
  if (!SetFileInformationByHandle(file.Get(), kFileRenameInfoExClass, info.data(), static_cast<DWORD>(info.size()))) {
    return false;
  }
  // The rename has happened whatever the flush says, and a failure must mean that `to` was left as it was.
  FlushFileBuffers(file.Get());
  return true;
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

DWORD ClampToWaitMilliseconds(long long milliseconds) {
  // INFINITE is 0xFFFFFFFF: one less is the longest finite wait.
  return static_cast<DWORD>(std::clamp<long long>(milliseconds, 0, INFINITE - 1));
}

// The shell reports failure as a small number of its own (hInstApp); the ones that are not Windows errors already are
// mapped to the nearest Windows error.
WinError ShellResultToError(INT_PTR result) {
  switch (result) {
    case 0:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SE_ERR_SHARE:
      return ERROR_SHARING_VIOLATION;
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC:
      return ERROR_NO_ASSOCIATION;
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
      return ERROR_DDE_FAIL;
    case SE_ERR_DLLNOTFOUND:
      return ERROR_DLL_NOT_FOUND;
    default:
      // SE_ERR_FNF, SE_ERR_PNF, SE_ERR_ACCESSDENIED, SE_ERR_OOM and ERROR_BAD_FORMAT share their Windows values.
      return static_cast<WinError>(result);
  }
}

}  // namespace

// COM must be entered before ShellExecuteExW: a file type's handler may be a COM object, and some only work in a
// single-threaded apartment. Left again on the thread that entered it when the platform goes.
class Win32Platform::ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComApartment() {
    // S_FALSE (already entered on this thread) must be balanced too; RPC_E_CHANGED_MODE entered nothing.
    if (SUCCEEDED(result_)) {
      CoUninitialize();
    }
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  HRESULT result_;
};

Win32Platform::Win32Platform() = default;
Win32Platform::~Win32Platform() = default;

std::u16string Win32Platform::ExecutablePath() {
  // The path may be longer than MAX_PATH; a full buffer means it was cut, so grow and ask again.
  std::u16string buffer(MAX_PATH, u'\0');
  for (;;) {
    const DWORD capacity = static_cast<DWORD>(buffer.size());
    const DWORD length = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer.data()), capacity);
    if (length == 0) {
      return {};
    }
    if (length < capacity) {
      buffer.resize(length);
      return buffer;
    }
    if (buffer.size() >= 0x10000) {  // beyond the longest path Windows allows
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
}

WinError Win32Platform::ReadFileInPieces(const std::u16string& path, const PieceReceiver& receive,
                                         std::optional<FileStamp>& stamp) {
  stamp.reset();
  const auto apiPath = FilePath(path);
  if (!apiPath) {
    return PathRefusal(path);
  }
  // Shared for writing and deleting too: the program that wrote the file may still hold it open.
  ScopedHandle file(
      CreateFileW(Wide(*apiPath), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.IsValid()) {
    return GetLastError();
  }
  // Before the first byte: whatever is written from now on changes the stamp (a write before it was read).
  stamp = StampThrough(file.Get());
  std::vector<char> buffer(kReadPieceSize);
  // Until the end really comes, not up to a size taken before: the file may still grow.
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.Get(), buffer.data(), kReadPieceSize, &got, nullptr)) {
      return GetLastError();
    }
    if (got == 0) {
      return win_error::Success;
    }
    receive(std::string_view(buffer.data(), got));
  }
}

AnsiPiece Win32Platform::DecodeAnsi(std::string_view bytes, bool last) {
  return win32::DecodePiece(GetACP(), bytes, last);
}

std::vector<ProcessEntry> Win32Platform::ListProcesses() {
  std::vector<ProcessEntry> processes;
  ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.IsValid()) {
    return processes;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL filled = Process32FirstW(snapshot.Get(), &entry); filled;
       filled = Process32NextW(snapshot.Get(), &entry)) {
    const std::size_t length = wcsnlen(entry.szExeFile, std::size(entry.szExeFile));
    processes.push_back({entry.th32ProcessID, FromWide(entry.szExeFile, length)});
  }
  // The snapshot holds a copy of the whole process table; let it go as soon as the walk is over.
  snapshot.Close();
  return processes;
}

std::uint32_t Win32Platform::CurrentProcessId() {
  return GetCurrentProcessId();
}

std::vector<WinError> Win32Platform::EndProcesses(std::span<const std::uint32_t> processIds,
                                                  std::chrono::milliseconds bound) {
  struct Target {
    ScopedHandle Process;
    bool CanWait = false;
    bool AwaitExit = false;
    WinError Result = win_error::Success;
  };
  std::vector<Target> targets(processIds.size());

  for (std::size_t i = 0; i < processIds.size(); ++i) {
    Target& target = targets[i];
    // SYNCHRONIZE is what lets us wait for the end; a process may grant the right to end it but not that one.
    target.Process.Set(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processIds[i]));
    target.CanWait = target.Process.IsValid();
    if (!target.CanWait) {
      target.Process.Set(OpenProcess(PROCESS_TERMINATE, FALSE, processIds[i]));
    }
    if (!target.Process.IsValid()) {
      // Refused, or the process ended (and its id was released) since the caller listed it.
      target.Result = GetLastError();
    }
  }

  // Every process is asked to end before the first wait, so that they all die at the same time and the wait is
  // for the slowest of them rather than the sum.
  for (Target& target : targets) {
    if (!target.Process.IsValid()) {
      continue;
    }
    if (TerminateProcess(target.Process.Get(), 0)) {
      target.AwaitExit = target.CanWait;
      continue;
    }
    target.Result = GetLastError();
    // A process that ended by itself after we opened it refuses TerminateProcess; it is gone all the same.
    if (target.CanWait && WaitForSingleObject(target.Process.Get(), 0) == WAIT_OBJECT_0) {
      target.Result = win_error::Success;
    }
  }

  // TerminateProcess only starts the end: until the process has gone its image file stays mapped and cannot be
  // replaced. One deadline bounds all the waits together.
  const ULONGLONG deadline = GetTickCount64() + ClampToWaitMilliseconds(bound.count());
  for (Target& target : targets) {
    if (!target.AwaitExit) {
      continue;
    }
    const ULONGLONG now = GetTickCount64();
    const DWORD remaining = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    switch (WaitForSingleObject(target.Process.Get(), remaining)) {
      case WAIT_OBJECT_0:
        target.Result = win_error::Success;
        break;
      case WAIT_TIMEOUT:
        target.Result = win_error::WaitTimeout;
        break;
      default:
        target.Result = GetLastError();
        break;
    }
  }

  std::vector<WinError> results;
  results.reserve(targets.size());
  for (const Target& target : targets) {
    results.push_back(target.Result);
  }
  return results;
}

std::u16string Win32Platform::FullPath(const std::u16string& path) {
  const std::u16string full = ResolveFullPath(path);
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

bool Win32Platform::FileExists(const std::u16string& path) { return FileAttributes(path).has_value(); }

bool Win32Platform::IsReadOnly(const std::u16string& path) {
  const auto attributes = FileAttributes(path);
  return attributes && (*attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool Win32Platform::IsPlainFileWithOneName(const std::u16string& path) {
  const auto apiPath = FilePath(path);
  if (!apiPath) {
    return false;
  }
  // The name itself: a link is opened as the link, not followed to what it leads to.
  const ScopedHandle file(CreateFileW(Wide(*apiPath), 0, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.IsValid()) {
    return false;
  }
  const auto info = FileInformation(file.Get());
  constexpr DWORD kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  return info && (info->dwFileAttributes & kNotPlain) == 0 && info->nNumberOfLinks == 1;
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
  // The 128-bit identifier where the system has it: the 64-bit index is not unique on every file system (ReFS
  // says so of its own), and two different files taken for one would leave the target as it was.
  const auto aId = FileId128(a.Get());
  const auto bId = FileId128(b.Get());
  if (aId && bId) {
    if (!IsNoIdentity(*aId) || !IsNoIdentity(*bId)) {
      return aId->VolumeSerialNumber == bId->VolumeSerialNumber &&
             std::memcmp(aId->FileId, bId->FileId, sizeof aId->FileId) == 0;
    }
  } else {
    const auto aInfo = FileInformation(a.Get());
    const auto bInfo = FileInformation(b.Get());
    if (!aInfo || !bInfo) {
      return false;
    }
    if (!IsNoIdentity(*aInfo) || !IsNoIdentity(*bInfo)) {
      return aInfo->dwVolumeSerialNumber == bInfo->dwVolumeSerialNumber &&
             aInfo->nFileIndexHigh == bInfo->nFileIndexHigh && aInfo->nFileIndexLow == bInfo->nFileIndexLow;
    }
  }
  // Both say 0, which tells nothing: then the paths they are reached by, as the file system spells them, and as
  // two files wherever those differ or cannot be told. Two names of one file (hard links) are so taken for two
  // files, which only costs a swap of a complete copy; two files taken for one would leave the target as it was.
  const auto aPath = FinalPathOf(a.Get());
  const auto bPath = FinalPathOf(b.Get());
  return aPath && bPath && *aPath == *bPath;
}

WinError Win32Platform::CopyToNewFile(const std::u16string& source, const std::u16string& newPath) {
  const auto sourcePath = FilePath(source);
  const auto copyPath = FilePath(newPath);
  if (!sourcePath || !copyPath) {
    return !sourcePath ? PathRefusal(source) : PathRefusal(newPath);
  }
  // The name is taken first, by an empty file that is ours from then on: whatever already lies at newPath belongs
  // to someone else and is never touched, and after a failure exactly what this call made is removed. CopyFileW
  // alone cannot tell that: a source that cannot be opened fails it before it has looked at newPath at all.
  {
    const ScopedHandle made(
        CreateFileW(Wide(*copyPath), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!made.IsValid()) {
      return GetLastError();
    }
  }
  // Over that file of ours.
  if (!CopyFileW(Wide(*sourcePath), Wide(*copyPath), FALSE)) {
    const WinError error = GetLastError();
    DeleteFileW(Wide(*copyPath));  // empty, or a copy cut short (a full disk)
    return error;
  }
  const WinError error = MakeWritableAndFlush(Wide(*copyPath));
  if (error != win_error::Success) {
    DeleteFileW(Wide(*copyPath));
  }
  return error;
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

WinError Win32Platform::ClearReadOnly(const std::u16string& path) {
  const auto apiPath = FilePath(path);
  if (!apiPath) {
    return ERROR_INVALID_NAME;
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

std::optional<FileStamp> Win32Platform::StampOf(const std::u16string& path) {
  const auto apiPath = FilePath(path);
  if (!apiPath) {
    return std::nullopt;
  }
  // Through an open handle without access rights: a link is followed, and a lock does not hide the stamp.
  const ScopedHandle file = OpenToAsk(Wide(*apiPath));
  return file.IsValid() ? StampThrough(file.Get()) : std::nullopt;
}

bool Win32Platform::IsOnLocalDrive(const std::u16string& path) {
  if (PathRefusal(path) != win_error::Success) {
    return false;
  }
  // A "\\server\share" path is a share whatever the system says of it (Wine calls any folder a fixed disk).
  const std::u16string full = ResolveFullPath(path);
  if (DriveRootOf(full).empty()) {
    return false;
  }
  // The folder as the system reaches it: a directory link (a junction, a symbolic link) on this machine's drive
  // may lead to a share, and the drive letter alone would call that share local. Where the folder cannot be
  // opened or named (it does not exist, a volume without a drive letter), its path as written decides.
  const std::optional<std::u16string> reached = FinalPathOfFolder(full);
  const std::u16string root = DriveRootOf(reached.value_or(full));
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

std::vector<std::u16string> Win32Platform::FilesIn(const std::u16string& folder) {
  std::vector<std::u16string> names;
  const std::u16string pattern = folder + u"*";
  const auto apiPattern = FilePath(pattern);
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
      names.push_back(FromWide(entry.cFileName, wcsnlen(entry.cFileName, std::size(entry.cFileName))));
    }
  } while (FindNextFileW(search.Get(), &entry));
  return names;
}

std::chrono::milliseconds Win32Platform::Now() {
  return std::chrono::milliseconds(GetTickCount64());
}

void Win32Platform::Pause(std::chrono::milliseconds duration) {
  Sleep(ClampToWaitMilliseconds(duration.count()));
}

std::u16string Win32Platform::ApplicationTitle() {
  const std::u16string path = ExecutablePath();
  const std::size_t slash = path.find_last_of(u"\\/:");
  std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of(u'.');
  if (dot != std::u16string::npos && dot > 0) {
    name.resize(dot);
  }
  return name;
}

bool Win32Platform::CanShowBoxes() {
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  const HWINSTA station = GetProcessWindowStation();
  if (station == nullptr || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
    return true;  // cannot be told: as a program started by a user
  }
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

void Win32Platform::ShowNotice(const std::u16string& text) {
  const std::u16string caption = ApplicationTitle();
  // Task-modal: there may be no window of ours yet, and the user must answer before anything else happens. In
  // front of every other window and kept there: the program has just been ended, and a notice behind its
  // user's other windows would leave them waiting for it.
  MessageBoxW(nullptr, Wide(text), Wide(caption), MB_OK | MB_TASKMODAL | MB_SETFOREGROUND | MB_TOPMOST);
}

WinError Win32Platform::OpenWithShell(const std::u16string& path) {
  // As written: the shell resolves it itself, and does not take every program by its literal form.
  if (const WinError refusal = PathRefusal(path); refusal != win_error::Success) {
    return refusal;
  }
  if (!com_) {
    com_ = std::make_unique<ComApartment>();
  }
  SHELLEXECUTEINFOW launch{};
  launch.cbSize = sizeof launch;
  // NOASYNC: the start is handed over before the call returns (the run ends right after, and with it this
  // thread's apartment). FLAG_NO_UI: the shell shows no error box of its own; the error is returned.
  launch.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  launch.lpVerb = L"open";
  launch.lpFile = Wide(path);
  launch.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&launch)) {
    return win_error::Success;
  }
  const WinError error = GetLastError();
  // Not a real module handle: a number not greater than 32 that gives the reason, where the error does not.
  return error != win_error::Success ? error : ShellResultToError(reinterpret_cast<INT_PTR>(launch.hInstApp));
}

std::u16string Win32Platform::ErrorText(WinError error) {
  constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  std::u16string text(512, u'\0');
  for (;;) {
    const DWORD length = FormatMessageW(kFlags, nullptr, error, 0, reinterpret_cast<wchar_t*>(text.data()),
                                        static_cast<DWORD>(text.size()), nullptr);
    if (length > 0) {
      text.resize(length);
      break;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || text.size() >= 0x10000) {
      // A code the system has no text for (not a Windows error at all, or a message file that is missing).
      const std::string number = std::to_string(error);
      return u"Error " + std::u16string(number.begin(), number.end());
    }
    text.resize(text.size() * 2);
  }
  // MAX_WIDTH_MASK turns the message's own line breaks into blanks; drop what is left at the end.
  const std::size_t end = text.find_last_not_of(u" \t\r\n");
  text.resize(end == std::u16string::npos ? 0 : end + 1);
  return text;
}

}  // namespace quiven
