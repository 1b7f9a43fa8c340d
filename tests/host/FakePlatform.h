#pragma once
// A recording stand-in for the operating system: files in memory, a process table, a clock that moves only when
// paused, a log of every call in order, and faults injected into any operation at chosen calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace quiven::test {

// A path as the fake stores it and FilesEndingWith gives it back: ASCII letters in upper case.
std::u16string UpperCaseKey(std::u16string_view path);

// Readable text of a UTF-16 string for logs and failure messages (non-ASCII as \uXXXX).
std::string Narrow(std::u16string_view text);

// The operations that can fail, each with its own call counter.
enum class Op {
  ReadFileInPieces,
  ListProcesses,
  EndProcesses,
  FullPath,
  ProbeFile,
  IsReadOnly,
  CanReplace,
  IsPlainFileWithOneName,
  SameFile,
  SameContents,
  CopyToNewFile,
  MoveReplacing,
  RemoveFile,
  RemoveFileIfItHolds,
  ClearReadOnly,
  StampOf,
  IsOnLocalDrive,
  FilesIn,
  OpenWithShell,
  ImagePathOf,
  MakeHardLink,
  IsHardLinkOf,
};

const char* OpName(Op op);

// A moment on the road of a run, as the fake sees it: the moment the `Calls`-th call of `Operation` is made (that
// call itself counts as made from then on), or, made by Notice, the moment the `Calls`-th notice is shown.
struct Moment {
  Op Operation{};
  std::uint32_t Calls = 1;
  bool OfTheNotice = false;
  static Moment Call(Op op, std::uint32_t calls = 1) { return {op, calls, false}; }
  static Moment Notice(std::uint32_t shown = 1) { return {Op{}, shown, true}; }
};

// Makes calls `First` to `Last` (1-based, inclusive) of `Operation` fail with `Error`; or, with `Until`, every call
// made while the clock is before it (a lock that someone lets go of after a while). With `Path`, `From` or
// `Before`, only the calls that name that path and are made from that moment on, and before that other one, are
// counted for `First` and `Last`: a fault named by the file and the moment it meets stays on the call it names
// when calls are added before it, where an ordinal of all the operation's calls would move to another call. What "fail" means for an
// operation without an error code: IsReadOnly, IsPlainFileWithOneName, IsHardLinkOf, SameFile and
// SameContents answer false (the file could not be opened), FullPath answers nothing (the path cannot be resolved),
// ListProcesses finds nothing (no snapshot), EndProcesses ends none and reports `Error` for each, StampOf answers
// nothing, IsOnLocalDrive cannot tell (false) and FilesIn lists nothing. RemoveFileIfItHolds fails with `Error`.
// With `Path`, `From` or `Before`, only the calls that name that path and are made from that moment on, and before
// that other one, are counted for `First` and `Last`: a fault named by the file and the moment it meets stays on
// the call it names when calls are added before it, where an ordinal of all the operation's calls would move to
// another call.
struct Fault {
  static constexpr std::uint32_t Forever = UINT32_MAX;
  Op Operation;
  std::uint32_t First = 1;
  std::uint32_t Last = 1;
  WinError Error = win_error::AccessDenied;
  // CopyToNewFile only: the error met the new file (a scanner holding the fresh copy), not the source; with
  // `NewFileLeftBehind`, the file that the copy made stays behind, held until `HeldFor` has passed.
  bool FailedOnNewFile = false;
  bool NewFileLeftBehind = false;
  std::chrono::milliseconds HeldFor{0};
  std::optional<std::chrono::milliseconds> Until{};
  // Only calls that name this path (either path of a call that names two), compared as Windows compares names;
  // an operation that names no path never matches.
  std::optional<std::u16string> Path{};
  // Only calls made from this moment on.
  std::optional<Moment> From{};
  // Only calls made before this moment.
  std::optional<Moment> Before{};
};

class FakePlatform final : public Platform {
 public:
  static constexpr std::uint32_t OwnProcessId = 7;
  static constexpr std::uint32_t OwnSession = 1;

  explicit FakePlatform(std::u16string executablePath = u"C:\\Quiven\\Quiven.exe");

  // --- Setting the scene -------------------------------------------------------------------------------------
  // Creates or overwrites a file (its folder comes into being with it).
  void AddFile(const std::u16string& path, std::string bytes, bool readOnly = false);
  void AddFolder(const std::u16string& path);
  // Makes `alias` a second spelling of the existing file `path` (a short name, a hard link, another drive
  // mapping): both name one file, and what happens to one shows at the other.
  void AddAlias(const std::u16string& alias, const std::u16string& path);
  // Makes `link` another name of the existing file `path`, as a hard link does: one file with two names, its
  // content and its attributes shared, each name removed on its own.
  void AddHardLink(const std::u16string& link, const std::u16string& path);
  // Makes `link` a symbolic link to the existing file `path`: opened, read or given attributes through it, the
  // file is reached; removed, the link itself goes.
  void AddSymbolicLink(const std::u16string& link, const std::u16string& path);
  // From now on someone (a scanner) holds every file, shared for delete: a removed file's name stays taken until
  // that handle closes, and a new file under it fails with access denied. That is Windows' answer (before
  // Windows 10 1903, and on FAT, exFAT and network shares always); Wine's is "the file exists".
  void HoldRemovedNames() { holdRemovedNames_ = true; }
  // A running process; while it runs, `mappedFile` (its image) can be neither replaced nor removed. It runs in
  // this process's session unless told another (nothing: the session cannot be told).
  void AddProcess(std::uint32_t id, const std::u16string& imageName, const std::u16string& mappedFile = {},
                  std::optional<std::uint32_t> session = OwnSession);
  // Someone holds the file without allowing deletion until the clock reaches `until` (for ever without it): it
  // can be neither removed nor replaced meanwhile, and a removal through a handle fails with a sharing violation.
  void Hold(const std::u16string& path, std::optional<std::chrono::milliseconds> until = std::nullopt);
  // The file's own permissions deny deleting it (Windows: a file in a writable folder whose ACL refuses DELETE).
  void DenyDeleting(const std::u16string& path);
  // Sets or takes off the read-only attribute of an existing file.
  void SetReadOnly(const std::u16string& path, bool readOnly);
  // A process that ignores being ended (another user's, or one of higher rights): access denied.
  void MakeUnendable(std::uint32_t id);
  // A process that is asked to end and is still running at the bound (WaitTimeout): it stays.
  void MakeSlowToEnd(std::uint32_t id);
  // Which file a process runs cannot be told (ImagePathOf answers nothing), as for one of higher rights.
  void HideImagePath(std::uint32_t id);
  // This process's own session cannot be told (CurrentSessionId answers nothing).
  void HideOwnSession() { ownSessionHidden_ = true; }
  // A process ends by itself, or another program ends it: nothing is recorded.
  void StopProcess(std::uint32_t id);
  // Makes the drive (e.g. u"N:") one mapped to a network share, or a folder (u"C:\\Apps\\Linked\\") one reached
  // through a directory link that leads to a share. "\\server\share" paths are on the network anyway; every other
  // path is on a local drive.
  void MapNetworkDrive(const std::u16string& drive) { networkDrives_.push_back(drive); }
  // How Windows resolves `written` (a relative path, '/' separators, trailing dots or blanks, the short (8.3) names
  // of an existing file): FullPath answers `full`. Any other path is taken as already full and answered as it
  // stands.
  void ResolveAs(const std::u16string& written, const std::u16string& full) { fullPaths_[written] = full; }
  void Inject(const Fault& fault) { faults_.push_back({fault, false}); }
  // Files are read in pieces of this many bytes (the last one shorter).
  void SetReadPieceSize(std::size_t bytes) { readPieceSize_ = bytes; }
  // Reading fails with `error` once `bytes` have been handed over (a disk that fails in the middle of a file).
  void FailReadingAfter(std::size_t bytes, WinError error) { readFailure_ = ReadFailure{bytes, error}; }
  // The ANSI code page becomes a double-byte one, like Shift-JIS: a byte from 0x81 on leads, and the byte after
  // it, whatever it looks like alone (a '\\' or a line break), is the rest of the same character. By default each
  // byte is the code unit of the same number, as code page 1252 is for the bytes the tests use.
  void UseDoubleByteAnsi() { doubleByteAnsi_ = true; }
  // Writes new bytes into an existing file in place: the same file (its identity kept), a new version.
  void RewriteFile(const std::u16string& path, std::string bytes);
  // Deletes a file, as another program would: nothing is recorded.
  void Delete(const std::u16string& path);
  // Files answer an identifier of all zeros, as some network and user-mode file systems do.
  void HideFileIdentities() { hideIdentities_ = true; }
  // Whether a box can be seen (CanShowBoxes); by default it can.
  void SetBoxesSeen(bool seen) { boxesSeen_ = seen; }
  // Runs at every removal of `path` (RemoveFile and RemoveFileIfItHolds), before it: a program that holds or rewrites
  // the file meanwhile.
  void OnRemove(std::function<void(const std::u16string& path)> action) { onRemove_ = std::move(action); }
  // Runs after each piece that ReadFileInPieces hands over: a writer that goes on writing the file meanwhile. The
  // reading hands what the file held when it began, as the real one does.
  void WhileReading(std::function<void()> action) { whileReading_ = std::move(action); }
  // From now on, the next `times` removals of names that MakeHardLink made fail with `error` (every one, without
  // `times`): someone holds the file (SharingViolation), or it may not be deleted (AccessDenied).
  void RefuseRemovingLinksMade(WinError error, std::uint32_t times = UINT32_MAX) {
    linkRemovalRefusal_ = LinkRemovalRefusal{error, times};
  }
  // Runs while the notice is open, as if the user took that long: what happens on the machine meanwhile.
  void WhileNoticeShown(std::function<void()> action) { whileNotice_ = std::move(action); }
  // Runs at every copy from `source`, before the copy: a program that writes or holds the file meanwhile.
  void OnCopyFrom(std::function<void(std::uint32_t copy)> action) { onCopy_ = std::move(action); }
  // Every call beyond this many throws: a run that never ends is a fault the tests must see, not a hang.
  void LimitCalls(std::uint64_t calls) { callLimit_ = calls; }
  // From now on calls are counted, and those that change files recorded (Changes), but no log is written: for
  // the tests that run a million runs.
  void Quiet() { quiet_ = true; }

  // --- Looking at the result ---------------------------------------------------------------------------------
  std::optional<std::string> Content(const std::u16string& path) const;
  bool Exists(const std::u16string& path) const { return Content(path).has_value(); }
  // Paths of every file whose name ends with `suffix` (as stored, in upper case).
  std::vector<std::u16string> FilesEndingWith(std::u16string_view suffix) const;
  bool IsRunning(std::uint32_t id) const;
  bool IsReadOnlyFile(const std::u16string& path) const;
  const std::vector<std::string>& Log() const { return log_; }
  // A file as the tests compare it: bytes, attribute, names, who it is, when it was last written.
  struct FileState {
    std::string Bytes;
    bool ReadOnly = false;
    std::uint32_t Names = 1;
    std::uint64_t Identity = 0;
    std::uint64_t Written = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
  };
  // Every file by its key (the path in upper case).
  std::map<std::u16string, FileState> Files() const;
  // The processes running now: id, image name, session.
  std::vector<ProcessEntry> Running() const;
  // Each launch through the shell: the path, and the processes that ran at that moment.
  struct Launch {
    std::u16string Path;
    std::vector<ProcessEntry> Running;
    bool FileThere = false;  // whether a file was there to start
  };
  const std::vector<Launch>& Launches() const { return launches_; }
  // The processes ended, as listed when they were ended.
  const std::vector<ProcessEntry>& Ended() const { return ended_; }
  // Each call that may change a file (CopyToNewFile's new path, MoveReplacing's `to`, RemoveFile, ClearReadOnly,
  // RemoveFileIfItHolds, MakeHardLink's new name), in order, with the key of the path it names and whether a notice had
  // been shown by then.
  struct Change {
    Op Operation;
    std::u16string Key;
    bool AfterNotice = false;
  };
  const std::vector<Change>& Changes() const { return changes_; }
  // The notices shown, as UTF-16 (the log escapes what is not ASCII).
  const std::vector<std::u16string>& Notices() const { return notices_; }
  std::uint32_t Calls(Op op) const;
  std::chrono::milliseconds Clock() const { return now_; }
  // How many calls failed by injection, and how many injected faults no call ever reached.
  std::uint32_t FaultsTriggered() const { return faultsTriggered_; }
  std::uint32_t UnreachedFaults() const;

  // --- Platform ----------------------------------------------------------------------------------------------
  std::u16string ExecutablePath() override;
  WinError ReadFileInPieces(const std::u16string& path, const PieceReceiver& receive) override;
  AnsiPiece DecodeAnsi(std::string_view bytes, bool last) override;
  std::vector<ProcessEntry> ListProcesses() override;
  std::uint32_t CurrentProcessId() override;
  std::optional<std::uint32_t> CurrentSessionId() override;
  std::vector<WinError> EndProcesses(std::span<const ProcessEntry> processes,
                                     std::chrono::milliseconds bound) override;
  std::optional<std::u16string> ImagePathOf(const ProcessEntry& process) override;
  std::u16string FullPath(const std::u16string& path) override;
  WinError ProbeFile(const std::u16string& path) override;
  bool IsReadOnly(const std::u16string& path) override;
  WinError CanReplace(const std::u16string& path) override;
  bool IsPlainFileWithOneName(const std::u16string& path) override;
  bool IsHardLinkOf(const std::u16string& name, const std::u16string& file) override;
  bool SameFile(const std::u16string& first, const std::u16string& second) override;
  bool SameContents(const std::u16string& first, const std::u16string& second) override;
  CopyResult CopyToNewFile(const std::u16string& source, const std::u16string& newPath) override;
  WinError MoveReplacing(const std::u16string& from, const std::u16string& to) override;
  WinError RemoveFile(const std::u16string& path) override;
  WinError MakeHardLink(const std::u16string& existing, const std::u16string& newName) override;
  RemovalResult RemoveFileIfItHolds(const std::u16string& path, const ContentDigest& expected) override;
  WinError ClearReadOnly(const std::u16string& path) override;
  std::optional<FileStamp> StampOf(const std::u16string& path) override;
  bool IsOnLocalDrive(const std::u16string& path) override;
  std::vector<std::u16string> FilesIn(const std::u16string& folder) override;
  std::chrono::milliseconds Now() override;
  void Pause(std::chrono::milliseconds duration) override;
  bool CanShowBoxes() override;
  void ShowNotice(const std::u16string& text) override;
  WinError OpenWithShell(const std::u16string& path) override;
  std::u16string ErrorText(WinError error) override;

 private:
  struct File {
    std::string Bytes;
    bool ReadOnly = false;
    std::uint64_t Written = 0;  // the last write time, from a counter that every AddFile advances
    std::uint32_t Names = 1;    // hard links count here; aliases (other spellings of one name) do not
    std::uint64_t Identity = 0;  // who the file is: every AddFile makes a new file, RewriteFile keeps it
    bool DenyDelete = false;
    // Held by someone without sharing delete until then (nothing: for ever).
    bool Held = false;
    std::optional<std::chrono::milliseconds> HeldUntil{};
  };
  bool IsHeld(const File& file) const { return file.Held && (!file.HeldUntil || now_ < *file.HeldUntil); }
  FileStamp StampOfFile(const File& file) const;
  struct Process {
    std::uint32_t Id;
    std::u16string ImageName;
    std::u16string MappedFile;
    std::optional<std::uint32_t> Session;
    bool Unendable = false;
    bool SlowToEnd = false;
    bool ImageHidden = false;
  };

  // Counts the call and answers the fault that covers it, if any. `path` and `second`: the paths the call names.
  const Fault* NextFault(Op op, std::u16string_view path = {}, std::u16string_view second = {});
  std::optional<WinError> NextCall(Op op, std::u16string_view path = {}, std::u16string_view second = {}) {
    const Fault* fault = NextFault(op, path, second);
    return fault ? std::optional(fault->Error) : std::nullopt;
  }
  // Records a call: its parts joined, texts as Narrow gives them. Quiet, only counted.
  template <typename... Parts>
  void Record(const Parts&... parts) {
    if (++callCount_ > callLimit_) throw std::runtime_error("the run made more calls than any run may");
    if (quiet_) return;
    std::string entry;
    (Append(entry, parts), ...);
    log_.push_back(std::move(entry));
  }
  static void Append(std::string& entry, std::string_view part) { entry += part; }
  static void Append(std::string& entry, const std::u16string& part) { entry += Narrow(part); }
  void Changed(Op op, const std::u16string& path) { changes_.push_back({op, UpperCaseKey(path), !notices_.empty()}); }
  std::shared_ptr<File> Find(const std::u16string& path) const;
  bool FolderExists(const std::u16string& path) const;
  bool IsMapped(const std::u16string& path) const;
  bool IsSymbolicLink(const std::u16string& path) const;

  std::u16string executablePath_;
  // Keyed by the path in upper case: Windows file names ignore case. Aliases share one File.
  std::map<std::u16string, std::shared_ptr<File>> files_;
  std::vector<std::u16string> folders_;
  std::vector<std::u16string> symbolicLinks_;  // keys of names that are symbolic links
  bool holdRemovedNames_ = false;
  std::vector<std::u16string> removedButHeld_;  // keys of names whose removed file someone still holds
  std::vector<Process> processes_;
  std::map<std::u16string, std::u16string> fullPaths_;
  struct InjectedFault {
    Fault What;
    bool Reached;
    std::uint32_t Matched = 0;  // the calls that its path and its moments let through so far
  };
  bool HasCome(const Moment& moment) const;
  std::vector<InjectedFault> faults_;
  std::map<Op, std::uint32_t> calls_;
  std::uint32_t faultsTriggered_ = 0;
  std::chrono::milliseconds now_{1'000'000};
  std::vector<std::u16string> networkDrives_;
  std::size_t readPieceSize_ = 4096;
  struct ReadFailure {
    std::size_t After;
    WinError Error;
  };
  std::optional<ReadFailure> readFailure_;
  bool doubleByteAnsi_ = false;
  std::function<void()> whileNotice_;
  std::function<void()> whileReading_;
  std::function<void(const std::u16string&)> onRemove_;
  bool hideIdentities_ = false;
  bool boxesSeen_ = true;
  std::uint64_t identities_ = 0;
  std::function<void(std::uint32_t)> onCopy_;
  std::uint32_t copies_ = 0;
  std::uint64_t callLimit_ = 1'000'000;
  std::uint64_t callCount_ = 0;
  bool quiet_ = false;
  bool ownSessionHidden_ = false;
  std::vector<std::u16string> linksMade_;  // keys of the names that MakeHardLink made
  struct LinkRemovalRefusal {
    WinError Error;
    std::uint32_t Times;
  };
  std::optional<LinkRemovalRefusal> linkRemovalRefusal_;
  std::vector<Change> changes_;
  std::vector<Launch> launches_;
  std::vector<ProcessEntry> ended_;
  std::uint64_t writes_ = 0;
  std::vector<std::string> log_;
  std::vector<std::u16string> notices_;
};

}  // namespace quiven::test
