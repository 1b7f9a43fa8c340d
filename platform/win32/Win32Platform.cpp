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

std::u16string Win32Platform::FullPath(const std::u16string& path) { return ResolveFullPath(path); }

bool Win32Platform::FileExists(const std::u16string& path) { return FileAttributes(path).has_value(); }

bool Win32Platform::IsReadOnly(const std::u16string& path) {
  const auto attributes = FileAttributes(path);
  return attributes && (*attributes & FILE_ATTRIBUTE_READONLY) != 0;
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
    return aId->VolumeSerialNumber == bId->VolumeSerialNumber &&
           std::memcmp(aId->FileId, bId->FileId, sizeof aId->FileId) == 0;
  }
  const auto aInfo = FileInformation(a.Get());
  const auto bInfo = FileInformation(b.Get());
  return aInfo && bInfo && aInfo->dwVolumeSerialNumber == bInfo->dwVolumeSerialNumber &&
         aInfo->nFileIndexHigh == bInfo->nFileIndexHigh && aInfo->nFileIndexLow == bInfo->nFileIndexLow;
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
  const std::u16string root = DriveRootOf(ResolveFullPath(path));
  if (root.empty()) {
    return false;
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
  // Task-modal: there may be no window of ours yet, and the user must answer before anything else happens.
  MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text.c_str()), reinterpret_cast<const wchar_t*>(caption.c_str()),
              MB_OK | MB_TASKMODAL | MB_SETFOREGROUND);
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
