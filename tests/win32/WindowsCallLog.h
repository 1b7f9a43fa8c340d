#pragma once
// A record of the calls at the Windows boundary whose effect Wine cannot show: the flush of a file, the flags of a
// rename, the handle a file is deleted through and the reads made through it, the end of a process and the wait
// for it, the kind of a message box, and the paths the file calls are handed (Wine reaches a path beyond the old
// limit of 260 characters in any form, Windows only in the extended-length one). The platform code is linked into
// the test program, so its calls go through the program's own import table; while a log records, the table's
// entries for these functions lead to recording stand-ins, which call the real functions, or, where Wine answers
// otherwise than Windows and the test asks for it, answer as Windows does. The code under test is the shipped
// code, unchanged.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quiven::win32test {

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
    // A rename through a handle (FileRenameInfo or FileRenameInfoEx), or a deletion through one
    // (FileDispositionInfo); other information is not recorded.
    SetFileInformationByHandle,
    MessageBoxW,
    GetLongPathNameW,
    // A second name for a file: its paths are the new name, then the existing one.
    CreateHardLinkW,
    // A read through a handle: which handle, so that a test can tell which open the bytes came through.
    ReadFile,
  };

  Function What = Function::Wait;
  bool Succeeded = false;
  // FlushFileBuffers: the file, asked of the handle as the call was made (so the handle was open then).
  // MoveFileExW: the file that was to move, asked of its old path just before the call.
  // SetFileInformationByHandle: the file whose handle it was handed, asked just before the call.
  // CreateHardLinkW: the file at the existing name, and DeleteFileW the file at its path (the name itself), each
  // asked just before the call.
  std::optional<FileId> File;
  // MoveFileExW only.
  std::wstring From;
  // MoveFileExW and SetFileInformationByHandle: the new name.
  std::wstring To;
  // MoveFileExW: its flags. SetFileInformationByHandle: the rename's flags (FileRenameInfoEx), or 1 where
  // FileRenameInfo was asked to replace; for FileDispositionInfo, 1 where the file is to be deleted, 0 where a
  // deletion is taken back. MessageBoxW: its uType.
  DWORD Flags = 0;
  // SetFileInformationByHandle: the information class.
  DWORD InfoClass = 0;
  // Every call that takes the path of a file (MoveFileExW among them): the paths it was handed, in order.
  std::vector<std::wstring> Paths;
  // TerminateProcess: the process. A wait: one of the objects waited for (a wait for several gives one entry
  // for each). SetFileInformationByHandle and ReadFile: the file's handle. A closed handle's value may be given
  // again, but only by a call that makes a handle: where the code makes none between two calls (no CreateFileW is
  // recorded between them), the same value is the same open.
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

  // How a rename with FileRenameInfoEx (SetFileInformationByHandle) is answered from now on.
  enum class RenameInfoEx {
    AsThisSystem,  // as the system under the test answers it
    // As Windows 10 1709 and later answer on NTFS: renamed. The rename is done with the FileRenameInfo that every
    // Windows has, so it replaces only what that can (a target nobody holds open); the flags are recorded.
    AsWindows10,
    // Refused with `error`, nothing done: ERROR_INVALID_PARAMETER from a system before Windows 10 (the class is
    // unknown there) and from FAT; ERROR_NOT_SUPPORTED from a share.
    Refused,
  };
  void AnswerRenameInfoEx(RenameInfoEx answer, DWORD error = ERROR_INVALID_PARAMETER);
  // From now on GetLongPathNameW answers a path in the literal form ("\\?\C:\...") as Windows does, with the long
  // names in the same form. Wine hands such a path back as it came, short names and all.
  void AnswerLiteralLongPathNames();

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
  bool MadeUpNumbers = true;  // false: the file keeps its own identity; only its final path is made up
  bool Has128 = true;         // false: the system knows no FileIdInfo, as before Windows 8
  ULONGLONG Volume128 = 0;
  BYTE Id128[16] = {};
  DWORD Volume = 0;
  ULONGLONG Index = 0;
  // What GetFinalPathNameByHandleW answers (asked for the DOS form), where set: the path by which the system
  // reaches the file, links followed ("\\?\UNC\server\share\..." for a share). Empty: the call fails, as for a
  // volume that has no drive letter.
  std::optional<std::wstring> FinalPath;
};

// While it lives, the files (or folders) at the given paths answer GetFileInformationByHandle,
// GetFileInformationByHandleEx (FileIdInfo) and GetFinalPathNameByHandleW with made-up identities, through the test
// program's import table as the call log does; every other file answers as it is. Two real files can so be given
// one index on two volumes, one index and two identifiers, or the identifier 0 that some file systems give every
// file, and a real folder can be one that a directory link leads to a share, as no test machine can show.
class MadeUpFileIdentities {
 public:
  explicit MadeUpFileIdentities(const std::vector<std::pair<std::wstring, MadeUpIdentity>>& files);
  ~MadeUpFileIdentities();
  MadeUpFileIdentities(const MadeUpFileIdentities&) = delete;
  MadeUpFileIdentities& operator=(const MadeUpFileIdentities&) = delete;
};

// What was handed to ShellExecuteExW.
struct ShellLaunch {
  ULONG Mask = 0;
  std::wstring Verb;  // empty for none
  std::wstring File;
  bool HasParameters = false;
  bool HasDirectory = false;
  int Show = 0;
};

// While it lives, ShellExecuteExW is recorded, and answered with success without starting anything (a prompt
// that holds the start, as Windows can show, cannot be made under Wine); ShellExecuteW, should the code call
// it, is recorded as a launch without flags and fails.
class ShellLaunchLog {
 public:
  ShellLaunchLog();
  ~ShellLaunchLog();
  ShellLaunchLog(const ShellLaunchLog&) = delete;
  ShellLaunchLog& operator=(const ShellLaunchLog&) = delete;

  std::vector<ShellLaunch> Launches() const;
};

// While it lives, GetUserObjectInformationW answers UOI_FLAGS of a window station with `flags` (WSF_VISIBLE or
// not): the window station of a service, a task that runs whether the user is logged on or not, or a remote shell,
// as the test machine does not run in one. Without flags, the question is refused (access denied), as for a window
// station whose flags this process may not read.
class MadeUpWindowStationFlags {
 public:
  explicit MadeUpWindowStationFlags(std::optional<DWORD> flags);
  ~MadeUpWindowStationFlags();
  MadeUpWindowStationFlags(const MadeUpWindowStationFlags&) = delete;
  MadeUpWindowStationFlags& operator=(const MadeUpWindowStationFlags&) = delete;
};

}  // namespace quiven::win32test

namespace quiven::win32test {

// While it lives, each `Link` file behaves as a symbolic link to its `Target` file does on Windows, through the
// test program's import table as the call log does: opened without FILE_FLAG_OPEN_REPARSE_POINT, the target is
// opened in its place; opened with it, the link itself, which then tells GetFileInformationByHandle that it is a
// reparse point; and GetFileAttributesW, which looks at the name itself, says so too. Wine can make no such file:
// its CreateSymbolicLinkW reports success and makes nothing, and a Unix symbolic link shows as the file it leads
// to. Not at the same time as MadeUpFileIdentities, which answers GetFileInformationByHandle too (the
// import patch refuses the second: ImportPatch.h).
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

}  // namespace quiven::win32test

namespace quiven::win32test {

// While it lives, ProcessIdToSessionId answers the session given for each process id listed (nothing: the call
// fails, as for a process this user may not ask about); every other process answers as it is. Wine runs every
// process in one session; Windows has one for each logged-on user, and session 0 for services, tasks that run
// whether the user is logged on or not, and remote shells, and its process list holds them all.
class MadeUpSessions {
 public:
  explicit MadeUpSessions(const std::vector<std::pair<DWORD, std::optional<DWORD>>>& sessions);
  ~MadeUpSessions();
  MadeUpSessions(const MadeUpSessions&) = delete;
  MadeUpSessions& operator=(const MadeUpSessions&) = delete;
};

// While it lives, the system's clock (GetSystemTimeAsFileTime) answers `early` before the time: a clock set back.
class ClockSetBack {
 public:
  explicit ClockSetBack(std::chrono::seconds early);
  ~ClockSetBack();
  ClockSetBack(const ClockSetBack&) = delete;
  ClockSetBack& operator=(const ClockSetBack&) = delete;
};

// While it lives, each given file says it is a reparse point with the given tag, through the test program's
// import table as the call log does: GetFileInformationByHandle adds FILE_ATTRIBUTE_REPARSE_POINT to its
// attributes, and GetFileInformationByHandleEx(FileAttributeTagInfo) gives the tag. So a real file can stand for a
// cloud placeholder that OneDrive and its kind leave in a synced folder (IO_REPARSE_TAG_CLOUD, 0x9000001A, and its
// forms 0x9000x01A), a deduplicated file (0x80000013), or a link (0xA000000C, 0xA0000003) as its name alone is
// asked about; Wine makes no reparse points at all. Nothing else of the file changes: it is read as it is. Not at
// the same time as MadeUpFileIdentities or MadeUpSymbolicLinks, which answer GetFileInformationByHandle too (the
// import patch refuses the second: ImportPatch.h).
struct MadeUpReparsePoint {
  std::wstring File;
  DWORD Tag = 0;
};
class MadeUpReparsePoints {
 public:
  explicit MadeUpReparsePoints(const std::vector<MadeUpReparsePoint>& files);
  ~MadeUpReparsePoints();
  MadeUpReparsePoints(const MadeUpReparsePoints&) = delete;
  MadeUpReparsePoints& operator=(const MadeUpReparsePoints&) = delete;
};

// While it lives, every open of the given files that asks for DELETE access (CreateFileW) is refused with
// ERROR_ACCESS_DENIED, as Windows refuses it for a file whose own permissions deny deleting it in a folder that does
// not grant deleting its children (FILE_DELETE_CHILD), and for a file whose deletion is pending already (another
// program has set its disposition: the open meets STATUS_DELETE_PENDING). Wine has no permissions, and it opens a
// file whose deletion is pending like any other. Opens without DELETE, and every other file, answer as they are
// (Windows refuses every open of a file whose deletion is pending; the platform's opens of it all ask to delete).
class MadeUpDeleteRefusals {
 public:
  explicit MadeUpDeleteRefusals(const std::vector<std::wstring>& files);
  ~MadeUpDeleteRefusals();
  MadeUpDeleteRefusals(const MadeUpDeleteRefusals&) = delete;
  MadeUpDeleteRefusals& operator=(const MadeUpDeleteRefusals&) = delete;
};

// While it lives, GetFileAttributesW answers each given path with its error, as Windows answers for a file on a
// share that does not answer for a moment (ERROR_BAD_NETPATH, ERROR_NETNAME_DELETED, ERROR_SEM_TIMEOUT): no test
// machine has such a share, and Wine's shares are folders of this machine. The path matches in the form it is
// given and in the extended-length form ("\\?\C:\..."), whatever the case of its letters.
struct MadeUpAttributeError {
  std::wstring Path;
  DWORD Error = 0;
};
class MadeUpAttributeErrors {
 public:
  explicit MadeUpAttributeErrors(const std::vector<MadeUpAttributeError>& paths);
  ~MadeUpAttributeErrors();
  MadeUpAttributeErrors(const MadeUpAttributeErrors&) = delete;
  MadeUpAttributeErrors& operator=(const MadeUpAttributeErrors&) = delete;
};

// While it lives, CopyFileW meets a scanner: a virus scanner opens a fresh file the moment it is made and holds it
// without sharing, so the copy over it fails with a sharing violation. The stand-in for CopyFileW opens the
// destination as such a scanner does (reading, no sharing), then calls the real CopyFileW, which meets that
// handle. The moment cannot be chosen on a real machine: the scanner opens the file between its creation and the
// copy's own open of it.
class ScannerAtTheCopy {
 public:
  enum class Hold {
    UntilLetGo,     // the scanner holds the file until LetGo (or the end of this object)
    ForTheCopyOnly  // it lets go as soon as the copy has failed, before the caller removes the file
  };
  explicit ScannerAtTheCopy(Hold hold);
  ~ScannerAtTheCopy();
  ScannerAtTheCopy(const ScannerAtTheCopy&) = delete;
  ScannerAtTheCopy& operator=(const ScannerAtTheCopy&) = delete;

  // Who the file is that the scanner opened at the last copy; nothing where it opened none.
  std::optional<FileId> Held() const;
  void LetGo();
};

// While it lives, CopyFileW fails with `error` and copies nothing, as Windows' does when the disk fills during
// the copy (ERROR_DISK_FULL) and it has removed what it wrote.
class MadeUpCopyError {
 public:
  explicit MadeUpCopyError(DWORD error);
  ~MadeUpCopyError();
  MadeUpCopyError(const MadeUpCopyError&) = delete;
  MadeUpCopyError& operator=(const MadeUpCopyError&) = delete;
};

// While it lives, CreateHardLinkW fails with `error` and makes nothing, as Windows answers where the file system
// keeps one name per file (FAT and exFAT: ERROR_INVALID_FUNCTION), on a share that makes no hard links
// (ERROR_NOT_SUPPORTED, or access denied), and for a file whose own permissions deny writing its attributes
// (ERROR_ACCESS_DENIED). Wine's file systems here (ext4, tmpfs) all make hard links.
class MadeUpHardLinkRefusal {
 public:
  explicit MadeUpHardLinkRefusal(DWORD error);
  ~MadeUpHardLinkRefusal();
  MadeUpHardLinkRefusal(const MadeUpHardLinkRefusal&) = delete;
  MadeUpHardLinkRefusal& operator=(const MadeUpHardLinkRefusal&) = delete;

  // How many links were asked for meanwhile, each refused.
  int Refused() const;
};

}  // namespace quiven::win32test
