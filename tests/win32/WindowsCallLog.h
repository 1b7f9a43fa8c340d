#pragma once
// A record of the calls at the Windows boundary whose effect Wine cannot show: the flush of a file, the flags of a
// rename, the end of a process and the wait for it, and the paths the file calls are handed (Wine reaches a path
// beyond the old limit of 260 characters in any form, Windows only in the extended-length one). The platform code
// is linked into the test program, so its calls go through the program's own import table; while a log records,
// the table's entries for these functions lead to recording stand-ins, which call the real functions. The code
// under test is the shipped code, unchanged.

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quiven::testing {

// Who a file is, however its path is spelled: its volume and its index there (a rename keeps both).
struct FileId {
  DWORD Volume = 0;
  DWORD IndexHigh = 0;
  DWORD IndexLow = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> FileIdOf(HANDLE file);
std::optional<FileId> FileIdOf(const std::wstring& path);

struct WindowsCall {
  enum class Function {
    FlushFileBuffers,
    MoveFileExW,
    TerminateProcess,
    Wait,
    // The other calls that take the path of a file.
    CreateFileW,
    CopyFileW,
    DeleteFileW,
    GetFileAttributesW,
    GetFileAttributesExW,
    SetFileAttributesW,
    FindFirstFileW,
  };

  Function What = Function::Wait;
  bool Succeeded = false;
  // FlushFileBuffers: the file, asked of the handle as the call was made (so the handle was open then).
  // MoveFileExW: the file that was to move, asked of its old path just before the call.
  std::optional<FileId> File;
  // MoveFileExW only.
  std::wstring From;
  std::wstring To;
  DWORD Flags = 0;
  // Every call that takes the path of a file (MoveFileExW among them): the paths it was handed, in order.
  std::vector<std::wstring> Paths;
  // TerminateProcess: the process. A wait: one of the objects waited for (a wait for several gives one entry
  // for each).
  HANDLE Handle = nullptr;
  // A wait: its time-out.
  DWORD Milliseconds = 0;
};

// Records the calls made on the thread that created it, from its creation to Stop. One at a time.
class WindowsCallLog {
 public:
  WindowsCallLog();
  // Joins the ends still pending (see DelayProcessEnds), so every process asked to end has gone.
  ~WindowsCallLog();
  WindowsCallLog(const WindowsCallLog&) = delete;
  WindowsCallLog& operator=(const WindowsCallLog&) = delete;

  // From now on a process asked to end goes only `delay` later, as on Windows, where TerminateProcess only starts
  // the end (a process with much to unmap or a pending I/O takes its time); Wine ends a process at once.
  void DelayProcessEnds(std::chrono::milliseconds delay);

  // Stops recording, gives the real functions back and returns the calls in the order they were made.
  std::vector<WindowsCall> Stop();

 private:
  bool recording_ = true;
};

// Who a file says it is, made up by a test: the 128-bit identifier that Windows 8 and later give (FileIdInfo),
// with the volume's 64-bit serial number, and the 64-bit index that every Windows gives, with the volume's 32-bit
// serial number.
struct MadeUpIdentity {
  bool Has128 = true;  // false: the system knows no FileIdInfo, as before Windows 8
  ULONGLONG Volume128 = 0;
  BYTE Id128[16] = {};
  DWORD Volume = 0;
  ULONGLONG Index = 0;
};

// While it lives, the files at the given paths answer GetFileInformationByHandle and GetFileInformationByHandleEx
// (FileIdInfo) with made-up identities, through the test program's import table as the call log does; every other
// file answers as it is. Two real files can so be given one index on two volumes, or one index and two
// identifiers, as no test machine can show.
class MadeUpFileIdentities {
 public:
  explicit MadeUpFileIdentities(const std::vector<std::pair<std::wstring, MadeUpIdentity>>& files);
  ~MadeUpFileIdentities();
  MadeUpFileIdentities(const MadeUpFileIdentities&) = delete;
  MadeUpFileIdentities& operator=(const MadeUpFileIdentities&) = delete;
};

}  // namespace quiven::testing

namespace quiven::testing {

// While it lives, each `Link` file behaves as a symbolic link to its `Target` file does on Windows, through the
// test program's import table as the call log does: opened without FILE_FLAG_OPEN_REPARSE_POINT, the target is
// opened in its place; opened with it, the link itself, which then tells GetFileInformationByHandle that it is a
// reparse point. Wine can make no such file: its CreateSymbolicLinkW reports success and makes nothing, and a Unix
// symbolic link shows as the file it leads to. Not at the same time as MadeUpFileIdentities, which answers
// GetFileInformationByHandle too.
struct MadeUpLink {
  std::wstring Link;
  std::wstring Target;
};
class MadeUpSymbolicLinks {
 public:
  explicit MadeUpSymbolicLinks(const std::vector<MadeUpLink>& links);
  ~MadeUpSymbolicLinks();
  MadeUpSymbolicLinks(const MadeUpSymbolicLinks&) = delete;
  MadeUpSymbolicLinks& operator=(const MadeUpSymbolicLinks&) = delete;
};

}  // namespace quiven::testing
