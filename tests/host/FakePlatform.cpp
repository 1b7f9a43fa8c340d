/*
 * Keeps a file system, a process list and a clock in memory, so that the engine can be run against
 * scenes a test sets up. Names map to shared File objects under upper-case keys, so hard links,
 * aliases and symbolic links are several keys to one object, and two names mean the same file when
 * their pointers are equal. Most operations record themselves in the log, then ask for an injected
 * fault, and then act on the scene by rules that follow Windows. Time moves in the shown
 * operations by Pause and by processes that are slow to end, never by real waiting.
 */
#include "tests/host/FakePlatform.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/ErrorKinds.h"

namespace quiven::test {

namespace {

// Gives the process ids with commas between them for the log: ids 4 and 12 give "4,12", an empty
// span gives an empty string.
std::string Join(std::span<const ProcessEntry> processes) {
  std::string text;
  for (const ProcessEntry& process : processes) {
    if (!text.empty()) text += ',';
    text += std::to_string(process.ProcessId);
  }
  return text;
}

// Windows compares file names without regard to case, and reads '/' as '\\'; ASCII is enough for these tests.
// The fake has its own path helpers so that a fault in the engine's cannot hide itself by agreeing with the fake.
std::u16string Key(std::u16string_view path) {
  // Works on a copy, unit by unit, so the length stays the same: "c:/app/x.exe" becomes
  // "C:\APP\X.EXE". Letters outside a to z keep their case.
  std::u16string key(path);
  for (char16_t& unit : key) {
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
    if (unit == u'/') unit = u'\\';
  }
  return key;
}

// Returns the folder with its closing separator, the form in which folders_ holds folders:
// "C:\App\x.exe" gives "C:\App\", "C:x.exe" gives "C:", and a bare name gives an empty string,
// which FolderExists takes for the current folder.
std::u16string FolderOf(std::u16string_view path) {
  const auto separator = path.find_last_of(u"\\/:");
  return separator == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, separator + 1));
}

// The counterpart of FolderOf: what follows the last separator, or the whole path when it has
// none. The two results put together are the path again.
std::u16string NameOf(std::u16string_view path) {
  const auto separator = path.find_last_of(u"\\/:");
  return std::u16string(separator == std::u16string_view::npos ? path : path.substr(separator + 1));
}

}  // namespace

std::u16string UpperCaseKey(std::u16string_view path) { return Key(path); }

std::string Narrow(std::u16string_view text) {
  std::string out;
  for (const char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F) {
      out.push_back(static_cast<char>(unit));
    } else {
      // Backslash, u, four digits and the closing null take seven places; a char16_t never needs
      // more than four digits.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit));
      out += escaped;
    }
  }
  return out;
}

// The switch has no default label, so that a compiler that warns about unhandled enumerators can
// point at an operation added without a name here.
const char* OpName(Op op) {
  switch (op) {
    case Op::ReadFileInPieces: return "ReadFileInPieces";
    case Op::ListProcesses: return "ListProcesses";
    case Op::EndProcesses: return "EndProcesses";
    case Op::FullPath: return "FullPath";
    case Op::ProbeFile: return "ProbeFile";
    case Op::IsReadOnly: return "IsReadOnly";
    case Op::CanReplace: return "CanReplace";
    case Op::IsPlainFileWithOneName: return "IsPlainFileWithOneName";
    case Op::SameFile: return "SameFile";
    case Op::SameContents: return "SameContents";
    case Op::CopyToNewFile: return "CopyToNewFile";
    case Op::MoveReplacing: return "MoveReplacing";
    case Op::RemoveFile: return "RemoveFile";
    case Op::RemoveFileIfItHolds: return "RemoveFileIfItHolds";
    case Op::ClearReadOnly: return "ClearReadOnly";
    case Op::StampOf: return "StampOf";
    case Op::IsOnLocalDrive: return "IsOnLocalDrive";
    case Op::FilesIn: return "FilesIn";
    case Op::OpenWithShell: return "OpenWithShell";
    case Op::ImagePathOf: return "ImagePathOf";
    case Op::MakeHardLink: return "MakeHardLink";
    case Op::IsHardLinkOf: return "IsHardLinkOf";
  }
  return "?";
}

// Starts the scene with the updater's own image and a process that runs it. From then on IsMapped
// holds for that path, so MoveReplacing and RemoveFile refuse it as Windows does for a running
// program. The member is used in the body because the parameter has been moved from.
FakePlatform::FakePlatform(std::u16string executablePath) : executablePath_(std::move(executablePath)) {
  AddFile(executablePath_, "updater image");
  AddProcess(OwnProcessId, NameOf(executablePath_), executablePath_);
}

// Puts a new File under the name, with a fresh write number and a fresh identity, even when the
// name was there before. To change the bytes and keep the identity, use RewriteFile. The folder of
// the path is added with it, but not the folders above that one.
void FakePlatform::AddFile(const std::u16string& path, std::string bytes, bool readOnly) {
  AddFolder(FolderOf(path));
  files_[Key(path)] = std::make_shared<File>(File{std::move(bytes), readOnly, ++writes_, 1, ++identities_});
}

// Changes the shared object in place, so each name of the file shows the new bytes and write
// number while the identity stays. A missing file is a mistake in the test's scene and throws,
// rather than passing as a result of the engine.
void FakePlatform::RewriteFile(const std::u16string& path, std::string bytes) {
  const auto file = Find(path);
  if (!file) throw std::logic_error("no file to rewrite: " + Narrow(path));
  file->Bytes = std::move(bytes);
  file->Written = ++writes_;
}

// Takes the name away without any of the refusals of RemoveFile: a held, read-only or running file
// goes too. The name count drops while other hard links remain, so that they see the right number.
void FakePlatform::Delete(const std::u16string& path) {
  const auto file = Find(path);
  if (!file) throw std::logic_error("no file to delete: " + Narrow(path));
  if (file->Names > 1) --file->Names;
  files_.erase(Key(path));
}

// Builds the stamp from the size, the write number in place of a time, and the identity. With
// identities hidden, the Identity field keeps its default value, as on a volume that cannot tell
// one.
FileStamp FakePlatform::StampOfFile(const File& file) const {
  FileStamp stamp;
  stamp.Size = file.Bytes.size();
  stamp.LastWriteTime = file.Written;
  if (!hideIdentities_) {
    stamp.Identity.Volume = 0x5EED;
    for (std::size_t i = 0; i < sizeof file.Identity; ++i) {
      // Spreads the number over the bytes, lowest first: identity 0x0102 gives Id[0] = 0x02 and
      // Id[1] = 0x01.
      stamp.Identity.Id[i] = static_cast<std::uint8_t>(file.Identity >> (8 * i));
    }
  }
  return stamp;
}

// The path must end in a separator, since lookups compare whole keys: "C:\App\" is found by
// FolderOf of a file in it, "C:\App" would not be. A folder already there, and the empty path, add
// nothing.
void FakePlatform::AddFolder(const std::u16string& path) {
  if (!FolderExists(path)) folders_.push_back(Key(path));
}

// A second name for the same File that leaves its name count alone, so SameFile holds while
// IsPlainFileWithOneName still sees one name. The target must be in the scene already, because the
// result of Find is stored as it is.
void FakePlatform::AddAlias(const std::u16string& alias, const std::u16string& path) {
  AddFolder(FolderOf(alias));
  files_[Key(alias)] = Find(path);
}

// An alias that is counted: a file with one name has two afterwards. This is what IsHardLinkOf and
// IsPlainFileWithOneName go by. Links added here are not in linksMade_, so the refusal set for
// removing links does not touch them.
void FakePlatform::AddHardLink(const std::u16string& link, const std::u16string& path) {
  AddAlias(link, path);
  ++Find(path)->Names;
}

// Also lists the name as a link, so that removing it takes the link alone and leaves the target,
// its name count and its attributes as they were.
void FakePlatform::AddSymbolicLink(const std::u16string& link, const std::u16string& path) {
  AddAlias(link, path);
  symbolicLinks_.push_back(Key(link));
}

void FakePlatform::AddProcess(std::uint32_t id, const std::u16string& imageName, const std::u16string& mappedFile,
                              std::optional<std::uint32_t> session) {
  processes_.push_back(Process{id, imageName, mappedFile, session});
}

// The hold is kept on the File, not on the name, so it also stops work through the file's other
// names.
void FakePlatform::Hold(const std::u16string& path, std::optional<std::chrono::milliseconds> until) {
  const auto file = Find(path);
  if (!file) throw std::logic_error("no file to hold: " + Narrow(path));
  file->Held = true;
  file->HeldUntil = until;
}

void FakePlatform::DenyDeleting(const std::u16string& path) {
  const auto file = Find(path);
  if (!file) throw std::logic_error("no file to protect: " + Narrow(path));
  file->DenyDelete = true;
}

void FakePlatform::SetReadOnly(const std::u16string& path, bool readOnly) {
  const auto file = Find(path);
  if (!file) throw std::logic_error("no file to change: " + Narrow(path));
  file->ReadOnly = readOnly;
}

// A snapshot by value, so a test can compare the scene before and after a run. The keys are the
// upper-case forms of the paths; names of one file appear separately with the same Identity.
std::map<std::u16string, FakePlatform::FileState> FakePlatform::Files() const {
  std::map<std::u16string, FileState> files;
  for (const auto& [key, file] : files_) {
    files[key] = {file->Bytes, file->ReadOnly, file->Names, file->Identity, file->Written};
  }
  return files;
}

std::vector<ProcessEntry> FakePlatform::Running() const {
  std::vector<ProcessEntry> running;
  for (const Process& process : processes_) running.push_back({process.Id, process.ImageName, process.Session});
  return running;
}



// The process goes by itself: unlike one ended through EndProcesses, it is not added to ended_. An
// unknown id changes nothing.
void FakePlatform::StopProcess(std::uint32_t id) {
  std::erase_if(processes_, [&](const Process& process) { return process.Id == id; });
}

// EndProcesses then answers AccessDenied for this process and leaves it running. The mark is
// looked at before SlowToEnd, so it decides when both are set.
void FakePlatform::MakeUnendable(std::uint32_t id) {
  for (Process& process : processes_) {
    if (process.Id == id) process.Unendable = true;
  }
}

// EndProcesses then spends its whole bound on this process, answers WaitTimeout and leaves it
// running.
void FakePlatform::MakeSlowToEnd(std::uint32_t id) {
  for (Process& process : processes_) {
    if (process.Id == id) process.SlowToEnd = true;
  }
}

void FakePlatform::HideImagePath(std::uint32_t id) {
  for (Process& process : processes_) {
    if (process.Id == id) process.ImageHidden = true;
  }
}

// No value means no such file; an empty string means a file without bytes.
std::optional<std::string> FakePlatform::Content(const std::u16string& path) const {
  const auto file = Find(path);
  if (!file) return std::nullopt;
  return file->Bytes;
}

// Compares upper-case keys, so the suffix may be in any case, and the paths returned are in upper
// case, in the order of the map.
std::vector<std::u16string> FakePlatform::FilesEndingWith(std::u16string_view suffix) const {
  const std::u16string wanted = Key(suffix);
  std::vector<std::u16string> found;
  for (const auto& [path, file] : files_) {
    // The length is checked first: for a path shorter than the suffix the subtraction would wrap
    // round and compare would throw.
    if (path.size() >= wanted.size() && path.compare(path.size() - wanted.size(), wanted.size(), wanted) == 0) {
      found.push_back(path);
    }
  }
  return found;
}

bool FakePlatform::IsReadOnlyFile(const std::u16string& path) const {
  const auto file = Find(path);
  return file && file->ReadOnly;
}

bool FakePlatform::IsRunning(std::uint32_t id) const {
  return std::any_of(processes_.begin(), processes_.end(), [&](const Process& p) { return p.Id == id; });
}

std::uint32_t FakePlatform::Calls(Op op) const {
  const auto found = calls_.find(op);
  return found == calls_.end() ? 0 : found->second;
}

// Tells whether a count has been reached, of notices shown or of calls to an operation. NextFault
// counts the call before it asks, so a moment set at the second call of an operation has come for
// that second call itself.
bool FakePlatform::HasCome(const Moment& moment) const {
  return moment.OfTheNotice ? notices_.size() >= moment.Calls : Calls(moment.Operation) >= moment.Calls;
}

// Counts the call and returns the first fault in the list that covers it, or null. Both paths of a
// two-path operation are tried, so a fault on a path applies whether it is the source or the
// target.
const Fault* FakePlatform::NextFault(Op op, std::u16string_view path, std::u16string_view second) {
  const std::uint32_t call = ++calls_[op];
  // Every fault that the call passes through is counted before one is chosen, so that each counts the calls it
  // is given, whichever answers this one.
  InjectedFault* covering = nullptr;
  for (InjectedFault& fault : faults_) {
    const Fault& what = fault.What;
    if (what.Operation != op) continue;
    if (what.Path && Key(*what.Path) != Key(path) && (second.empty() || Key(*what.Path) != Key(second))) continue;
    if (what.From && !HasCome(*what.From)) continue;
    if (what.Before && HasCome(*what.Before)) continue;
    const bool filtered = what.Path || what.From || what.Before;
    // A fault without a filter numbers calls over the whole operation; one with a filter numbers
    // just those it matches. For calls on a, b, b and First = Last = 2, an unfiltered fault hits
    // the second call, while one with Path b hits the third.
    const std::uint32_t ordinal = filtered ? ++fault.Matched : call;
    // A fault with Until lasts by the clock and ignores First and Last; it stops covering once
    // now_ reaches that time.
    const bool covers = what.Until ? now_ < *what.Until : ordinal >= what.First && ordinal <= what.Last;
    if (covers && !covering) covering = &fault;
  }
  if (!covering) return nullptr;
  ++faultsTriggered_;
  covering->Reached = true;
  // Adds to the entry of the call in progress, so an operation must record itself before it asks
  // for a fault: back() on an empty log is undefined.
  if (!quiet_) log_.back() += " !fails " + std::to_string(covering->What.Error);
  return &covering->What;
}

// Counts faults that never answered a call, so a test can notice that its scene was not exercised.
// A fault that covered a call but stood behind an earlier one in the list still counts as
// unreached.
std::uint32_t FakePlatform::UnreachedFaults() const {
  return static_cast<std::uint32_t>(
      std::count_if(faults_.begin(), faults_.end(), [](const InjectedFault& fault) { return !fault.Reached; }));
}

// Returns the shared object itself, so callers compare pointers to tell whether two names are one
// file, and changes through the result are seen under all its names.
std::shared_ptr<FakePlatform::File> FakePlatform::Find(const std::u16string& path) const {
  const auto found = files_.find(Key(path));
  return found == files_.end() ? nullptr : found->second;
}

bool FakePlatform::FolderExists(const std::u16string& path) const {
  // A bare name lies in the current folder, which always exists.
  return path.empty() || std::find(folders_.begin(), folders_.end(), Key(path)) != folders_.end();
}

// Compares files rather than paths, so another hard link to a running image counts as mapped too.
// Each process's path is looked up afresh on each call; processes without a mapped file are passed
// over.
bool FakePlatform::IsMapped(const std::u16string& path) const {
  const auto file = Find(path);
  return file && std::any_of(processes_.begin(), processes_.end(), [&](const Process& p) {
           return !p.MappedFile.empty() && Find(p.MappedFile) == file;
         });
}

bool FakePlatform::IsSymbolicLink(const std::u16string& path) const {
  return std::find(symbolicLinks_.begin(), symbolicLinks_.end(), Key(path)) != symbolicLinks_.end();
}

std::u16string FakePlatform::ExecutablePath() {
  Record("ExecutablePath");
  return executablePath_;
}

WinError FakePlatform::ReadFileInPieces(const std::u16string& path, const PieceReceiver& receive) {
  Record("ReadFileInPieces ", path);
  if (const auto error = NextCall(Op::ReadFileInPieces, path)) return *error;
  const auto file = Find(path);
  if (!file) return win_error::FileNotFound;
  // A copy, so that whileReading_ may rewrite or delete the file between pieces without disturbing
  // this read.
  const std::string bytes = file->Bytes;
  for (std::size_t at = 0; at < bytes.size(); at += readPieceSize_) {
    // The failure comes at the first piece that starts at or past After. With pieces of 4 bytes
    // and After = 10 in a long file, the pieces at 0, 4 and 8 are delivered and the read fails at
    // 12.
    if (readFailure_ && at >= readFailure_->After) return readFailure_->Error;
    // Each piece in a buffer of its own that goes after the call, so that a reader that kept a view of it
    // reads freed memory (which the sanitizers report).
    const std::string piece = bytes.substr(at, readPieceSize_);
    receive(piece);
    if (whileReading_) whileReading_();
  }
  // Covers a failure point that no piece started at: 8 bytes in pieces of 4 with After = 8 are all
  // delivered, and then the read fails. A file shorter than After is read with success.
  if (readFailure_ && bytes.size() >= readFailure_->After) return readFailure_->Error;
  return win_error::Success;
}

// A simple code page: a byte becomes the unit of the same value, and in double-byte mode a byte
// from 0x81 up joins the next one, so 0x82 0xA0 gives the unit 0x82A0. Used tells how many bytes
// were taken; a lead byte at the end of a piece that is not the last is left out of it, for the
// caller to pass again.
AnsiPiece FakePlatform::DecodeAnsi(std::string_view bytes, bool last) {
  Record(last ? "DecodeAnsi last" : "DecodeAnsi");
  AnsiPiece piece;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (!doubleByteAnsi_ || byte < 0x81) {
      piece.Text.push_back(byte);
      ++i;
    } else if (i + 1 < bytes.size()) {
      piece.Text.push_back(static_cast<char16_t>(byte << 8 | static_cast<unsigned char>(bytes[i + 1])));
      i += 2;
    } else if (last) {
      piece.Text.push_back(u'\xFFFD');  // a lead byte that the file ends
      ++i;
    } else {
      break;  // the rest of this character comes with the next piece
    }
  }
  piece.Used = i;
  return piece;
}

// An injected fault shows as an empty list, which a real session never has, since the caller
// itself runs.
std::vector<ProcessEntry> FakePlatform::ListProcesses() {
  Record("ListProcesses");
  if (NextCall(Op::ListProcesses)) return {};
  return Running();
}

std::uint32_t FakePlatform::CurrentProcessId() {
  Record("CurrentProcessId");
  return OwnProcessId;
}

std::optional<std::uint32_t> FakePlatform::CurrentSessionId() {
  Record("CurrentSessionId");
  if (ownSessionHidden_) return std::nullopt;
  return OwnSession;
}

// Gives one result per listed process, in the order listed. An injected fault is repeated for each
// of them and ends none.
std::vector<WinError> FakePlatform::EndProcesses(std::span<const ProcessEntry> processes,
                                                 std::chrono::milliseconds bound) {
  Record("EndProcesses ", Join(processes), " within ", std::to_string(bound.count()));
  if (const auto error = NextCall(Op::EndProcesses)) return std::vector<WinError>(processes.size(), *error);
  std::vector<WinError> results;
  for (const ProcessEntry& listed : processes) {
    const auto found = std::find_if(processes_.begin(), processes_.end(),
                                    [&](const Process& p) { return p.Id == listed.ProcessId; });
    if (found == processes_.end()) {
      results.push_back(win_error::Success);  // gone already
    } else if (found->Unendable) {
      results.push_back(win_error::AccessDenied);
    } else if (found->SlowToEnd) {
      // Each slow process uses up the whole bound: two of them with a bound of 5000 ms move the
      // clock by 10000 ms.
      now_ += bound;
      results.push_back(win_error::WaitTimeout);
    } else {
      ended_.push_back({found->Id, found->ImageName, found->Session});
      processes_.erase(found);
      results.push_back(win_error::Success);
    }
  }
  return results;
}

std::optional<std::u16string> FakePlatform::ImagePathOf(const ProcessEntry& listed) {
  Record("ImagePathOf ", std::to_string(listed.ProcessId));
  if (NextCall(Op::ImagePathOf)) return std::nullopt;
  const auto found = std::find_if(processes_.begin(), processes_.end(),
                                  [&](const Process& p) { return p.Id == listed.ProcessId; });
  if (found == processes_.end() || found->ImageHidden) return std::nullopt;
  // A process whose image the scene did not name runs a file of its own, elsewhere.
  return found->MappedFile.empty() ? u"C:\\Elsewhere\\" + found->ImageName : found->MappedFile;
}

// Looks the path up exactly as spelled, without Key, so a test can give two spellings different
// results. A path not listed comes back unchanged, and an injected fault gives an empty string.
std::u16string FakePlatform::FullPath(const std::u16string& path) {
  Record("FullPath ", path);
  if (NextCall(Op::FullPath, path)) return {};
  const auto resolved = fullPaths_.find(path);
  return resolved == fullPaths_.end() ? path : resolved->second;
}

WinError FakePlatform::ProbeFile(const std::u16string& path) {
  Record("ProbeFile ", path);
  if (const auto error = NextCall(Op::ProbeFile, path)) return *error;
  if (Find(path)) return win_error::Success;
  // Folders are kept with their closing separator, hence the one added here. When neither a file
  // nor a folder is there, the last line tells a missing name from a missing parent folder.
  if (FolderExists(path + u"\\")) return win_error::Directory;
  return FolderExists(FolderOf(path)) ? win_error::FileNotFound : win_error::PathNotFound;
}

bool FakePlatform::IsReadOnly(const std::u16string& path) {
  Record("IsReadOnly ", path);
  if (NextCall(Op::IsReadOnly, path)) return false;
  const auto file = Find(path);
  return file && file->ReadOnly;
}

WinError FakePlatform::CanReplace(const std::u16string& path) {
  Record("CanReplace ", path);
  if (const auto error = NextCall(Op::CanReplace, path)) return *error;
  if (FolderExists(path + u"\\")) return win_error::Directory;
  const auto file = Find(path);
  // Nothing in the way is a success, even if the folder itself is missing. A running image is not
  // refused here either; MoveReplacing does that.
  if (!file) return win_error::Success;
  if (file->ReadOnly || file->DenyDelete) return win_error::AccessDenied;
  if (IsHeld(*file)) return win_error::SharingViolation;
  return win_error::Success;
}

bool FakePlatform::IsPlainFileWithOneName(const std::u16string& path) {
  Record("IsPlainFileWithOneName ", path);
  if (NextCall(Op::IsPlainFileWithOneName, path)) return false;
  const auto file = Find(path);
  return file && file->Names == 1 && !IsSymbolicLink(path);
}

bool FakePlatform::IsHardLinkOf(const std::u16string& name, const std::u16string& file) {
  Record("IsHardLinkOf ", name, " | ", file);
  if (NextCall(Op::IsHardLinkOf)) return false;
  const auto a = Find(name);
  // Pointer equality alone would also accept names from AddAlias, so the count must exceed one and
  // the name must not be a symbolic link. With hidden identities there is nothing to tell the link
  // by, and the answer is no.
  return a && a == Find(file) && a->Names > 1 && !IsSymbolicLink(name) && !hideIdentities_;
}

bool FakePlatform::SameFile(const std::u16string& first, const std::u16string& second) {
  Record("SameFile ", first, " | ", second);
  if (NextCall(Op::SameFile, first, second)) return false;
  const auto a = Find(first);
  // The first test keeps two missing files from counting as the same, since both lookups would
  // give null.
  return a && a == Find(second);
}

bool FakePlatform::SameContents(const std::u16string& first, const std::u16string& second) {
  Record("SameContents ", first, " | ", second);
  if (NextCall(Op::SameContents, first, second)) return false;
  const auto a = Find(first);
  const auto b = Find(second);
  return a && b && a->Bytes == b->Bytes;
}

// Copies the bytes into a new File that never replaces an existing one. The hook runs before the
// source is looked up for the copy, so a change it makes to the scene is what the copy meets.
CopyResult FakePlatform::CopyToNewFile(const std::u16string& source, const std::u16string& newPath) {
  Record("CopyToNewFile ", source, " -> ", newPath);
  Changed(Op::CopyToNewFile, newPath);
  if (onCopy_ && Find(source)) onCopy_(++copies_);
  const auto from = Find(source);
  // A failed copy leaves nothing of its own, as the real one promises, and touches nothing else; unless a scanner
  // holds the copy that it made, which then stays.
  if (const Fault* fault = NextFault(Op::CopyToNewFile, source, newPath)) {
    // The real one takes the name first and removes its file again when the copy fails on the source or the
    // disk: a name that someone may hold on to.
    const WinError error = fault->Error;
    const bool madeAndRemoved =
        IsLocked(error) || error == win_error::DiskFull || error == win_error::HandleDiskFull;
    // The copy that stays behind is a full File, held until HeldFor has passed on the clock; it
    // remains in the scene after that until someone removes it.
    if (fault->NewFileLeftBehind && from && !Find(newPath) && FolderExists(FolderOf(newPath))) {
      auto made = std::make_shared<File>(File{from->Bytes, false, ++writes_, 1, ++identities_});
      made->Held = true;
      made->HeldUntil = now_ + fault->HeldFor;
      files_[Key(newPath)] = std::move(made);
      return {error, true, true};
    }
    // Remembers the name as removed but still held open by someone, so that a later copy or hard
    // link to it gets AccessDenied, although no file is found there.
    if (holdRemovedNames_ && madeAndRemoved) removedButHeld_.push_back(Key(newPath));
    return {error, fault->FailedOnNewFile, false};
  }
  if (!from) return {win_error::FileNotFound};
  if (!FolderExists(FolderOf(newPath))) return {win_error::PathNotFound, true};
  if (Find(newPath)) return {win_error::FileAlreadyExists, true};
  if (std::find(removedButHeld_.begin(), removedButHeld_.end(), Key(newPath)) != removedButHeld_.end()) {
    return {win_error::AccessDenied, true};
  }
  // The real copy clears a read-only attribute that CopyFileW carried over, so that the copy can be flushed,
  // removed on failure, and replaced by the next update.
  files_[Key(newPath)] = std::make_shared<File>(File{from->Bytes, false, from->Written, 1, ++identities_});
  return {};
}

// Moves the File object itself, so identity, write number, attributes and remaining names go with
// it. All refusals come before the first change, so a failed move leaves the scene as it was. A
// running source is not refused, as Windows lets a running image be renamed.
WinError FakePlatform::MoveReplacing(const std::u16string& from, const std::u16string& to) {
  Record("MoveReplacing ", from, " -> ", to);
  Changed(Op::MoveReplacing, to);
  if (const auto error = NextCall(Op::MoveReplacing, from, to)) return *error;
  const auto file = Find(from);
  if (!file) return win_error::FileNotFound;
  if (!FolderExists(FolderOf(to))) return win_error::PathNotFound;
  if (FolderExists(to + u"\\")) return win_error::AccessDenied;  // a folder is never replaced by a file
  if (IsHeld(*file)) return win_error::SharingViolation;
  if (const auto old = Find(to)) {
    // A running image cannot be replaced, nor (on Windows) a read-only file, nor one that may not be deleted.
    if (IsMapped(to) || old->ReadOnly || old->DenyDelete) return win_error::AccessDenied;
    if (IsHeld(*old)) return win_error::SharingViolation;
    // The name goes; a file of several names stays under the others.
    if (old->Names > 1) --old->Names;
  }
  // The old key goes before the new one is set, so that a move that changes just the case of a
  // name, which has the same key, does not erase the file it has placed.
  files_.erase(Key(from));
  files_[Key(to)] = file;
  return win_error::Success;
}

// The hook runs before the fault and the lookup, so it can change the file at the last moment, as
// another program might.
WinError FakePlatform::RemoveFile(const std::u16string& path) {
  Record("RemoveFile ", path);
  Changed(Op::RemoveFile, path);
  if (onRemove_) onRemove_(path);
  if (const auto error = NextCall(Op::RemoveFile, path)) return *error;
  const auto file = Find(path);
  if (!file) return win_error::FileNotFound;
  // Refuses names made by MakeHardLink for a number of times: with Times = 2 two attempts fail and
  // the third goes on. UINT32_MAX is not counted down and refuses for good.
  if (linkRemovalRefusal_ && linkRemovalRefusal_->Times > 0 &&
      std::find(linksMade_.begin(), linksMade_.end(), Key(path)) != linksMade_.end()) {
    if (linkRemovalRefusal_->Times != UINT32_MAX) --linkRemovalRefusal_->Times;
    return linkRemovalRefusal_->Error;
  }
  if (IsSymbolicLink(path)) {
    // The link goes, whatever the file it leads to is.
    std::erase(symbolicLinks_, Key(path));
  } else {
    if (IsMapped(path) || file->ReadOnly || file->DenyDelete) return win_error::AccessDenied;
    if (IsHeld(*file)) return win_error::SharingViolation;
    if (file->Names > 1) --file->Names;
  }
  files_.erase(Key(path));
  if (holdRemovedNames_) removedButHeld_.push_back(Key(path));
  return win_error::Success;
}

// Adds a second name to the same File without copying, and never replaces a name already taken.
// The name is noted in linksMade_, where RemoveFile looks for links whose removal is to be
// refused.
WinError FakePlatform::MakeHardLink(const std::u16string& existing, const std::u16string& newName) {
  Record("MakeHardLink ", existing, " -> ", newName);
  Changed(Op::MakeHardLink, newName);
  if (const auto error = NextCall(Op::MakeHardLink)) return *error;
  const auto file = Find(existing);
  if (!file) return FolderExists(existing + u"\\") ? win_error::AccessDenied : win_error::FileNotFound;
  if (IsSymbolicLink(existing)) return win_error::AccessDenied;
  if (!FolderExists(FolderOf(newName))) return win_error::PathNotFound;
  if (Find(newName) || FolderExists(newName + u"\\")) return win_error::AlreadyExists;
  if (std::find(removedButHeld_.begin(), removedButHeld_.end(), Key(newName)) != removedButHeld_.end()) {
    return win_error::AccessDenied;
  }
  files_[Key(newName)] = file;
  ++file->Names;
  linksMade_.push_back(Key(newName));
  return win_error::Success;
}

// Compares the contents before it looks at holds and attributes, so a file with other bytes is
// reported as changed even when it could not have been removed. Unlike RemoveFile, it also removes
// a read-only file, provided that this is its single name.
RemovalResult FakePlatform::RemoveFileIfItHolds(const std::u16string& path, const ContentDigest& expected) {
  Record("RemoveFileIfItHolds ", path);
  Changed(Op::RemoveFileIfItHolds, path);
  if (onRemove_) onRemove_(path);
  if (const auto error = NextCall(Op::RemoveFileIfItHolds, path)) return RemovalResult::Failed(*error);
  const auto file = Find(path);
  if (!file) return RemovalResult::Failed(win_error::FileNotFound);
  if (DigestOf(file->Bytes) != expected) return RemovalResult::Changed();
  if (IsSymbolicLink(path)) {
    // The link goes, whatever the file it leads to is.
    std::erase(symbolicLinks_, Key(path));
    files_.erase(Key(path));
    return RemovalResult::Removed();
  }
  if (IsHeld(*file)) return RemovalResult::Failed(win_error::SharingViolation);
  if (file->DenyDelete) return RemovalResult::Failed(win_error::AccessDenied);
  // The attribute belongs to the file, not to the name: taken off for a name of several, it would go from all.
  if (file->ReadOnly && file->Names > 1) return RemovalResult::Failed(win_error::AccessDenied);
  file->ReadOnly = false;
  if (file->Names > 1) --file->Names;
  files_.erase(Key(path));
  if (holdRemovedNames_) removedButHeld_.push_back(Key(path));
  return RemovalResult::Removed();
}

// The attribute lies on the shared File, so it goes for all of the file's names. Clearing it on a
// file that is not read-only succeeds as well.
WinError FakePlatform::ClearReadOnly(const std::u16string& path) {
  Record("ClearReadOnly ", path);
  Changed(Op::ClearReadOnly, path);
  if (const auto error = NextCall(Op::ClearReadOnly, path)) return *error;
  const auto file = Find(path);
  if (!file) return win_error::FileNotFound;
  file->ReadOnly = false;
  return win_error::Success;
}

std::optional<FileStamp> FakePlatform::StampOf(const std::u16string& path) {
  Record("StampOf ", path);
  if (NextCall(Op::StampOf, path)) return std::nullopt;
  const auto file = Find(path);
  if (!file) return std::nullopt;
  return StampOfFile(*file);
}

bool FakePlatform::IsOnLocalDrive(const std::u16string& path) {
  Record("IsOnLocalDrive ", path);
  if (NextCall(Op::IsOnLocalDrive, path)) return false;
  const std::u16string key = Key(path);
  // Tested on the key, where slashes have been turned round, so a network path written as
  // //server/share is recognised too.
  if (key.starts_with(u"\\\\")) return false;
  return std::none_of(networkDrives_.begin(), networkDrives_.end(),
                      [&](const std::u16string& drive) { return key.starts_with(Key(drive)); });
}

// The folder must end in a separator, as its key is compared with FolderOf of each path; files in
// subfolders therefore do not match. The names come back in upper case, and a missing folder looks
// the same as an empty one.
std::vector<std::u16string> FakePlatform::FilesIn(const std::u16string& folder) {
  Record("FilesIn ", folder);
  if (NextCall(Op::FilesIn, folder)) return {};
  std::vector<std::u16string> names;
  if (!FolderExists(folder)) return names;
  const std::u16string key = Key(folder);
  for (const auto& [path, file] : files_) {
    if (FolderOf(path) == key) names.push_back(NameOf(path));
  }
  return names;
}

std::chrono::milliseconds FakePlatform::Now() {
  Record("Now");
  return now_;
}

void FakePlatform::Pause(std::chrono::milliseconds duration) {
  Record("Pause ", std::to_string(duration.count()));
  now_ += duration;
}

bool FakePlatform::CanShowBoxes() {
  Record(boxesSeen_ ? "CanShowBoxes yes" : "CanShowBoxes no");
  return boxesSeen_;
}

// The notice is stored before the hook runs, so inside the hook a moment that waits for this
// notice has already come.
void FakePlatform::ShowNotice(const std::u16string& text) {
  Record("ShowNotice ", text);
  notices_.push_back(text);
  if (whileNotice_) whileNotice_();
}

// The attempt is noted before any fault, with the processes running at that time and whether the
// file was there, so a test can check the state at launch even for one that fails.
WinError FakePlatform::OpenWithShell(const std::u16string& path) {
  Record("OpenWithShell ", path);
  launches_.push_back({path, Running(), Find(path) != nullptr});
  if (const auto error = NextCall(Op::OpenWithShell, path)) return *error;
  return Find(path) ? win_error::Success : win_error::FileNotFound;
}

std::u16string FakePlatform::ErrorText(WinError error) {
  Record("ErrorText ", std::to_string(error));
  std::u16string text = u"error ";
  // The digits are ASCII, so widening each is enough: error 5 gives "error 5".
  for (const char digit : std::to_string(error)) text.push_back(static_cast<char16_t>(digit));
  return text;
}

}  // namespace quiven::test
