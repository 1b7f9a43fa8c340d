#pragma once
// The operations of the operating system that the update engine and the shell need, behind one narrow interface.
// Win32Platform (platform/win32) is the real one; the host tests use a fake that records every call and can fail
// any of them with a chosen Windows error. Portable: never includes <windows.h>.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ContentDigest.h"

namespace quiven {

// A Windows error code as GetLastError gives it; 0 means success. A plain number, so that the engine and its
// tests can name the errors that really happen without <windows.h>.
using WinError = std::uint32_t;

namespace win_error {
inline constexpr WinError Success = 0;
inline constexpr WinError FileNotFound = 2;
inline constexpr WinError PathNotFound = 3;
inline constexpr WinError AccessDenied = 5;
inline constexpr WinError InvalidDrive = 15;  // ERROR_INVALID_DRIVE: no such drive
inline constexpr WinError SharingViolation = 32;
inline constexpr WinError LockViolation = 33;
inline constexpr WinError HandleDiskFull = 39;
inline constexpr WinError RemoteNotListed = 51;  // ERROR_REM_NOT_LIST: the remote computer is not available
inline constexpr WinError BadNetPath = 53;
inline constexpr WinError NetworkBusy = 54;
inline constexpr WinError DeviceNotThere = 55;  // ERROR_DEV_NOT_EXIST: the share is gone for now
inline constexpr WinError BadNetResponse = 58;
inline constexpr WinError UnexpectedNetError = 59;
inline constexpr WinError NetNameDeleted = 64;  // ERROR_NETNAME_DELETED: the connection dropped
inline constexpr WinError FileAlreadyExists = 80;
inline constexpr WinError InvalidParameter = 87;
inline constexpr WinError DiskFull = 112;
inline constexpr WinError SemaphoreTimeout = 121;  // ERROR_SEM_TIMEOUT: the server did not answer in time
inline constexpr WinError InvalidName = 123;  // ERROR_INVALID_NAME
inline constexpr WinError BadPathName = 161;
inline constexpr WinError AlreadyExists = 183;
inline constexpr WinError FilenameTooLong = 206;
inline constexpr WinError WaitTimeout = 258;
inline constexpr WinError Directory = 267;  // ERROR_DIRECTORY: a folder where a file was meant
inline constexpr WinError NoNetwork = 1222;  // ERROR_NO_NETWORK: not yet started (a machine waking up)
inline constexpr WinError NetworkUnreachable = 1231;
inline constexpr WinError HostUnreachable = 1232;
inline constexpr WinError ConnectionAborted = 1236;
}  // namespace win_error

struct ProcessEntry {
  std::uint32_t ProcessId = 0;
  std::u16string ImageName;  // the snapshot's image name, up to its first NUL
  // The session the process runs in (ProcessIdToSessionId); nothing where it cannot be told. Every logged-on user
  // has a session of their own, and services, tasks that run whether the user is logged on or not, and remote
  // shells run in session 0: a snapshot lists the processes of every session.
  std::optional<std::uint32_t> SessionId;
  // When the process was created (in the system's 100 ns units), as read when it was listed; nothing where it
  // could not be asked. What EndProcesses and ImagePathOf need to tell the process listed from another one that
  // took its id since (it ended, and its id was given again): a process keeps its creation time for its whole
  // life, whatever happens to the clock meanwhile (a time sync, a clock set back), so only the process listed
  // answers the same one later.
  std::optional<std::uint64_t> CreatedAt{};
};

// The longest path, in UTF-16 units, that Windows can open: its own counted strings hold no more. Every
// operation below refuses a longer path with FilenameTooLong before it reaches the system, whatever the path
// would come to once "." and ".." were taken out; so a longer path names no file, and only its length and its
// file name part (the name of the processes to end) still mean anything.
inline constexpr std::size_t LongestPath = 32767;

// Called with each piece of a file read, in order; the bytes are valid only during the call.
using PieceReceiver = std::function<void(std::string_view piece)>;

// A piece of ANSI text, decoded: the text, and how many bytes of the piece it took.
struct AnsiPiece {
  std::u16string Text;
  std::size_t Used = 0;
};

// Who a file is, whatever its name: the volume's serial number and the file's identifier there (the 128-bit one
// where the system has it, else the 64-bit index in the first eight bytes). A rewrite in place keeps it; a file
// written under another name and renamed over this one, or deleted and made again, brings its own. An identifier
// of all zeros is no identity: some network and user-mode file systems give it to every file.
struct FileIdentity {
  std::uint64_t Volume = 0;
  std::array<std::uint8_t, 16> Id{};
  bool Known() const { return Id != std::array<std::uint8_t, 16>{}; }
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What tells one version of a file from another without reading it: its size and its last write time (in the
// system's 100 ns units), and who the file is. Two stamps that differ mean the file was written, or another file
// put in its place, in between. Where either identity is unknown, only the size and the time are compared.
struct FileStamp {
  std::uint64_t Size = 0;
  std::uint64_t LastWriteTime = 0;
  FileIdentity Identity;
  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.Size == b.Size && a.LastWriteTime == b.LastWriteTime &&
           (!a.Identity.Known() || !b.Identity.Known() || a.Identity == b.Identity);
  }
};

// How a copy to a new file went. Where it failed, on which side: the source (opening or reading it, where its
// lock is another program's) or the new file (making, writing or flushing it, where a lock is on a file of ours:
// a scanner that opened the fresh copy).
struct CopyResult {
  WinError Error = win_error::Success;
  bool FailedOnNewFile = false;    // the error met the new file, not the source
  bool NewFileLeftBehind = false;  // the new file that the call made could not be removed again, and is still there
};

// How the removal of a file that must hold given bytes went.
struct RemovalResult {
  enum class Kind {
    Removed,
    Changed,  // the file holds other bytes (or another file holds the name): it stays
    Failed,   // see Error
  };
  Kind What = Kind::Failed;
  WinError Error = win_error::Success;
  static RemovalResult Removed() { return {Kind::Removed, win_error::Success}; }
  static RemovalResult Changed() { return {Kind::Changed, win_error::Success}; }
  static RemovalResult Failed(WinError error) { return {Kind::Failed, error}; }
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The full path of the running executable.
  virtual std::u16string ExecutablePath() = 0;
  // Reads what a file held when the reading began, from its start up to its size then, and hands those bytes to
  // `receive` in order, in pieces that are never empty and never longer than a small fixed size, however large the
  // file: no more than one piece is held at a time. A file that a writer keeps growing meanwhile is read to that
  // size only (what was written past it is not read), and one that never ends (a device, which has no size) is
  // read as empty: the reading always has a bound. Such a file holds more than was read by the end of the run, so
  // RemoveFileIfItHolds finds other bytes and leaves it for the next start. A file cut shorter meanwhile is read to
  // its end. Success once that size or the end has been reached; otherwise the error of opening or reading the
  // file, and then the pieces handed so far are not the whole file and must not be taken for it. The file stays
  // open to its writer and to deletion (shared for all) while it is read.
  virtual WinError ReadFileInPieces(const std::u16string& path, const PieceReceiver& receive) = 0;
  // Text in the system's ANSI code page, as UTF-16, for text that comes in pieces: decodes the longest start of
  // `bytes` that ends between two characters and says how many bytes that was; the rest (never more than the
  // first bytes of one character) belongs in front of the next piece. With `last` every byte is decoded. Pieces
  // decoded this way give exactly the text that the whole would.
  virtual AnsiPiece DecodeAnsi(std::string_view bytes, bool last) = 0;

  // The running processes of every session; empty when no snapshot could be taken.
  virtual std::vector<ProcessEntry> ListProcesses() = 0;
  virtual std::uint32_t CurrentProcessId() = 0;
  // The session this process runs in; nothing where it cannot be told.
  virtual std::optional<std::uint32_t> CurrentSessionId() = 0;
  // Asks every one of the processes, as ListProcesses listed them, to end (exit code 0), then waits until each has
  // really gone, for at most `bound` in all. Only the process that was listed is ended: one whose creation time
  // differs from the one it was listed with is another process that took its id since (the listed one ended, and
  // the system gave its id again); it is left alone, and the listed one counts as gone. A process whose creation
  // time could not be read, when it was listed or now, cannot be told from such a successor: it is not ended. One
  // result per process, in order: 0 when it has gone (also where it had gone before it could be opened),
  // otherwise why not (the error of opening or ending it, AccessDenied where it could not be told from a
  // successor, or WaitTimeout when it was still running at the bound).
  virtual std::vector<WinError> EndProcesses(std::span<const ProcessEntry> processes,
                                             std::chrono::milliseconds bound) = 0;
  // The full path of the file that the process, as ListProcesses listed it, runs; nothing where it cannot be
  // told (no right to ask, a process that has gone, or whose id another process has taken since it was listed).
  virtual std::optional<std::u16string> ImagePathOf(const ProcessEntry& process) = 0;

  // The absolute path that Windows makes of `path` before it reaches any file: '/' read as '\', a relative
  // path joined to the current folder, "." and ".." parts resolved, and the trailing dots and blanks of the last
  // part dropped. A path already in a literal form ("\\?\", or the "\??\" that the file calls take too) is left as
  // it stands. Then, where the path names an existing file or folder, each part written as its short (8.3) name
  // ("PROGRA~1", "APP~1.EXE") is given its long name, as the file system has it: the name its running copies
  // carry ("\??\" paths excepted, which only the file calls take). A path that names nothing keeps its parts.
  // Empty when the path cannot be resolved (empty, a NUL inside, or longer than Windows accepts).
  virtual std::u16string FullPath(const std::u16string& path) = 0;

  // Whether `path` names an existing file (links followed), with the reason where it does not: Success for a file;
  // FileNotFound or PathNotFound where nothing is there; Directory for a folder; otherwise the error of asking,
  // which may say nothing of the file (a network that does not answer for a moment, such as BadNetPath or
  // NetNameDeleted; no right to look).
  virtual WinError ProbeFile(const std::u16string& path) = 0;
  // True for an existing file that carries the read-only attribute.
  virtual bool IsReadOnly(const std::u16string& path) = 0;
  // Whether MoveReplacing could put a file in the place of `path`, asked without changing anything: Success where
  // nothing is there yet (whether its folder exists is not asked), or where a file is there that this user may
  // delete. Otherwise why not: Directory for a folder; AccessDenied for a read-only file, or one whose own
  // permissions (and its folder's) deny deleting it; SharingViolation where another program holds it open without
  // allowing deletion (which ending that program may clear); or the error of asking. A running program's image
  // may be deleted as far as this asks: what holds it is the program, which K ends.
  virtual WinError CanReplace(const std::u16string& path) = 0;
  // True only when the name at `path` is the one name of a plain file: an existing file (not a folder) that is no
  // reparse point (a symbolic link, a junction, a mount point, a file that a deduplication driver stands in for)
  // and has no hard link under another name. A cloud file (a placeholder that OneDrive and its kind keep in a
  // synced folder, a reparse point with a cloud tag) counts as a plain file: it is still the file its name shows.
  // The name itself is looked at, never what a link leads to. False for anything else, and wherever it cannot be
  // told.
  virtual bool IsPlainFileWithOneName(const std::u16string& path) = 0;
  // True only when the name at `name` is a hard link of the file that `file` names: the name itself is no reparse
  // point (no link of any kind), and it leads to the very file that `file` leads to (links followed there), which
  // has more than one name; same volume and a known file identifier. False for anything else, and wherever it
  // cannot be told (an identity of all zeros, a file that cannot be opened).
  virtual bool IsHardLinkOf(const std::u16string& name, const std::u16string& file) = 0;
  // True when both paths name one existing file (same volume and file identifier), whatever their spelling. Never
  // true for two different files: where the file system gives no identity (identifier 0, as some network and
  // user-mode file systems give every file), only one final path (links followed, as the file system spells it)
  // makes them one, and two names of one such file may be taken for two files.
  virtual bool SameFile(const std::u16string& first, const std::u16string& second) = 0;
  // True only when both files could be read to their ends and hold the same bytes. Read shared for all, as far as
  // the first difference; false wherever either cannot be read.
  virtual bool SameContents(const std::u16string& first, const std::u16string& second) = 0;
  // Copies `source` to `newPath`, which must not exist yet (FileAlreadyExists otherwise), and flushes the copy to disk.
  // On failure, nothing that this call did not make is touched: a copy that fails before it has made the file (the
  // source cannot be opened, the name is taken) removes nothing, for the name may by then be another program's
  // file. What it made is removed again; only where someone holds that file of ours (a scanner reading the fresh
  // copy without allowing deletion) does it stay, and the result says so.
  virtual CopyResult CopyToNewFile(const std::u16string& source, const std::u16string& newPath) = 0;
  // Puts `from` (a file already flushed to disk) in the place of `to` in one step, replacing an existing `to`:
  // `to` names the old file or the new one at every moment. Where the system can (Windows 10 1709 and later, on NTFS), also a
  // `to` that another program holds open while it allows deleting; that program keeps the old file until it
  // closes it. On failure `to` is as it was.
  virtual WinError MoveReplacing(const std::u16string& from, const std::u16string& to) = 0;
  virtual WinError RemoveFile(const std::u16string& path) = 0;
  // Gives the existing file at `existing` the further name `newName` (a hard link, in the same folder): one file under
  // both names, its bytes, attributes and times those of either, and each name removed on its own, the file going only
  // with its last name. `existing` itself is taken, never followed: a name that is a symbolic link, a junction or any
  // other reparse point is refused (AccessDenied), for the second name would be one of the link, not of its file.
  // `newName` must not exist yet (AlreadyExists or FileAlreadyExists otherwise): what lies there is never touched.
  // Nothing is made on failure, and nothing of the file changes either way (its last-write time, its attributes; the
  // change time that NTFS keeps for its count of names aside). Refused where the file system keeps one name per file
  // (FAT and exFAT answer ERROR_INVALID_FUNCTION, 1), where a share will not make hard links (ERROR_NOT_SUPPORTED, 50,
  // or AccessDenied), where the file's own permissions deny writing its attributes (AccessDenied), where a file holds
  // 1024 names already (ERROR_TOO_MANY_LINKS, 1142), and for a name too long (FilenameTooLong).
  virtual WinError MakeHardLink(const std::u16string& existing, const std::u16string& newName) = 0;
  // Removes the file at `path` only while it holds exactly the bytes that `expected` describes. It is opened for
  // reading and deleting, shared for all; its bytes (as many as its size when the comparison begins) are read and
  // compared through that handle, and it is deleted through the same handle, so that no other file can take its
  // name between the comparison and the removal; one that has grown by the time it is marked for deletion holds
  // more than was compared, and stays (Changed). A
  // read-only attribute is taken off for the removal only where the file has no other name (taken off a file
  // with hard links, it would go from the other names too: such a file stays), and put back where the removal
  // then fails. Removed; Changed where it holds other bytes (it stays as it is); otherwise Failed with the
  // error: SharingViolation while another program holds it without allowing deletion, which clears when that
  // program lets go; AccessDenied where it may not be deleted, or is being deleted already, which does not.
  virtual RemovalResult RemoveFileIfItHolds(const std::u16string& path, const ContentDigest& expected) = 0;
  // Takes the read-only attribute off the file, leaving its other attributes as they were.
  virtual WinError ClearReadOnly(const std::u16string& path) = 0;
  // The stamp of an existing file (links followed); nothing when it cannot be read.
  virtual std::optional<FileStamp> StampOf(const std::u16string& path) = 0;
  // True when `path` lies on a drive of this machine (a fixed, removable or RAM disk, or a CD): what this
  // machine's process list shows is then all that can be at work on its files. False on a network share (a
  // "\\server\share" path, or a drive letter mapped to one), where another machine's programs may be, and wherever
  // it cannot be told. The folder that holds `path` counts as the system reaches it: one reached through a
  // directory link (a junction, a symbolic link) that leads to a share is on the network, whatever the drive
  // letter it is written under. Where that folder cannot be opened (it does not exist), its path alone decides;
  // where it can be opened but the system will not name the path it reaches it by (a part of the way that this
  // user may not read, a share that refuses the question), it cannot be told.
  virtual bool IsOnLocalDrive(const std::u16string& path) = 0;
  // The names (not paths) of the files directly in `folder`, folders left out. `folder` ends in a separator ("\",
  // "/" or ":"), or is empty for the current folder. Empty when it cannot be listed.
  virtual std::vector<std::u16string> FilesIn(const std::u16string& folder) = 0;

  // A monotonic clock and a pause, for bounded retries.
  virtual std::chrono::milliseconds Now() = 0;
  virtual void Pause(std::chrono::milliseconds duration) = 0;

  // True when a box or window of this process can be seen, and so answered, by someone: its window station is the
  // interactive one, in a session that a user sees. False in a window station that no one sees (a service, a
  // scheduled task that runs whether the user is logged on or not, a remote shell), and in session 0 whatever its
  // window station says (an interactive service's is marked visible, yet no user has seen session 0 since
  // Windows Vista): a box there would wait for ever. True when it cannot be told.
  virtual bool CanShowBoxes() = 0;
  // A modal box with the text and one OK button, brought to the front and kept above other windows; returns when
  // the user dismisses it.
  virtual void ShowNotice(const std::u16string& text) = 0;
  // Asks the shell to open the file (a program starts, a document opens in its program), as "open", shown
  // normally, without parameters or a folder of its own. Never shows a box of its own (an error is returned
  // instead), and returns once the start has been handed over: it does not wait for the program. It may still wait
  // on a prompt that the system puts before the start (elevation, the warning for a downloaded file).
  virtual WinError OpenWithShell(const std::u16string& path) = 0;
  // The system's text for an error code, without a trailing line break.
  virtual std::u16string ErrorText(WinError error) = 0;
};

}  // namespace quiven
