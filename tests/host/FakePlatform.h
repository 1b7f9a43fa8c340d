#pragma once
// A recording stand-in for the operating system: files in memory, a process table, a clock that moves only when
// paused, a log of every call in order, and faults injected into any operation at chosen calls.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace quiven::test {

// The operations that can fail, each with its own call counter.
enum class Op {
  ReadFileInPieces,
  ListProcesses,
  EndProcesses,
  FullPath,
  FileExists,
  IsReadOnly,
  IsPlainFileWithOneName,
  SameFile,
  CopyToNewFile,
  MoveReplacing,
  RemoveFile,
  ClearReadOnly,
  StampOf,
  IsOnLocalDrive,
  FilesIn,
  OpenWithShell,
};

const char* OpName(Op op);

// Makes calls `First` to `Last` (1-based, inclusive) of `Operation` fail with `Error`. What "fail" means for an
// operation without an error code: FileExists, IsReadOnly, IsPlainFileWithOneName and SameFile answer false (the
// file could not be opened), FullPath answers nothing (the path cannot be resolved), ListProcesses finds nothing
// (no snapshot), EndProcesses ends none and reports `Error` for each, StampOf answers nothing, IsOnLocalDrive
// cannot tell (false) and FilesIn lists nothing.
struct Fault {
  static constexpr std::uint32_t Forever = UINT32_MAX;
  Op Operation;
  std::uint32_t First = 1;
  std::uint32_t Last = 1;
  WinError Error = win_error::AccessDenied;
};

class FakePlatform final : public Platform {
 public:
  static constexpr std::uint32_t OwnProcessId = 7;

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
  // A running process; while it runs, `mappedFile` (its image) can be neither replaced nor removed.
  void AddProcess(std::uint32_t id, const std::u16string& imageName, const std::u16string& mappedFile = {});
  // A process that ignores being ended (another user's, or one of higher rights): access denied.
  void MakeUnendable(std::uint32_t id);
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
  // Files answer an identifier of all zeros, as some network and user-mode file systems do.
  void HideFileIdentities() { hideIdentities_ = true; }
  // Whether a box can be seen (CanShowBoxes); by default it can.
  void SetBoxesSeen(bool seen) { boxesSeen_ = seen; }
  // Runs at every removal of `path`, before it: a program that holds or rewrites the file meanwhile.
  void OnRemove(std::function<void(const std::u16string& path)> action) { onRemove_ = std::move(action); }
  // Runs while the notice is open, as if the user took that long: what happens on the machine meanwhile.
  void WhileNoticeShown(std::function<void()> action) { whileNotice_ = std::move(action); }
  // Runs at every copy from `source`, before the copy: a program that writes or holds the file meanwhile.
  void OnCopyFrom(std::function<void(std::uint32_t copy)> action) { onCopy_ = std::move(action); }

  // --- Looking at the result ---------------------------------------------------------------------------------
  std::optional<std::string> Content(const std::u16string& path) const;
  bool Exists(const std::u16string& path) const { return Content(path).has_value(); }
  // Paths of every file whose name ends with `suffix` (as stored, in upper case).
  std::vector<std::u16string> FilesEndingWith(std::u16string_view suffix) const;
  bool IsRunning(std::uint32_t id) const;
  bool IsReadOnlyFile(const std::u16string& path) const;
  const std::vector<std::string>& Log() const { return log_; }
  // The notices shown, as UTF-16 (the log escapes what is not ASCII).
  const std::vector<std::u16string>& Notices() const { return notices_; }
  std::uint32_t Calls(Op op) const;
  std::chrono::milliseconds Clock() const { return now_; }
  // How many calls failed by injection, and how many injected faults no call ever reached.
  std::uint32_t FaultsTriggered() const { return faultsTriggered_; }
  std::uint32_t UnreachedFaults() const;

  // --- Platform ----------------------------------------------------------------------------------------------
  std::u16string ExecutablePath() override;
  using Platform::ReadFileInPieces;
  WinError ReadFileInPieces(const std::u16string& path, const PieceReceiver& receive,
                            std::optional<FileStamp>& stamp) override;
  AnsiPiece DecodeAnsi(std::string_view bytes, bool last) override;
  std::vector<ProcessEntry> ListProcesses() override;
  std::uint32_t CurrentProcessId() override;
  std::vector<WinError> EndProcesses(std::span<const std::uint32_t> processIds,
                                     std::chrono::milliseconds bound) override;
  std::u16string FullPath(const std::u16string& path) override;
  bool FileExists(const std::u16string& path) override;
  bool IsReadOnly(const std::u16string& path) override;
  bool IsPlainFileWithOneName(const std::u16string& path) override;
  bool SameFile(const std::u16string& first, const std::u16string& second) override;
  WinError CopyToNewFile(const std::u16string& source, const std::u16string& newPath) override;
  WinError MoveReplacing(const std::u16string& from, const std::u16string& to) override;
  WinError RemoveFile(const std::u16string& path) override;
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
  };
  FileStamp StampOfFile(const File& file) const;
  struct Process {
    std::uint32_t Id;
    std::u16string ImageName;
    std::u16string MappedFile;
    bool Unendable = false;
  };

  // Counts the call and answers the error of the fault that covers it, if any.
  std::optional<WinError> NextCall(Op op);
  void Record(std::string entry) { log_.push_back(std::move(entry)); }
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
  };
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
  std::function<void(const std::u16string&)> onRemove_;
  bool hideIdentities_ = false;
  bool boxesSeen_ = true;
  std::uint64_t identities_ = 0;
  std::function<void(std::uint32_t)> onCopy_;
  std::uint32_t copies_ = 0;
  std::uint64_t writes_ = 0;
  std::vector<std::string> log_;
  std::vector<std::u16string> notices_;
};

// A path as the fake stores it and FilesEndingWith gives it back: ASCII letters in upper case.
std::u16string UpperCaseKey(std::u16string_view path);

// Readable text of a UTF-16 string for logs and failure messages (non-ASCII as \uXXXX).
std::string Narrow(std::u16string_view text);

}  // namespace quiven::test
