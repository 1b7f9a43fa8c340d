// The file operations of the replacement, on real files in a fresh folder per test.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "engine/UpdatePlan.h"
#include "engine/UpdateRun.h"
#include "platform/ContentDigest.h"
#include "tests/support/WhereItRuns.h"
#include "tests/support/WindowsTestSupport.h"
#include "tests/win32/Win32TestSupport.h"
#include "tests/win32/WindowsCallLog.h"

namespace quiven::win32test {
namespace {

using FilesTest = TempFolderTest;
using testsupport::UnderWine;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Bytes that differ from one place to the next, so that a piece read out of place would show.
std::string Blob(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(((i + seed) * 7919U) >> 3);
  return bytes;
}

std::uint64_t Ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME LastWriteOf(const std::u16string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_TRUE(GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) << GetLastError();
  return data.ftLastWriteTime;
}

void SetLastWrite(const std::u16string& path, const FILETIME& time) {
  const ScopedHandle file(
      CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.IsValid()) << GetLastError();
  ASSERT_TRUE(SetFileTime(file.Get(), nullptr, nullptr, &time)) << GetLastError();
}

FILETIME Later(const FILETIME& time, std::uint64_t ticks) {
  const std::uint64_t later = Ticks(time) + ticks;
  return FILETIME{static_cast<DWORD>(later), static_cast<DWORD>(later >> 32)};
}

const char* KindName(RemovalResult::Kind kind) {
  switch (kind) {
    case RemovalResult::Kind::Removed:
      return "Removed";
    case RemovalResult::Kind::Changed:
      return "Changed";
    case RemovalResult::Kind::Failed:
      return "Failed";
  }
  return "?";
}

std::string Describe(const RemovalResult& result) {
  return std::string(KindName(result.What)) + " (error " + std::to_string(result.Error) + ")";
}

// --- CopyToNewFile ------------------------------------------------------------------------------------------

TEST_F(FilesTest, CopyToNewFileCopiesTheBytesAndLeavesTheSource) {
  const std::string bytes("MZ\0\x01\xFF new program", 17);
  WriteBytes(u"new.exe", bytes);

  EXPECT_EQ(platform_.CopyToNewFile(PathOf(u"new.exe"), PathOf(u"App.exe.tmp")).Error, win_error::Success);

  EXPECT_EQ(ReadBytes(u"App.exe.tmp"), bytes);
  EXPECT_EQ(ReadBytes(u"new.exe"), bytes);
}

// Whatever lies at the new path belongs to someone else: refused, and neither overwritten nor removed.
TEST_F(FilesTest, CopyToNewFileRefusesAnExistingPathAndLeavesItAlone) {
  WriteBytes(u"new.exe", "new");
  WriteBytes(u"App.exe.tmp", "not ours");

  EXPECT_EQ(platform_.CopyToNewFile(PathOf(u"new.exe"), PathOf(u"App.exe.tmp")).Error, win_error::FileAlreadyExists);

  EXPECT_EQ(ReadBytes(u"App.exe.tmp"), "not ours");
}

// A copy of a read-only source would itself be read-only: it could not be flushed, removed after a failure,
// or replaced by the next update.
TEST_F(FilesTest, CopyOfAReadOnlySourceIsWritable) {
  WriteBytes(u"new.exe", "new");
  MakeReadOnly(u"new.exe");

  ASSERT_EQ(platform_.CopyToNewFile(PathOf(u"new.exe"), PathOf(u"copy.exe")).Error, win_error::Success);

  EXPECT_TRUE(platform_.IsReadOnly(PathOf(u"new.exe")));
  EXPECT_FALSE(platform_.IsReadOnly(PathOf(u"copy.exe")));
  EXPECT_EQ(ReadBytes(u"copy.exe"), "new");
  EXPECT_EQ(platform_.RemoveFile(PathOf(u"copy.exe")), win_error::Success);
}

// Failures leave nothing behind at the new path.
TEST_F(FilesTest, CopyToNewFileFailuresLeaveNothing) {
  struct Case {
    const char* What;
    std::u16string Source;
    std::u16string NewPath;
    WinError Expected;
  };
  WriteBytes(u"new.exe", "new");
  const Case cases[] = {
      {"missing source", PathOf(u"missing.exe"), PathOf(u"copy.exe"), win_error::FileNotFound},
      {"missing folder", PathOf(u"new.exe"), PathOf(u"no-such-folder\\copy.exe"), win_error::PathNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform_.CopyToNewFile(c.Source, c.NewPath).Error, c.Expected) << c.What;
    EXPECT_NE(platform_.ProbeFile(c.NewPath), win_error::Success) << c.What;
  }
}

TEST_F(FilesTest, CopyToNewFileOfASourceHeldWithoutSharingFails) {
  WriteBytes(u"new.exe", "new");
  const ScopedHandle held(CreateFileW(Wide(PathOf(u"new.exe")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.IsValid());

  EXPECT_EQ(platform_.CopyToNewFile(PathOf(u"new.exe"), PathOf(u"copy.exe")).Error, win_error::SharingViolation);

  EXPECT_FALSE(Exists(u"copy.exe"));
}

// A copy that cannot open its source has not made anything, so the name's file is not its to remove: on a share
// it may be another machine's updater's copy, staged under the same name.
TEST_F(FilesTest, CopyToNewFileOfAHeldSourceLeavesAFileUnderTheNameAlone) {
  WriteBytes(u"new.exe", "new");
  WriteBytes(u"copy.exe", "another updater's copy");
  const ScopedHandle held(CreateFileW(Wide(PathOf(u"new.exe")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.IsValid());

  EXPECT_NE(platform_.CopyToNewFile(PathOf(u"new.exe"), PathOf(u"copy.exe")).Error, win_error::Success);

  EXPECT_EQ(ReadBytes(u"copy.exe"), "another updater's copy");
}

// A virus scanner opens our fresh copy between its creation and the copy into it, and holds it without sharing:
// the copy fails with a sharing violation on the new file (not the source's: a lock there would be the program's),
// and while the scanner holds it, the file that CopyToNewFile made stays, and says so, to be removed later.
// Nothing else is touched. Where the scanner lets go before the removal, nothing remains.
TEST_F(FilesTest, CopyToNewFileThatMeetsAScannerOnItsFreshCopy) {
  WriteBytes(u"new.exe", "new program");
  {
    ScannerAtTheCopy scanner(ScannerAtTheCopy::Hold::UntilLetGo);
    const CopyResult copy = platform_.CopyToNewFile(PathOf(u"new.exe"), PathOf(u"App.exe.tmp"));

    EXPECT_EQ(copy.Error, win_error::SharingViolation);
    EXPECT_TRUE(copy.FailedOnNewFile);
    EXPECT_TRUE(copy.NewFileLeftBehind);
    ASSERT_TRUE(scanner.Held().has_value()) << "the copy never met the scanner";
    EXPECT_EQ(FileIdOf(Wide(PathOf(u"App.exe.tmp"))), scanner.Held()) << "the file left is not the one made";
    scanner.LetGo();
  }
  EXPECT_EQ(ReadBytes(u"App.exe.tmp"), "") << "the file left is not the empty one that the copy made";
  EXPECT_EQ(ReadBytes(u"new.exe"), "new program");
  EXPECT_THAT(platform_.FilesIn(Folder()), ::testing::UnorderedElementsAre(u"new.exe", u"App.exe.tmp"));
  ASSERT_EQ(platform_.RemoveFile(PathOf(u"App.exe.tmp")), win_error::Success);

  {
    ScannerAtTheCopy scanner(ScannerAtTheCopy::Hold::ForTheCopyOnly);
    const CopyResult copy = platform_.CopyToNewFile(PathOf(u"new.exe"), PathOf(u"App.exe.tmp"));

    EXPECT_EQ(copy.Error, win_error::SharingViolation);
    EXPECT_TRUE(copy.FailedOnNewFile);
    EXPECT_FALSE(copy.NewFileLeftBehind);
    EXPECT_TRUE(scanner.Held().has_value()) << "the copy never met the scanner";
  }
  EXPECT_THAT(platform_.FilesIn(Folder()), ::testing::UnorderedElementsAre(u"new.exe"));
}

// A source that another program is writing (open for writing, shared for reading): the lock is the source's, which
// ending that program may clear. Windows' CopyFileW refuses such a source; Wine's copies it, so the platform's own
// open of the source, as CopyFileW opens it, is what tells. Nothing is made.
TEST_F(FilesTest, CopyToNewFileOfASourceBeingWrittenFailsOnTheSource) {
  WriteBytes(u"new.exe", "new program");
  const ScopedHandle writer(CreateFileW(Wide(PathOf(u"new.exe")).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(writer.IsValid());

  const CopyResult copy = platform_.CopyToNewFile(PathOf(u"new.exe"), PathOf(u"App.exe.tmp"));

  EXPECT_EQ(copy.Error, win_error::SharingViolation);
  EXPECT_FALSE(copy.FailedOnNewFile);
  EXPECT_FALSE(copy.NewFileLeftBehind);
  EXPECT_FALSE(Exists(u"App.exe.tmp"));
}

// Which side a failure of CopyFileW itself is on, once the source is open: a full disk (the small-disk test of
// tests/faults meets it for real) and the right to write are the new file's; a lock on a range of the source and
// the network under it are the source's. Made up, since CopyFileW cannot be made to meet each of them here. What
// the copy made is removed again.
TEST_F(FilesTest, CopyToNewFileTellsTheSideOfACopyThatFailed) {
  struct Case {
    const char* What;
    DWORD Error;
    bool FailedOnNewFile;
  };
  const Case cases[] = {
      {"a full disk", ERROR_DISK_FULL, true},
      {"a full disk, told by the handle", ERROR_HANDLE_DISK_FULL, true},
      {"no right to write the new file", ERROR_ACCESS_DENIED, true},
      {"a lock on a range of the source", ERROR_LOCK_VIOLATION, false},
      {"the source's network dropped", ERROR_NETNAME_DELETED, false},
  };
  WriteBytes(u"new.exe", "new program");
  for (const Case& c : cases) {
    const MadeUpCopyError failing(c.Error);
    const CopyResult copy = platform_.CopyToNewFile(PathOf(u"new.exe"), PathOf(u"App.exe.tmp"));

    EXPECT_EQ(copy.Error, c.Error) << c.What;
    EXPECT_EQ(copy.FailedOnNewFile, c.FailedOnNewFile) << c.What;
    EXPECT_FALSE(copy.NewFileLeftBehind) << c.What;
    EXPECT_FALSE(Exists(u"App.exe.tmp")) << c.What;
    EXPECT_EQ(ReadBytes(u"new.exe"), "new program") << c.What;
  }
}

// --- MoveReplacing and RemoveFile ---------------------------------------------------------------------------

// What keeps a power cut from leaving a half-written program under the target's name, and what Wine cannot show on
// the disk: the copy is flushed through a handle of the new file (asked who it is at the flush, so the handle was
// open) before that file is renamed into place, and the rename replaces the old file and is written through. Two
// roads: Windows 10 1709 and later rename with POSIX semantics (which replaces a target that another program
// holds open), flushed through the renamed file's handle; where that is refused (an older system, FAT, a share),
// or fails for any reason, the rename of every Windows, with MOVEFILE_WRITE_THROUGH. The call log answers as each
// system does.
TEST_F(FilesTest, TheCopyIsFlushedBeforeItIsRenamedIntoPlaceWrittenThrough) {
  using Answer = WindowsCallLog::RenameInfoEx;
  struct Case {
    const char* What;
    Answer Answer;
    DWORD Error;
  };
  const Case cases[] = {
      {"Windows 10 1709 and later, on NTFS", Answer::AsWindows10, 0},
      {"a system before Windows 10, or FAT", Answer::Refused, ERROR_INVALID_PARAMETER},
      {"a share", Answer::Refused, ERROR_NOT_SUPPORTED},
      {"any other refusal", Answer::Refused, ERROR_ACCESS_DENIED},
  };
  constexpr DWORD kRenameInfoEx = 22;
  constexpr DWORD kReplaceWithPosixSemantics = 0x1 | 0x2;
  for (const Case& c : cases) {
    WriteBytes(u"new.exe", "new program");
    WriteBytes(u"App.exe", "old program");

    WindowsCallLog log;
    log.AnswerRenameInfoEx(c.Answer, c.Error);
    ASSERT_EQ(platform_.CopyToNewFile(PathOf(u"new.exe"), PathOf(u"App.exe.tmp")).Error, win_error::Success) << c.What;
    ASSERT_EQ(platform_.MoveReplacing(PathOf(u"App.exe.tmp"), PathOf(u"App.exe")), win_error::Success) << c.What;
    const std::vector<WindowsCall> calls = log.Stop();

    ASSERT_EQ(ReadBytes(u"App.exe"), "new program") << c.What;
    EXPECT_FALSE(Exists(u"App.exe.tmp")) << c.What;
    const std::optional<FileId> swapped = FileIdOf(Wide(PathOf(u"App.exe")));
    ASSERT_TRUE(swapped.has_value());
    const auto is = [&](WindowsCall::Function what) {
      return [&, what](const WindowsCall& call) { return call.What == what && call.File == swapped; };
    };
    const auto flush = std::find_if(calls.begin(), calls.end(), [&](const WindowsCall& call) {
      return is(WindowsCall::Function::FlushFileBuffers)(call) && call.Succeeded;
    });
    const auto posix = std::find_if(calls.begin(), calls.end(), is(WindowsCall::Function::SetFileInformationByHandle));
    ASSERT_NE(flush, calls.end()) << c.What << ": the copy was never flushed";
    ASSERT_NE(posix, calls.end()) << c.What << ": no rename with POSIX semantics was tried";
    EXPECT_LT(flush, posix) << c.What << ": the copy was renamed before it was flushed";
    EXPECT_EQ(posix->InfoClass, kRenameInfoEx) << c.What;
    EXPECT_EQ(posix->Flags, kReplaceWithPosixSemantics) << c.What << ": flags " << posix->Flags;
    EXPECT_EQ(posix->To, L"\\\\?\\" + Wide(PathOf(u"App.exe"))) << c.What;
    const auto fallback = std::find_if(posix, calls.end(), is(WindowsCall::Function::MoveFileExW));
    if (c.Answer == Answer::AsWindows10) {
      EXPECT_TRUE(posix->Succeeded) << c.What;
      EXPECT_EQ(fallback, calls.end()) << c.What << ": renamed twice";
    } else {
      ASSERT_NE(fallback, calls.end()) << c.What << ": no rename after the refusal";
      EXPECT_TRUE(fallback->Succeeded) << c.What;
      constexpr DWORD kReplaceWrittenThrough = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
      EXPECT_EQ(fallback->Flags & kReplaceWrittenThrough, kReplaceWrittenThrough) << c.What << ": flags "
                                                                                   << fallback->Flags;
    }
  }
}

// A scanner opens the fresh copy as soon as it is written and holds it, allowing reading and deleting but not
// writing. The rename with POSIX semantics asks only for what a rename needs, so that road stays open: on Windows
// 10 it is the one that replaces a target held open by someone who allows deleting.
TEST_F(FilesTest, TheSwapRenamesAFreshCopyThatAScannerHoldsWithoutWriteSharing) {
  WriteBytes(u"new.exe", "new program");
  WriteBytes(u"App.exe", "old program");
  ASSERT_EQ(platform_.CopyToNewFile(PathOf(u"new.exe"), PathOf(u"App.exe.tmp")).Error, win_error::Success);
  const ScopedHandle scanner(CreateFileW(Wide(PathOf(u"App.exe.tmp")).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(scanner.IsValid());

  WindowsCallLog log;
  log.AnswerRenameInfoEx(WindowsCallLog::RenameInfoEx::AsWindows10);
  ASSERT_EQ(platform_.MoveReplacing(PathOf(u"App.exe.tmp"), PathOf(u"App.exe")), win_error::Success);
  const std::vector<WindowsCall> calls = log.Stop();

  EXPECT_EQ(ReadBytes(u"App.exe"), "new program");
  const auto posix = std::find_if(calls.begin(), calls.end(), [](const WindowsCall& call) {
    return call.What == WindowsCall::Function::SetFileInformationByHandle;
  });
  ASSERT_NE(posix, calls.end()) << "the rename with POSIX semantics was not tried: its handle could not be opened";
  EXPECT_TRUE(posix->Succeeded);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const WindowsCall& call) { return call.What == WindowsCall::Function::MoveFileExW; }),
            0);
}

TEST_F(FilesTest, MoveReplacingPutsTheFileInPlaceWhetherOrNotTheTargetExists) {
  WriteBytes(u"a.tmp", "new a");
  WriteBytes(u"a.exe", "old a");
  WriteBytes(u"b.tmp", "new b");

  EXPECT_EQ(platform_.MoveReplacing(PathOf(u"a.tmp"), PathOf(u"a.exe")), win_error::Success);
  EXPECT_EQ(platform_.MoveReplacing(PathOf(u"b.tmp"), PathOf(u"b.exe")), win_error::Success);

  EXPECT_EQ(ReadBytes(u"a.exe"), "new a");
  EXPECT_EQ(ReadBytes(u"b.exe"), "new b");
  EXPECT_FALSE(Exists(u"a.tmp"));
  EXPECT_FALSE(Exists(u"b.tmp"));
}

TEST_F(FilesTest, MoveReplacingIntoAMissingFolderFailsAndKeepsTheFile) {
  WriteBytes(u"a.tmp", "new a");

  EXPECT_EQ(platform_.MoveReplacing(PathOf(u"a.tmp"), PathOf(u"no-such-folder\\a.exe")), win_error::PathNotFound);

  EXPECT_EQ(ReadBytes(u"a.tmp"), "new a");
}

TEST_F(FilesTest, RemoveFile) {
  WriteBytes(u"a.exe", "a");

  EXPECT_EQ(platform_.RemoveFile(PathOf(u"a.exe")), win_error::Success);
  EXPECT_FALSE(Exists(u"a.exe"));
  EXPECT_EQ(platform_.RemoveFile(PathOf(u"a.exe")), win_error::FileNotFound);
}

// A target held open by a program that allows deleting it (a search indexer, a backup or sync agent, a scanner)
// is replaced, on Windows 10 1709 and later, by the rename with POSIX semantics; that program goes on reading the
// old file until it closes it. Wine 8 does not know FileRenameInfoEx: it refuses it as an older Windows does
// (invalid parameter), and then the rename of every Windows refuses such a target (access denied): the target,
// its reader and the copy are left as they were; so do Windows before 10 1709 and file systems other than NTFS.
// Which road the system took is read from the call log, and held against the one this system must take.
TEST_F(FilesTest, MoveReplacingATargetHeldOpenThatAllowsDeleting) {
  WriteBytes(u"App.exe.tmp", "new program");
  WriteBytes(u"App.exe", "old program");
  const ScopedHandle reader(CreateFileW(Wide(PathOf(u"App.exe")).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(reader.IsValid());

  WindowsCallLog log;
  const WinError error = platform_.MoveReplacing(PathOf(u"App.exe.tmp"), PathOf(u"App.exe"));
  const std::vector<WindowsCall> calls = log.Stop();

  char bytes[32] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(reader.Get(), bytes, sizeof bytes, &got, nullptr));
  EXPECT_EQ(std::string(bytes, got), "old program") << "the reader's file changed under it";
  const auto posix = std::find_if(calls.begin(), calls.end(), [](const WindowsCall& call) {
    return call.What == WindowsCall::Function::SetFileInformationByHandle;
  });
  ASSERT_NE(posix, calls.end()) << "no rename with POSIX semantics was tried";
  const bool replaces = testsupport::RenameWithPosixSemanticsWorks(Wide(Folder()));
  EXPECT_EQ(posix->Succeeded, replaces) << "the rename with POSIX semantics "
                                        << (replaces ? "was refused on a system that has it" : "worked under Wine, "
                                                       "or on a Windows before 10 1709 or off NTFS");
  if (replaces) {
    EXPECT_EQ(error, win_error::Success);
    EXPECT_EQ(ReadBytes(u"App.exe"), "new program");
    EXPECT_FALSE(Exists(u"App.exe.tmp"));
  } else {
    EXPECT_EQ(error, win_error::AccessDenied);
    EXPECT_EQ(ReadBytes(u"App.exe"), "old program");
    EXPECT_EQ(ReadBytes(u"App.exe.tmp"), "new program");
  }
}

// --- RemoveFileIfItHolds ------------------------------------------------------------------------------------------

// The instruction file is removed only while it holds the bytes that were read, and only those decide. Its time and
// who it is tell nothing for sure: Windows sets the last-write time for certain only when the writer closes the
// file (a caller that K ends closes it late, after the read), FAT keeps the time to two seconds and keeps a file's
// identity through a rewrite in place, and a caller may put the old time back itself. Each case starts from the
// file as it was read, then changes what the case says; a file that is not removed is left exactly as it was.
TEST_F(FilesTest, RemoveFileHoldingGoesByTheBytesAlone) {
  const std::string request = "[OR]C:\\Apps\\new\\App.exe\r\n[DE]C:\\Apps\\App.exe\r\n[K]\r\n[R]\r\n";
  std::string sameSize = request;
  sameSize[12] = 'N';  // "new" as "New": one byte, the same size
  // Larger than one piece of the read, with its one difference in the third piece of 64 KiB.
  const std::string large = Blob((200U << 10) + 3, 1);
  std::string largeChanged = large;
  largeChanged[150000] = static_cast<char>(largeChanged[150000] ^ 0x20);
  const std::u16string path = PathOf(u"Quiven.lst");
  struct Case {
    const char* What;
    std::string Read;
    std::function<void()> Meanwhile;
    RemovalResult::Kind Expected;
  };
  const Case cases[] = {
      {"nothing happened", request, [] {}, RemovalResult::Kind::Removed},
      {"one byte differs at the same size", request, [&] { WriteBytes(u"Quiven.lst", sameSize); },
       RemovalResult::Kind::Changed},
      {"rewritten in place at the same size, its last-write time put back", request,
       [&] {
         const FILETIME before = LastWriteOf(path);
         WriteBytes(u"Quiven.lst", sameSize);
         SetLastWrite(path, before);
       },
       RemovalResult::Kind::Changed},
      {"only its last-write time changed, as a writer that closes late makes it", request,
       [&] { SetLastWrite(path, Later(LastWriteOf(path), 30'000'000)); }, RemovalResult::Kind::Removed},
      {"the same bytes written again", request, [&] { WriteBytes(u"Quiven.lst", request); },
       RemovalResult::Kind::Removed},
      {"one byte more", request, [&] { WriteBytes(u"Quiven.lst", request + " "); }, RemovalResult::Kind::Changed},
      {"emptied", request, [&] { WriteBytes(u"Quiven.lst", ""); }, RemovalResult::Kind::Changed},
      {"large, as read", large, [] {}, RemovalResult::Kind::Removed},
      {"large, one byte differs in a later piece, its time put back", large,
       [&] {
         const FILETIME before = LastWriteOf(path);
         WriteBytes(u"Quiven.lst", largeChanged);
         SetLastWrite(path, before);
       },
       RemovalResult::Kind::Changed},
  };
  for (const Case& c : cases) {
    WriteBytes(u"Quiven.lst", c.Read);
    c.Meanwhile();
    const std::string bytes = ReadBytes(u"Quiven.lst");
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    const FILETIME written = LastWriteOf(path);

    const RemovalResult removal = platform_.RemoveFileIfItHolds(path, DigestOf(c.Read));

    EXPECT_EQ(Describe(removal), Describe({c.Expected, win_error::Success})) << c.What;
    if (c.Expected == RemovalResult::Kind::Removed) {
      EXPECT_FALSE(Exists(u"Quiven.lst")) << c.What;
    } else {
      EXPECT_TRUE(ReadBytes(u"Quiven.lst") == bytes) << c.What << ": its bytes changed";
      EXPECT_EQ(GetFileAttributesW(Wide(path).c_str()), attributes) << c.What;
      EXPECT_EQ(Ticks(LastWriteOf(path)), Ticks(written)) << c.What << ": its last-write time changed";
    }
  }
}

// The read-only attribute belongs to the file, not to the name. A read-only instruction file with one name is
// removed (a caller, or a copy from a read-only medium, may leave it so); one that is also another file's name
// (a hard link) stays, for taking the attribute off would take it off that file too: both names keep it and
// their bytes.
TEST_F(FilesTest, RemoveFileHoldingAReadOnlyFileOnlyWhereItHasOneName) {
  const std::string request = "[OR]C:\\Apps\\new\\App.exe\r\n";
  WriteBytes(u"Quiven.lst", request);
  MakeReadOnly(u"Quiven.lst");
  EXPECT_EQ(Describe(platform_.RemoveFileIfItHolds(PathOf(u"Quiven.lst"), DigestOf(request))),
            Describe(RemovalResult::Removed()));
  EXPECT_FALSE(Exists(u"Quiven.lst"));

  WriteBytes(u"Notes.txt", request);
  MakeReadOnly(u"Notes.txt");
  ASSERT_TRUE(CreateHardLinkW(Wide(PathOf(u"Quiven.lst")).c_str(), Wide(PathOf(u"Notes.txt")).c_str(), nullptr))
      << GetLastError();
  EXPECT_EQ(Describe(platform_.RemoveFileIfItHolds(PathOf(u"Quiven.lst"), DigestOf(request))),
            Describe(RemovalResult::Failed(win_error::AccessDenied)));
  for (const std::u16string_view name : {u"Quiven.lst", u"Notes.txt"}) {
    EXPECT_TRUE(platform_.IsReadOnly(PathOf(name))) << Wide(name);
    EXPECT_EQ(ReadBytes(name), request) << Wide(name);
  }
}

// A running program's image cannot go while the program runs, on Windows as under Wine (the disposition is
// refused): access denied, which no wait clears. A read-only attribute taken off for the removal is put back.
TEST_F(FilesTest, RemoveFileHoldingTheImageOfARunningProgramFailsAndPutsTheAttributeBack) {
  const std::u16string program = PlaceStandIn(1, u"FtHeldImage.exe");
  const std::string bytes = ReadBytes(u"FtHeldImage.exe");
  MakeReadOnly(u"FtHeldImage.exe");
  const StartedProcess running = Start(program);
  ASSERT_EQ(WaitForStarts(program, 1).size(), 1u);

  EXPECT_EQ(Describe(platform_.RemoveFileIfItHolds(program, DigestOf(bytes))),
            Describe(RemovalResult::Failed(win_error::AccessDenied)));

  EXPECT_TRUE(Exists(u"FtHeldImage.exe"));
  EXPECT_TRUE(platform_.IsReadOnly(program)) << "the attribute taken off for the removal was not put back";
}

// What others' handles do to the removal. Held without allowing deletion (a scanner, an editor): a sharing
// violation, which clears when they let go, so the run waits for it. Held by someone who allows deleting (a reader;
// the caller that wrote the file and closes it late, whose handle writes), even one whose handle deletes the file
// when it closes: removed (Windows lets a file whose handle will delete it on close be opened by anyone who shares
// deleting); the name goes once every handle has closed. Deleted already through another handle, pending until it
// closes: Windows refuses every open of such a file with access denied, which no wait clears; Wine opens it like any
// other, so there the removal succeeds (and the file goes all the same).
TEST_F(FilesTest, RemoveFileHoldingWhileOthersHoldTheFile) {
  const std::string request = "[OR]C:\\Apps\\new\\App.exe\r\n";
  const std::u16string path = PathOf(u"Quiven.lst");
  struct Case {
    const char* What;
    DWORD Access;
    DWORD Share;
    DWORD Flags;
    bool DeletesThroughIt;  // the holder sets the file's disposition
    RemovalResult Windows;
    RemovalResult Wine;
    bool StaysOnceLetGo;
  };
  const Case cases[] = {
      {"held without allowing deletion", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, false,
       RemovalResult::Failed(win_error::SharingViolation), RemovalResult::Failed(win_error::SharingViolation), true},
      {"held by a reader that allows deleting", GENERIC_READ, kShareAll, 0, false, RemovalResult::Removed(),
       RemovalResult::Removed(), false},
      {"still open for writing by a caller that allows deleting", GENERIC_WRITE, kShareAll, 0, false,
       RemovalResult::Removed(), RemovalResult::Removed(), false},
      {"held by a handle that deletes it on close", GENERIC_READ | DELETE, kShareAll, FILE_FLAG_DELETE_ON_CLOSE,
       false, RemovalResult::Removed(), RemovalResult::Removed(), false},
      {"its deletion pending through another handle", DELETE, kShareAll, 0, true,
       RemovalResult::Failed(win_error::AccessDenied), RemovalResult::Removed(), false},
  };
  for (const Case& c : cases) {
    WriteBytes(u"Quiven.lst", request);
    ScopedHandle holder(CreateFileW(Wide(path).c_str(), c.Access, c.Share, nullptr, OPEN_EXISTING, c.Flags, nullptr));
    ASSERT_TRUE(holder.IsValid()) << c.What << ": " << GetLastError();
    if (c.DeletesThroughIt) {
      FILE_DISPOSITION_INFO disposition{TRUE};
      ASSERT_TRUE(SetFileInformationByHandle(holder.Get(), FileDispositionInfo, &disposition, sizeof disposition));
    }

    const RemovalResult removal = platform_.RemoveFileIfItHolds(path, DigestOf(request));
    holder.Close();

    EXPECT_EQ(Describe(removal), Describe(UnderWine() ? c.Wine : c.Windows)) << c.What;
    EXPECT_EQ(Exists(u"Quiven.lst"), c.StaysOnceLetGo) << c.What;
    if (c.StaysOnceLetGo) {
      EXPECT_EQ(ReadBytes(u"Quiven.lst"), request) << c.What;
    }
  }
}

// Windows' answer where no open for deleting is granted: a file whose deletion is pending already, or whose own
// permissions deny deleting it in a folder that does not grant deleting its children. Wine grants both (it has no
// permissions, and opens a file whose deletion is pending), so the refusal is made up; it is passed on as it is,
// and the file is left as it was.
TEST_F(FilesTest, RemoveFileHoldingPassesOnARefusalToDelete) {
  const std::string request = "[OR]C:\\Apps\\new\\App.exe\r\n";
  WriteBytes(u"Quiven.lst", request);
  const MadeUpDeleteRefusals refused({Wide(PathOf(u"Quiven.lst"))});

  EXPECT_EQ(Describe(platform_.RemoveFileIfItHolds(PathOf(u"Quiven.lst"), DigestOf(request))),
            Describe(RemovalResult::Failed(win_error::AccessDenied)));

  EXPECT_EQ(ReadBytes(u"Quiven.lst"), request);
}

// What keeps another file from coming between the comparison and the removal, which Wine's files cannot show: the
// file is deleted through the handle that read its bytes (its disposition set on that handle, no other open in
// between), never by its path, which by then could name another file. A file that holds other bytes is not
// deleted at all.
TEST_F(FilesTest, RemoveFileHoldingDeletesThroughTheHandleThatReadTheBytes) {
  const std::string request = "[OR]C:\\Apps\\new\\App.exe\r\n[DE]C:\\Apps\\App.exe\r\n";
  for (const bool changed : {false, true}) {
    const char* what = changed ? "other bytes" : "the bytes as read";
    WriteBytes(u"Quiven.lst", request);
    if (changed) WriteBytes(u"Quiven.lst", "[OR]C:\\Apps\\new\\Other.exe\r\n");
    const std::optional<FileId> file = FileIdOf(Wide(PathOf(u"Quiven.lst")));
    ASSERT_TRUE(file.has_value());

    WindowsCallLog log;
    const RemovalResult removal = platform_.RemoveFileIfItHolds(PathOf(u"Quiven.lst"), DigestOf(request));
    const std::vector<WindowsCall> calls = log.Stop();

    EXPECT_EQ(removal.What, changed ? RemovalResult::Kind::Changed : RemovalResult::Kind::Removed) << what;
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const WindowsCall& call) { return call.What == WindowsCall::Function::DeleteFileW; }),
              0)
        << what;
    const auto deletion = std::find_if(calls.begin(), calls.end(), [](const WindowsCall& call) {
      return call.What == WindowsCall::Function::SetFileInformationByHandle &&
             call.InfoClass == static_cast<DWORD>(FileDispositionInfo);
    });
    if (changed) {
      EXPECT_EQ(deletion, calls.end()) << what << ": a file with other bytes was marked for deletion";
      continue;
    }
    ASSERT_NE(deletion, calls.end()) << what << ": not deleted through a handle";
    EXPECT_TRUE(deletion->Succeeded) << what;
    EXPECT_EQ(deletion->Flags, 1u) << what;
    EXPECT_EQ(deletion->File, file) << what;
    // The bytes came through that very handle, and no other file was opened between the read and the deletion.
    const auto firstRead = std::find_if(calls.begin(), deletion, [&](const WindowsCall& call) {
      return call.What == WindowsCall::Function::ReadFile && call.Handle == deletion->Handle;
    });
    ASSERT_NE(firstRead, deletion) << what << ": the bytes were not read through the handle that deleted the file";
    EXPECT_TRUE(std::none_of(firstRead, deletion, [&](const WindowsCall& call) {
      return call.What == WindowsCall::Function::CreateFileW ||
             (call.What == WindowsCall::Function::ReadFile && call.Handle != deletion->Handle);
    })) << what << ": another open, or a read through another handle, came between";
  }
}

// --- CanReplace -------------------------------------------------------------------------------------------------

// Whether a copy could take the target's place, asked without changing anything. Only a folder and access denied
// (a read-only file, which Windows refuses to replace) say for sure that no copy can; a lock may be the program's
// own, which K ends, and a running program's image may be renamed and opened for deleting on Windows (what stands in
// the way of its deletion is the program itself, which K ends), as under Wine.
TEST_F(FilesTest, CanReplaceSaysWhatStandsInTheWay) {
  WriteBytes(u"plain.exe", "plain");
  WriteBytes(u"read-only.exe", "read-only");
  MakeReadOnly(u"read-only.exe");
  WriteBytes(u"held.exe", "held");
  const ScopedHandle held(CreateFileW(Wide(PathOf(u"held.exe")).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.IsValid());
  WriteBytes(u"shared.exe", "shared");
  const ScopedHandle shared(
      CreateFileW(Wide(PathOf(u"shared.exe")).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(shared.IsValid());
  MakeFolder(u"folder.exe");
  const std::u16string running = PlaceStandIn(1, u"FtCanReplaceRunning.exe");
  const StartedProcess program = Start(running);
  ASSERT_EQ(WaitForStarts(running, 1).size(), 1u);

  struct Case {
    const char* What;
    std::u16string Path;
    WinError Expected;
  };
  const Case cases[] = {
      {"nothing there, in an existing folder", PathOf(u"missing.exe"), win_error::Success},
      {"nothing there, nor its folder", PathOf(u"no-such-folder\\App.exe"), win_error::Success},
      {"a folder", PathOf(u"folder.exe"), win_error::Directory},
      {"a read-only file", PathOf(u"read-only.exe"), win_error::AccessDenied},
      {"a file held without allowing deletion", PathOf(u"held.exe"), win_error::SharingViolation},
      {"a file held by someone who allows deleting", PathOf(u"shared.exe"), win_error::Success},
      {"a plain file", PathOf(u"plain.exe"), win_error::Success},
      {"a running program's image", running, win_error::Success},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform_.CanReplace(c.Path), c.Expected) << c.What;
  }
  // Asked without changing anything.
  EXPECT_EQ(ReadBytes(u"plain.exe"), "plain");
  EXPECT_EQ(ReadBytes(u"read-only.exe"), "read-only");
  EXPECT_TRUE(platform_.IsReadOnly(PathOf(u"read-only.exe")));
  EXPECT_EQ(ReadBytes(u"shared.exe"), "shared");
  EXPECT_FALSE(Exists(u"missing.exe"));
  EXPECT_EQ(WaitForSingleObject(program.Process.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the program ended";
}

// On Windows a file whose own permissions deny deleting it, in a folder that does not grant deleting its children,
// cannot be replaced by this user: the open for deleting is refused with access denied, which CanReplace passes
// on, and which the run takes as an update known to fail. Wine has no permissions: the refusal is made up.
TEST_F(FilesTest, CanReplacePassesOnPermissionsThatDenyDeleting) {
  WriteBytes(u"App.exe", "old");
  const MadeUpDeleteRefusals refused({Wide(PathOf(u"App.exe"))});

  EXPECT_EQ(platform_.CanReplace(PathOf(u"App.exe")), win_error::AccessDenied);

  EXPECT_EQ(ReadBytes(u"App.exe"), "old");
}

// --- SameContents -----------------------------------------------------------------------------------------------

// A request carried out already is told by the target holding the source's bytes: every byte counts, in every
// piece of the read, and anything that cannot be read to its end is no match.
TEST_F(FilesTest, SameContentsComparesEveryByte) {
  // Over three pieces of 64 KiB, the last one short; the one difference in the third.
  const std::string large = Blob((200U << 10) + 5, 2);
  std::string laterDiffers = large;
  laterDiffers[150000] = static_cast<char>(laterDiffers[150000] ^ 0x01);
  std::string lastDiffers = large;
  lastDiffers.back() = static_cast<char>(lastDiffers.back() ^ 0x01);
  WriteBytes(u"a.exe", large);
  WriteBytes(u"b.exe", large);
  WriteBytes(u"later.exe", laterDiffers);
  WriteBytes(u"last.exe", lastDiffers);
  WriteBytes(u"shorter.exe", large.substr(0, large.size() - 1));
  WriteBytes(u"abc.exe", "abc");
  WriteBytes(u"abd.exe", "abd");
  WriteBytes(u"empty1.exe", "");
  WriteBytes(u"empty2.exe", "");
  ASSERT_TRUE(CreateHardLinkW(Wide(PathOf(u"hard.exe")).c_str(), Wide(PathOf(u"a.exe")).c_str(), nullptr));
  MakeFolder(u"folder");
  struct Case {
    const char* What;
    std::u16string_view First;
    std::u16string_view Second;
    bool Same;
  };
  const Case cases[] = {
      {"equal bytes", u"a.exe", u"b.exe", true},
      {"one byte differs in a later piece", u"a.exe", u"later.exe", false},
      {"the last byte differs", u"a.exe", u"last.exe", false},
      {"one byte fewer", u"a.exe", u"shorter.exe", false},
      {"one byte differs, a short file", u"abc.exe", u"abd.exe", false},
      {"both empty", u"empty1.exe", u"empty2.exe", true},
      {"one file under two names", u"a.exe", u"hard.exe", true},
      {"one file, one name", u"a.exe", u"a.exe", true},
      {"the second missing", u"a.exe", u"missing.exe", false},
      {"the first missing", u"missing.exe", u"a.exe", false},
      {"a folder", u"folder", u"folder", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform_.SameContents(PathOf(c.First), PathOf(c.Second)), c.Same) << c.What;
    EXPECT_EQ(platform_.SameContents(PathOf(c.Second), PathOf(c.First)), c.Same) << c.What << ", the other way";
  }
}

// A file that another program holds without allowing reading cannot be compared: no match, either way round.
TEST_F(FilesTest, SameContentsOfAFileHeldWithoutReadSharing) {
  WriteBytes(u"a.exe", "same bytes");
  WriteBytes(u"b.exe", "same bytes");
  const ScopedHandle held(
      CreateFileW(Wide(PathOf(u"b.exe")).c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.IsValid());

  EXPECT_FALSE(platform_.SameContents(PathOf(u"a.exe"), PathOf(u"b.exe")));
  EXPECT_FALSE(platform_.SameContents(PathOf(u"b.exe"), PathOf(u"a.exe")));
}

// Files of different sizes differ without a byte read: a large target is never read for nothing.
TEST_F(FilesTest, SameContentsOfDifferentSizesReadsNothing) {
  WriteBytes(u"a.exe", Blob(1U << 20, 3));
  WriteBytes(u"b.exe", Blob((1U << 20) + 1, 3));

  WindowsCallLog log;
  EXPECT_FALSE(platform_.SameContents(PathOf(u"a.exe"), PathOf(u"b.exe")));
  const std::vector<WindowsCall> calls = log.Stop();

  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const WindowsCall& call) { return call.What == WindowsCall::Function::ReadFile; }),
            0);
}

// --- ClearReadOnly, FilesIn ----------------------------------------------------------------------------------

TEST_F(FilesTest, ClearReadOnlyTakesOnlyThatAttributeAndTheFileCanGo) {
  WriteBytes(u"Quiven.lst", "[K]");
  const std::wstring path = Wide(PathOf(u"Quiven.lst"));
  // Hidden as well, where the file system keeps that (Wine keeps it only where extended attributes work).
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  const DWORD before = GetFileAttributesW(path.c_str());
  ASSERT_EQ(platform_.RemoveFile(PathOf(u"Quiven.lst")), win_error::AccessDenied);

  EXPECT_EQ(platform_.ClearReadOnly(PathOf(u"Quiven.lst")), win_error::Success);

  constexpr DWORD kIgnored = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL;
  EXPECT_EQ(GetFileAttributesW(path.c_str()) & ~kIgnored, before & ~kIgnored);
  EXPECT_EQ(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(platform_.RemoveFile(PathOf(u"Quiven.lst")), win_error::Success);
  EXPECT_EQ(platform_.ClearReadOnly(PathOf(u"Quiven.lst")), win_error::FileNotFound);
}

TEST_F(FilesTest, FilesInListsTheFilesOnly) {
  WriteBytes(u"App.exe", "a");
  WriteBytes(u"App.exe.12-0.quiven-tmp", "b");
  MakeReadOnly(u"App.exe.12-0.quiven-tmp");
  MakeFolder(u"App.exe.13-0.quiven-tmp");

  EXPECT_THAT(platform_.FilesIn(Folder()), ::testing::UnorderedElementsAre(u"App.exe", u"App.exe.12-0.quiven-tmp"));
  EXPECT_THAT(platform_.FilesIn(PathOf(u"App.exe.13-0.quiven-tmp\\")), ::testing::IsEmpty());
  EXPECT_THAT(platform_.FilesIn(PathOf(u"missing\\")), ::testing::IsEmpty());
}

// --- ProbeFile, IsReadOnly ---------------------------------------------------------------------------------

TEST_F(FilesTest, FileExistsAndIsReadOnlyAnswerOnlyForFiles) {
  WriteBytes(u"plain.exe", "x");
  WriteBytes(u"locked.exe", "x");
  MakeReadOnly(u"locked.exe");
  MakeFolder(u"folder.exe");
  ASSERT_TRUE(SetFileAttributesW(Wide(PathOf(u"folder.exe")).c_str(), FILE_ATTRIBUTE_READONLY));

  struct Case {
    std::u16string Path;
    bool Exists;
    bool ReadOnly;
  };
  const Case cases[] = {
      {PathOf(u"plain.exe"), true, false},
      {PathOf(u"locked.exe"), true, true},
      {PathOf(u"folder.exe"), false, false},  // a folder is no file, whatever its attributes
      {PathOf(u"missing.exe"), false, false},
      {PathOf(u"no-such-folder\\plain.exe"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform_.ProbeFile(c.Path) == win_error::Success, c.Exists) << Wide(c.Path);
    EXPECT_EQ(platform_.IsReadOnly(c.Path), c.ReadOnly) << Wide(c.Path);
  }
}

// ProbeFile follows a symbolic link: it answers for what the link names.
TEST_F(FilesTest, FileExistsFollowsSymbolicLinks) {
  WriteBytes(u"target.exe", "x");
  MakeFolder(u"folder");
  // Wine's CreateSymbolicLinkW reports success and makes nothing, hence the look at the link itself.
  const auto link = [&](std::u16string_view name, std::u16string_view target, DWORD flags) {
    return CreateSymbolicLinkW(Wide(PathOf(name)).c_str(), Wide(PathOf(target)).c_str(), flags) != 0 &&
           GetFileAttributesW(Wide(PathOf(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  if (!link(u"to-file.exe", u"target.exe", 0)) {
    if (testsupport::UnderWine()) GTEST_SKIP() << "Wine makes no symbolic link that a Windows program sees as one";
    GTEST_SKIP() << "this user may not make symbolic links (that needs an administrator, or Developer Mode on "
                    "Windows 10 and later)";
  }
  ASSERT_TRUE(link(u"to-folder.exe", u"folder", SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(link(u"dangling.exe", u"missing.exe", 0));

  EXPECT_EQ(platform_.ProbeFile(PathOf(u"to-file.exe")), win_error::Success);
  EXPECT_NE(platform_.ProbeFile(PathOf(u"to-folder.exe")), win_error::Success);
  EXPECT_NE(platform_.ProbeFile(PathOf(u"dangling.exe")), win_error::Success);
}

// The one place where the two builds see different files under one path: for a 32-bit process on 64-bit
// Windows, the system redirects System32 to SysWOW64. A 32-bit Quiven asked to replace a file in System32 reaches
// the 32-bit system's copy, as every 32-bit program does; the 64-bit one reaches System32 itself.
TEST_F(FilesTest, System32IsRedirectedForA32BitProcessOnly) {
  if (!testsupport::Is64BitWindows()) GTEST_SKIP() << "a 32-bit Windows has no SysWOW64 and redirects nothing";
  BOOL underWow64 = FALSE;
  ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &underWow64));
  EXPECT_EQ(underWow64 != FALSE, sizeof(void*) == 4) << "a 32-bit test program runs on 64-bit Windows (WoW64)";

  wchar_t windows[MAX_PATH] = {};
  ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  // A file of the test's own, put only in the 32-bit system folder, looked for through System32.
  const std::u16string name = u"quiven-redirection-" + U16(std::to_wstring(GetCurrentProcessId())) + u".txt";
  const std::u16string inSysWow64 = U16(windows) + u"\\SysWOW64\\" + name;
  ScopedHandle file(CreateFileW(Wide(inSysWow64).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file.IsValid() && GetLastError() == ERROR_ACCESS_DENIED && !testsupport::RightsOfThisProcess().Elevated) {
    GTEST_SKIP() << "a file in " << Wide(inSysWow64.substr(0, inSysWow64.find_last_of(u'\\')))
                 << " needs an administrator's rights, which this process does not have";
  }
  ASSERT_TRUE(file.IsValid()) << "error " << GetLastError();

  EXPECT_EQ(platform_.ProbeFile(U16(windows) + u"\\System32\\" + name) == win_error::Success, sizeof(void*) == 4);
}

// --- Paths with an embedded NUL -------------------------------------------------------------------------------

// The API would read such a path only up to the NUL and so act on another file: here on the existing App.exe.
TEST_F(FilesTest, APathWithAnEmbeddedNulReachesNoFile) {
  WriteBytes(u"App.exe", "old");
  WriteBytes(u"new.exe", "new");
  const std::u16string app = PathOf(u"App.exe");
  const std::u16string cut = app + std::u16string(1, u'\0') + u".bak";
  constexpr WinError kInvalidName = 123;

  EXPECT_NE(platform_.ProbeFile(cut), win_error::Success);
  EXPECT_FALSE(platform_.IsReadOnly(cut));
  EXPECT_FALSE(platform_.SameFile(app, cut));
  EXPECT_FALSE(platform_.SameFile(cut, app));
  EXPECT_EQ(platform_.ReadFileInPieces(cut, [](std::string_view) {}), kInvalidName);
  EXPECT_EQ(platform_.RemoveFile(cut), kInvalidName);
  EXPECT_EQ(platform_.MoveReplacing(PathOf(u"new.exe"), cut), kInvalidName);
  EXPECT_EQ(platform_.MoveReplacing(cut, PathOf(u"other.exe")), kInvalidName);
  EXPECT_EQ(platform_.CopyToNewFile(PathOf(u"new.exe"), cut).Error, kInvalidName);
  EXPECT_EQ(platform_.CopyToNewFile(cut, PathOf(u"other.exe")).Error, kInvalidName);
  EXPECT_EQ(platform_.OpenWithShell(cut), kInvalidName);

  EXPECT_EQ(ReadBytes(u"App.exe"), "old");
  EXPECT_EQ(ReadBytes(u"new.exe"), "new");
  EXPECT_FALSE(Exists(u"other.exe"));
}

// A path longer than Windows opens names no file, even where taking out its ".." would leave the path of an
// existing one: refused before the system sees it, so a path kept only in part can never act on another file.
TEST_F(FilesTest, APathLongerThanWindowsOpensReachesNoFile) {
  WriteBytes(u"App.exe", "old");
  WriteBytes(u"new.exe", "new");
  std::u16string detour = Folder();
  while (detour.size() <= LongestPath) detour += u"x\\..\\";
  const std::u16string app = detour + u"App.exe";
  const std::u16string other = detour + u"other.exe";
  ASSERT_GT(app.size(), LongestPath);

  EXPECT_NE(platform_.ProbeFile(app), win_error::Success);
  EXPECT_FALSE(platform_.IsReadOnly(app));
  EXPECT_FALSE(platform_.SameFile(PathOf(u"App.exe"), app));
  EXPECT_EQ(platform_.ReadFileInPieces(app, [](std::string_view) { ADD_FAILURE() << "a piece was read"; }),
            win_error::FilenameTooLong);
  EXPECT_EQ(platform_.RemoveFile(app), win_error::FilenameTooLong);
  EXPECT_EQ(platform_.MoveReplacing(PathOf(u"new.exe"), app), win_error::FilenameTooLong);
  EXPECT_EQ(platform_.MoveReplacing(app, PathOf(u"other.exe")), win_error::FilenameTooLong);
  EXPECT_EQ(platform_.CopyToNewFile(PathOf(u"new.exe"), other).Error, win_error::FilenameTooLong);
  EXPECT_EQ(platform_.CopyToNewFile(app, PathOf(u"other.exe")).Error, win_error::FilenameTooLong);
  EXPECT_EQ(platform_.OpenWithShell(app), win_error::FilenameTooLong);

  EXPECT_EQ(ReadBytes(u"App.exe"), "old");
  EXPECT_EQ(ReadBytes(u"new.exe"), "new");
  EXPECT_FALSE(Exists(u"other.exe"));
}

// --- ReadFileInPieces ---------------------------------------------------------------------------------------

struct PiecesRead {
  WinError Error = win_error::Success;
  std::string Bytes;
  std::size_t Pieces = 0;
  std::size_t LargestPiece = 0;
  bool EmptyPiece = false;
};

PiecesRead ReadInPieces(Platform& platform, const std::u16string& path) {
  PiecesRead read;
  read.Error = platform.ReadFileInPieces(path, [&](std::string_view piece) {
    read.Bytes += piece;
    ++read.Pieces;
    read.LargestPiece = std::max(read.LargestPiece, piece.size());
    read.EmptyPiece = read.EmptyPiece || piece.empty();
  });
  return read;
}

TEST_F(FilesTest, ReadFileInPiecesErrors) {
  MakeFolder(u"folder");
  EXPECT_EQ(ReadInPieces(platform_, PathOf(u"Quiven.lst")).Error, win_error::FileNotFound);
  EXPECT_EQ(ReadInPieces(platform_, PathOf(u"no-such-folder\\Quiven.lst")).Error, win_error::PathNotFound);
  EXPECT_NE(ReadInPieces(platform_, PathOf(u"folder")).Error, win_error::Success);
}

// Many pieces, the last one shorter; every byte once and in order, in pieces that stay small whatever the file.
TEST_F(FilesTest, ReadFileInPiecesHandsOverEveryByteInOrder) {
  std::string bytes(48U * 1024U * 1024U + 7U, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 7919U) >> 3);
  }
  WriteBytes(u"Quiven.lst", bytes);
  WriteBytes(u"empty.lst", "");

  const PiecesRead read = ReadInPieces(platform_, PathOf(u"Quiven.lst"));

  EXPECT_EQ(read.Error, win_error::Success);
  ASSERT_EQ(read.Bytes.size(), bytes.size());
  EXPECT_TRUE(read.Bytes == bytes);
  EXPECT_GT(read.Pieces, 1U);
  EXPECT_LE(read.LargestPiece, 1U << 20) << "a piece as large as the file is not reading in pieces";
  EXPECT_FALSE(read.EmptyPiece);

  const PiecesRead empty = ReadInPieces(platform_, PathOf(u"empty.lst"));
  EXPECT_EQ(empty.Error, win_error::Success);
  EXPECT_EQ(empty.Pieces, 0U);
}

// A writer keeps growing the file while it is read (here by a piece for each piece read, which a reading to the
// end would never catch up with): what the file held when the reading began is read, and no more. By then the file
// holds more than was read, so the removal that must find what was read leaves it for the next start.
TEST_F(FilesTest, ReadFileInPiecesReadsWhatTheFileHeldWhenTheReadingBegan) {
  std::string bytes(3U * 64U * 1024U + 5U, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>('a' + i % 26);
  }
  WriteBytes(u"Quiven.lst", bytes);
  const ScopedHandle writer(CreateFileW(Wide(PathOf(u"Quiven.lst")).c_str(), FILE_APPEND_DATA,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer.IsValid());
  const std::string more(64U * 1024U, '+');
  std::size_t appended = 0;
  std::string read;
  ContentDigester digester;

  // Bounded all the same, so that a reading that follows the writer ends and says so.
  const WinError error = platform_.ReadFileInPieces(PathOf(u"Quiven.lst"), [&](std::string_view piece) {
    read += piece;
    digester.Add(piece);
    if (appended < 50) {
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(writer.Get(), more.data(), static_cast<DWORD>(more.size()), &written, nullptr));
      ++appended;
    }
  });

  EXPECT_EQ(error, win_error::Success);
  EXPECT_EQ(read.size(), bytes.size()) << "read past the size the file had when the reading began";
  EXPECT_TRUE(read == bytes);
  EXPECT_GT(appended, 0U);
  const RemovalResult removal = platform_.RemoveFileIfItHolds(PathOf(u"Quiven.lst"), digester.Result());
  EXPECT_EQ(removal.What, RemovalResult::Kind::Changed);
  EXPECT_EQ(ReadBytes(u"Quiven.lst").size(), bytes.size() + appended * more.size());
}

// A file that never ends, as a Unix device is under Wine (a caller's Quiven.lst that is a link to /dev/zero): it has
// no size, and is read as empty, at once. (Windows has no such file at a path that Quiven reads.) Read on a thread
// of its own, so that a reading without a bound fails this test instead of holding the run of the tests.
TEST_F(FilesTest, ReadFileInPiecesOfAFileThatNeverEndsHasABound) {
  if (!UnderWine()) GTEST_SKIP() << "only Wine shows a Unix device as a file";
  struct Reading {
    std::atomic<bool> Done{false};
    WinError Error = win_error::Success;
    std::atomic<std::uint64_t> Bytes{0};
  };
  const auto reading = std::make_shared<Reading>();
  std::thread([reading] {
    Win32Platform platform;
    // Wine's own form of a Unix path, which reaches it whatever drives the prefix has.
    reading->Error = platform.ReadFileInPieces(u"\\\\?\\unix\\dev\\zero", [&](std::string_view piece) {
      reading->Bytes += piece.size();
    });
    reading->Done = true;
  }).detach();
  for (int waited = 0; waited < 600 && !reading->Done; ++waited) {
    Sleep(50);
  }
  ASSERT_TRUE(reading->Done) << "still reading after 30 s: " << reading->Bytes << " bytes";
  EXPECT_EQ(reading->Error, win_error::Success);
  EXPECT_EQ(reading->Bytes, 0U);
}

// The program that writes the instruction file may still hold it open for writing.
TEST_F(FilesTest, ReadFileInPiecesWhileAWriterHoldsTheFile) {
  const ScopedHandle writer(CreateFileW(Wide(PathOf(u"Quiven.lst")).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer.IsValid());
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(writer.Get(), "[OR]x\r\n", 7, &written, nullptr));

  const PiecesRead read = ReadInPieces(platform_, PathOf(u"Quiven.lst"));

  EXPECT_EQ(read.Error, win_error::Success);
  EXPECT_EQ(read.Bytes, "[OR]x\r\n");
}

// --- The old target's second name ---------------------------------------------------------------------------

std::optional<BY_HANDLE_FILE_INFORMATION> InformationOf(const std::u16string& path) {
  const ScopedHandle file(CreateFileW(Wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.IsValid() || !GetFileInformationByHandle(file.Get(), &info)) return std::nullopt;
  return info;
}

// A second name leads to the very file, and making it changes nothing of the file: its bytes, attributes and
// last-write time. Each name then goes on its own, and the file with its last.
TEST_F(FilesTest, MakeHardLinkGivesTheFileASecondNameAndChangesNothingOfIt) {
  WriteBytes(u"App.exe", "old program");
  const FILETIME written = Later(LastWriteOf(PathOf(u"App.exe")), -static_cast<std::uint64_t>(36'000'000'000));
  SetLastWrite(PathOf(u"App.exe"), written);
  const auto before = InformationOf(PathOf(u"App.exe"));
  ASSERT_TRUE(before.has_value());

  ASSERT_EQ(platform_.MakeHardLink(PathOf(u"App.exe"), PathOf(u"App.exe.7-1.tmp")), win_error::Success);

  const auto after = InformationOf(PathOf(u"App.exe"));
  const auto second = InformationOf(PathOf(u"App.exe.7-1.tmp"));
  ASSERT_TRUE(after.has_value() && second.has_value());
  EXPECT_EQ(after->nNumberOfLinks, 2U);
  EXPECT_EQ(after->dwFileAttributes, before->dwFileAttributes);
  EXPECT_EQ(Ticks(after->ftLastWriteTime), Ticks(written));
  EXPECT_EQ(Ticks(after->ftCreationTime), Ticks(before->ftCreationTime));
  EXPECT_EQ(second->nFileIndexLow, after->nFileIndexLow);
  EXPECT_EQ(second->nFileIndexHigh, after->nFileIndexHigh);
  EXPECT_TRUE(platform_.IsHardLinkOf(PathOf(u"App.exe.7-1.tmp"), PathOf(u"App.exe")));
  EXPECT_TRUE(platform_.IsHardLinkOf(PathOf(u"App.exe"), PathOf(u"App.exe.7-1.tmp")));

  // A rename over one name drops that name: the file lives on under the other.
  WriteBytes(u"App.exe.new", "new program");
  ASSERT_EQ(platform_.MoveReplacing(PathOf(u"App.exe.new"), PathOf(u"App.exe")), win_error::Success);
  EXPECT_EQ(ReadBytes(u"App.exe"), "new program");
  EXPECT_EQ(ReadBytes(u"App.exe.7-1.tmp"), "old program");
  EXPECT_FALSE(platform_.IsHardLinkOf(PathOf(u"App.exe.7-1.tmp"), PathOf(u"App.exe")));
  EXPECT_TRUE(platform_.IsPlainFileWithOneName(PathOf(u"App.exe.7-1.tmp")));
  EXPECT_EQ(platform_.RemoveFile(PathOf(u"App.exe.7-1.tmp")), win_error::Success);
  EXPECT_FALSE(Exists(u"App.exe.7-1.tmp"));
}

// No second name where one is taken (what lies there stays as it is), for a file that is not there, for a folder,
// and for a symbolic link (whose second name would be one of the link, not of its file); none either where
// Windows refuses it (FAT, a share), through the call log.
TEST_F(FilesTest, MakeHardLinkRefusesWhatWouldNotBeASecondNameOfTheFile) {
  WriteBytes(u"App.exe", "old program");
  WriteBytes(u"taken.tmp", "someone's");
  WriteBytes(u"Ledger.dat", "someone's ledger");
  WriteBytes(u"link.exe", "");
  MakeFolder(u"folder");
  {
    const MadeUpSymbolicLinks links({{Wide(PathOf(u"link.exe")), Wide(PathOf(u"Ledger.dat"))}});
    EXPECT_EQ(platform_.MakeHardLink(PathOf(u"link.exe"), PathOf(u"link.exe.tmp")), win_error::AccessDenied);
  }
  EXPECT_FALSE(Exists(u"link.exe.tmp"));
  const WinError taken = platform_.MakeHardLink(PathOf(u"App.exe"), PathOf(u"taken.tmp"));
  EXPECT_TRUE(taken == win_error::AlreadyExists || taken == win_error::FileAlreadyExists) << taken;
  EXPECT_EQ(ReadBytes(u"taken.tmp"), "someone's");
  EXPECT_EQ(platform_.MakeHardLink(PathOf(u"missing.exe"), PathOf(u"missing.tmp")), win_error::FileNotFound);
  EXPECT_EQ(platform_.MakeHardLink(PathOf(u"folder"), PathOf(u"folder.tmp")), win_error::AccessDenied);
  EXPECT_EQ(platform_.MakeHardLink(PathOf(u"App.exe") + u'\0' + u".bak", PathOf(u"nul.tmp")),
            WinError{ERROR_INVALID_NAME});
  for (const DWORD error : {DWORD{ERROR_INVALID_FUNCTION}, DWORD{ERROR_NOT_SUPPORTED}, DWORD{ERROR_ACCESS_DENIED}}) {
    const MadeUpHardLinkRefusal fat(error);
    EXPECT_EQ(platform_.MakeHardLink(PathOf(u"App.exe"), PathOf(u"App.exe.tmp")), error);
    EXPECT_EQ(fat.Refused(), 1);
  }
  EXPECT_FALSE(Exists(u"App.exe.tmp"));
  EXPECT_EQ(InformationOf(PathOf(u"App.exe"))->nNumberOfLinks, 1U);
}

// The engine's run on real files: the old target gets its second name before the swap, the swap drops the target's
// name (the old file lives on under the second one), and the second name goes after the swap, taking the old file
// with it; where Windows refuses a second name (FAT and exFAT, a share, the file's own permissions), the run swaps
// as it always did. Nothing of ours is left either way.
TEST_F(FilesTest, TheRunGivesTheOldTargetASecondNameForTheSwapAndRemovesIt) {
  struct Case {
    const char* What;
    std::optional<DWORD> Refusal;
  };
  const Case cases[] = {
      {"a file system that makes hard links", std::nullopt},
      {"FAT or exFAT", DWORD{ERROR_INVALID_FUNCTION}},
      {"a share that makes none", DWORD{ERROR_NOT_SUPPORTED}},
      {"the file's own permissions", DWORD{ERROR_ACCESS_DENIED}},
  };
  MakeFolder(u"new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    WriteBytes(u"new\\App.exe", "new program");
    WriteBytes(u"App.exe", "old program");
    const std::optional<FileId> old = FileIdOf(Wide(PathOf(u"App.exe")));
    ASSERT_TRUE(old.has_value());

    RunResult result;
    std::vector<WindowsCall> calls;
    int refused = 0;
    {
      WindowsCallLog log;
      std::optional<MadeUpHardLinkRefusal> refusal;
      if (c.Refusal) refusal.emplace(*c.Refusal);
      // With K, which ends no program here (none runs under that name): the second name is made once the end has
      // found no copy running the old file.
      result = RunUpdate(UpdatePlan{.KillRunning = true, .SourcePath = PathOf(u"new\\App.exe"),
                                    .TargetPath = PathOf(u"App.exe")},
                         std::nullopt, platform_);
      if (refusal) refused = refusal->Refused();
      refusal.reset();
      calls = log.Stop();
    }

    EXPECT_EQ(result.Outcome, UpdateOutcome::Replaced);
    EXPECT_EQ(ReadBytes(u"App.exe"), "new program");
    std::vector<std::u16string> names = platform_.FilesIn(Folder());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, std::vector<std::u16string>{u"App.exe"}) << "something of ours was left";
    const auto swap = std::find_if(calls.begin(), calls.end(), [](const WindowsCall& call) {
      return call.Succeeded && (call.What == WindowsCall::Function::MoveFileExW ||
                                (call.What == WindowsCall::Function::SetFileInformationByHandle &&
                                 !call.To.empty()));
    });
    ASSERT_NE(swap, calls.end()) << "no swap";
    const auto link = std::find_if(calls.begin(), calls.end(), [](const WindowsCall& call) {
      return call.What == WindowsCall::Function::CreateHardLinkW && call.Succeeded;
    });
    const auto removal = std::find_if(calls.begin(), calls.end(), [&](const WindowsCall& call) {
      return call.What == WindowsCall::Function::DeleteFileW && call.File == old;
    });
    if (c.Refusal) {
      EXPECT_EQ(refused, 1);
      EXPECT_EQ(link, calls.end());
      EXPECT_EQ(removal, calls.end()) << "the old file was removed otherwise than by the swap";
      continue;
    }
    ASSERT_NE(link, calls.end()) << "no second name was made";
    EXPECT_EQ(link->File, old) << "the second name is not one of the old target";
    EXPECT_EQ(link->Paths.at(1), L"\\\\?\\" + Wide(PathOf(u"App.exe")));
    const std::wstring secondName = link->Paths.at(0);
    EXPECT_TRUE(secondName.starts_with(L"\\\\?\\" + Wide(PathOf(u"App.exe.")))) << secondName;
    EXPECT_TRUE(secondName.ends_with(L".quiven-tmp")) << secondName;
    EXPECT_LT(link, swap) << "the second name came after the swap";
    // The old file outlived the swap under its second name, which goes after it.
    ASSERT_NE(removal, calls.end()) << "the old file's second name was never removed";
    EXPECT_TRUE(removal->Succeeded);
    EXPECT_EQ(removal->Paths.at(0), secondName);
    EXPECT_LT(swap, removal);
  }
}

}  // namespace
}  // namespace quiven::win32test
