// Real faults on real files and processes, met by the real Quiven.exe: whatever fails, the target is the old
// file or the complete new one, never missing or partial, nothing of ours is left beside it, the source is
// untouched, the instruction file is consumed and the exit code tells what happened.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FaultSupport.h"
#include "platform/win32/Win32Platform.h"

namespace quiven::faults {
namespace {

constexpr DWORD Replaced = 0;
constexpr DWORD NotReplaced = 1;
constexpr DWORD Unreadable = 2;

// No instruction file here asks for the notice, so a run that waits for anyone is a fault in itself.
class RealFaultTest : public SourceAndTargetTest {
 protected:
  void SetUp() override {
    SourceAndTargetTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    WriteBytes(source_, newBytes_);
    WriteBytes(target_, oldBytes_);
  }

  std::string PlanFor(const std::wstring& target) const {
    return Utf8Lines({L"; written by the fault tests", L"[OR]" + source_, L"[DE]" + target});
  }

  // The target holds exactly one of the two files, the source is as it was, the instruction file is gone and
  // the folder holds nothing but what the test put there.
  void ExpectTargetIs(const std::string& expected, const std::set<std::wstring>& namesLeft) const {
    const std::optional<std::string> target = ReadBytes(target_);
    ASSERT_TRUE(target.has_value()) << "the target is missing";
    EXPECT_EQ(target->size(), expected.size());
    EXPECT_TRUE(*target == expected) << (*target == oldBytes_   ? "the target is the old file"
                                         : *target == newBytes_ ? "the target is the new file"
                                                                : "the target is neither file");
    EXPECT_EQ(ReadBytes(source_), newBytes_) << "the source changed";
    EXPECT_EQ(NamesIn(PathOf(L"new")), std::set<std::wstring>{UniqueName(L".exe")}) << "the source's folder changed";
    EXPECT_TRUE(InstructionsConsumed());
    EXPECT_EQ(NamesIn(Folder()), namesLeft);
  }

  std::string oldBytes_ = Blob(48 * 1024, 1);
  std::string newBytes_ = Blob(64 * 1024 + 7, 2);
};

// What a fault case set up and holds while Quiven runs; released (handles closed, programs ended) before the
// files are checked.
struct Holds {
  std::vector<ScopedHandle> Handles;
  std::wstring Target;           // the path the instruction file names, when not the usual target
  bool TargetReadOnly = false;   // the target must still be read-only afterwards
};

ScopedHandle OpenShared(const std::wstring& path, DWORD share) {
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(file.IsValid()) << "error " << GetLastError();
  return file;
}

struct FaultCase {
  const char* Name;
  std::function<Holds(const std::wstring& source, const std::wstring& target, const std::wstring& folder)> Arrange;
};

// Each of these makes the replacement impossible for the whole run; the old target must survive all of them.
const FaultCase kFaults[] = {
    {"SourceOpenWithoutSharing",
     [](const std::wstring& source, const std::wstring&, const std::wstring&) {
       Holds holds;
       holds.Handles.push_back(OpenShared(source, 0));
       return holds;
     }},
    // A program that reads the target and lets others read and write, but not delete or rename.
    {"TargetOpenWithoutDeleteSharing",
     [](const std::wstring&, const std::wstring& target, const std::wstring&) {
       Holds holds;
       holds.Handles.push_back(OpenShared(target, FILE_SHARE_READ | FILE_SHARE_WRITE));
       return holds;
     }},
    // Held for longer than the run is prepared to wait: it gives up within its bound.
    {"TargetLockedForGood",
     [](const std::wstring&, const std::wstring& target, const std::wstring&) {
       Holds holds;
       holds.Handles.push_back(OpenShared(target, 0));
       return holds;
     }},
    {"TargetReadOnly",
     [](const std::wstring&, const std::wstring& target, const std::wstring&) {
       EXPECT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
       Holds holds;
       holds.TargetReadOnly = true;
       return holds;
     }},
    // The path names a folder (here the one that holds the source): no file may take its place.
    {"TargetIsAFolder",
     [](const std::wstring&, const std::wstring&, const std::wstring& folder) {
       Holds holds;
       holds.Target = folder + L"new";
       return holds;
     }},
    {"TargetFolderMissing",
     [](const std::wstring&, const std::wstring& target, const std::wstring& folder) {
       Holds holds;
       holds.Target = folder + L"missing\\" + target.substr(folder.size());
       return holds;
     }},
};

// Names the case in the test's name instead of its bytes.
void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.Name; }

class RealFaultCaseTest : public RealFaultTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RealFaultCaseTest, OldTargetSurvives) {
  Holds holds = GetParam().Arrange(source_, target_, Folder());
  const std::wstring target = holds.Target.empty() ? target_ : holds.Target;
  WriteInstructions(PlanFor(target));

  const RunResult run = RunQuiven();
  EXPECT_TRUE(run.EndedByItself) << "still running after " << run.Took.count() << " ms "
                                 << Utf8(run.WindowsLeftOpen);
  EXPECT_EQ(run.ExitCode, NotReplaced);
  const bool readOnly = (GetFileAttributesW(target_.c_str()) & FILE_ATTRIBUTE_READONLY) != 0;
  holds.Handles.clear();

  // The usual names only: no folder "missing" made, no file put in the place of the folder "new".
  ExpectTargetIs(oldBytes_, UsualNames());
  EXPECT_EQ(readOnly, holds.TargetReadOnly) << "the target's read-only attribute changed";
}

INSTANTIATE_TEST_SUITE_P(Faults, RealFaultCaseTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& param) { return param.param.Name; });

// The program to be replaced is still running under the target's name, and the source carries another name
// (App_new.exe for App.exe), so ending processes by the source's name leaves it running and its file in use.
TEST_F(RealFaultTest, TargetIsARunningProgramOfAnotherName) {
  const std::wstring running = PathOf(UniqueName(L"Busy.exe"));
  RunningStandIn program(running, Folder());
  oldBytes_ = *ReadBytes(running);
  target_ = running;
  WriteInstructions(Utf8Lines({L"[OR]" + source_, L"[DE]" + running, L"[K]"}));

  const RunResult run = RunQuiven();
  EXPECT_TRUE(run.EndedByItself);
  EXPECT_EQ(run.ExitCode, NotReplaced);
  EXPECT_TRUE(program.StillRunning()) << "a process of another name was ended";

  // No second name was made for a file that a running image holds.
  EXPECT_TRUE(SecondNamesOf(running).empty()) << "the old target was left with a second name";
  std::set<std::wstring> names = UsualNames();
  names.insert({UniqueName(L"Busy.exe"), UniqueName(L"Busy.exe.starts")});
  ExpectTargetIs(oldBytes_, names);
}

// A lock that clears by itself while the run is still trying (a scanner that has the file open for a moment)
// must not cost the update.
TEST_F(RealFaultTest, TransientLockReleasedWithinRetryWindow) {
  WriteInstructions(PlanFor(target_));
  ScopedHandle lock = OpenShared(target_, 0);
  std::atomic<bool> copySeen = false;
  std::thread releaser([&] {
    // The copy beside the target shows that the run has reached the swap; the lock goes half a second later.
    for (int i = 0; i < 2000 && !copySeen; ++i) {
      for (const std::wstring& name : NamesIn(Folder())) {
        if (name.ends_with(L".quiven-tmp")) copySeen = true;
      }
      if (!copySeen) std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(500ms);
    lock.Close();
  });

  const RunResult run = RunQuiven();
  releaser.join();
  EXPECT_TRUE(copySeen) << "the run never reached the swap while the target was locked";
  EXPECT_TRUE(run.EndedByItself);
  EXPECT_EQ(run.ExitCode, Replaced);
  ExpectTargetIs(newBytes_, UsualNames());
}

// A target whose name is near the longest a file system allows (255 units): the copy made beside it needs a
// name of its own that still fits, or such a file could never be updated.
TEST_F(RealFaultTest, TargetNameNearTheLimit) {
  const std::wstring longName = std::wstring(245, L'n') + L".exe";
  target_ = PathOf(longName);
  WriteBytes(target_, oldBytes_);
  WriteInstructions(PlanFor(target_));

  const RunResult run = RunQuiven();
  EXPECT_TRUE(run.EndedByItself);
  EXPECT_EQ(run.ExitCode, Replaced);
  std::set<std::wstring> names = UsualNames();
  names.insert(longName);
  ExpectTargetIs(newBytes_, names);
}

// The program that writes the instruction file still holds it, sharing nothing: the updater cannot read it, so
// it reports that, touches nothing, and leaves the file for the next start.
TEST_F(RealFaultTest, InstructionFileHeldByItsWriter) {
  WriteInstructions(PlanFor(target_));
  ScopedHandle writer(CreateFileW(PathOf(L"Quiven.lst").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(writer.IsValid()) << "error " << GetLastError();

  Started quiven = StartQuiven();
  const RunResult run = Finish(quiven, 30s, std::chrono::steady_clock::now(), 0s);
  EXPECT_EQ(run.ExitCode, Unreadable);
  EXPECT_NE(run.WindowsLeftOpen.find(L"Quiven.lst"), std::wstring::npos) << "no report named the instruction file";
  writer.Close();

  EXPECT_EQ(ReadBytes(target_), oldBytes_);
  EXPECT_EQ(ReadBytes(source_), newBytes_);
  EXPECT_EQ(ReadBytes(PathOf(L"Quiven.lst")), PlanFor(target_)) << "the unread instruction file was changed";
  std::set<std::wstring> names = UsualNames();
  names.insert(L"Quiven.lst");
  EXPECT_EQ(NamesIn(Folder()), names);
}

// A virus scanner reads the fresh instruction file as the run ends, sharing it for reading only, so that it cannot
// be removed; it lets go a second after the target has been replaced. The removal waits for it: the file is
// consumed, and the next start does not repeat the update.
TEST_F(RealFaultTest, InstructionFileHeldByAScannerAsTheRunEndsIsConsumed) {
  WriteInstructions(PlanFor(target_));
  ScopedHandle scanner = OpenShared(PathOf(L"Quiven.lst"), FILE_SHARE_READ);
  std::atomic<bool> swapped = false;
  std::thread releaser([&] {
    // The target of the new size shows that the swap is done and the run at its end (asked of the path alone: a
    // file opened here would stand in the swap's way). The scanner lets go a second later.
    for (int i = 0; i < 6000 && !swapped; ++i) {
      WIN32_FILE_ATTRIBUTE_DATA data{};
      swapped = GetFileAttributesExW(target_.c_str(), GetFileExInfoStandard, &data) && data.nFileSizeHigh == 0 &&
                data.nFileSizeLow == newBytes_.size();
      if (!swapped) std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(1000ms);
    scanner.Close();
  });

  const RunResult run = RunQuiven();
  releaser.join();
  EXPECT_TRUE(swapped) << "the run was not seen to swap the copy in";
  EXPECT_TRUE(run.EndedByItself);
  EXPECT_EQ(run.ExitCode, Replaced);
  ExpectTargetIs(newBytes_, UsualNames());
}

// The small filesystems that ctest mounts around these tests (tests/faults/small-disk.sh): a 1 MiB one at Path
// and a read-only one at Path + "-readonly". Empty Path, and the reason, where there are none.
struct SmallDisk {
  std::wstring Path;
  std::string Missing;
};

SmallDisk FindSmallDisk() {
  const char* variable = std::getenv("QUIVEN_SMALL_DISK");
  if (variable == nullptr) {
    return {{},
            "no small disk: only ctest's run on Linux mounts the small file systems these need "
            "(tests/faults/small-disk.sh, QUIVEN_SMALL_DISK)"};
  }
  const std::wstring disk = WindowsPath(std::wstring(variable, variable + std::strlen(variable)));
  if (const auto reason = ReadBytes(disk + L".skip")) return {{}, "no small disk: " + *reason};
  ULARGE_INTEGER free{}, total{};
  if (!GetDiskFreeSpaceExW((disk + L"\\").c_str(), &free, &total, nullptr) || total.QuadPart > 8u << 20) {
    return {{}, "no small filesystem is mounted at " + Utf8(disk)};
  }
  return {disk, {}};
}

// The target on a filesystem with less room than the new file: the copy fails part way, and the part written
// must not stay behind, nor may the old target be lost.
TEST_F(RealFaultTest, DiskFullLeavesOldTarget) {
  const SmallDisk disk = FindSmallDisk();
  if (disk.Path.empty()) GTEST_SKIP() << disk.Missing;

  const std::wstring folder = disk.Path + L"\\" + UniqueName(L"");
  RemoveTree(folder);
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << "error " << GetLastError();
  target_ = folder + L"\\" + UniqueName(L".exe");
  WriteBytes(target_, oldBytes_);
  ULARGE_INTEGER free{};
  ASSERT_TRUE(GetDiskFreeSpaceExW((disk.Path + L"\\").c_str(), &free, nullptr, nullptr));
  newBytes_ = Blob(static_cast<std::size_t>(free.QuadPart) + (512u << 10), 3);
  WriteBytes(source_, newBytes_);
  WriteInstructions(PlanFor(target_));

  const RunResult run = RunQuiven();
  EXPECT_TRUE(run.EndedByItself);
  EXPECT_EQ(run.ExitCode, NotReplaced);
  ExpectTargetIs(oldBytes_, UsualNames());
  EXPECT_EQ(NamesIn(folder), std::set<std::wstring>{UniqueName(L".exe")}) << "something was left on the full disk";
  RemoveTree(folder);
}

// The platform's own copy on the full disk: it fails with the disk's error, on the side of the new file, and removes
// what it wrote. The run above cannot show this, because the update removes its temporary file after a failed copy
// as well.
TEST_F(RealFaultTest, CopyToNewFileOnAFullDiskLeavesNothing) {
  const SmallDisk disk = FindSmallDisk();
  if (disk.Path.empty()) GTEST_SKIP() << disk.Missing;

  const std::wstring folder = disk.Path + L"\\" + UniqueName(L"");
  RemoveTree(folder);
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << "error " << GetLastError();
  ULARGE_INTEGER free{};
  ASSERT_TRUE(GetDiskFreeSpaceExW((disk.Path + L"\\").c_str(), &free, nullptr, nullptr));
  WriteBytes(source_, Blob(static_cast<std::size_t>(free.QuadPart) + (512u << 10), 4));
  const std::wstring copy = folder + L"\\" + UniqueName(L".exe");

  Win32Platform platform;
  const CopyResult result = platform.CopyToNewFile(std::u16string(source_.begin(), source_.end()),
                                                   std::u16string(copy.begin(), copy.end()));
  EXPECT_EQ(result.Error, win_error::DiskFull);
  EXPECT_TRUE(result.FailedOnNewFile) << "a full disk under the new file was taken for the source's failure";
  EXPECT_FALSE(result.NewFileLeftBehind);
  EXPECT_EQ(NamesIn(folder), std::set<std::wstring>{}) << "a partial copy was left on the full disk";
  RemoveTree(folder);
}

// The target on a disk that takes no writes (write-protected media, a read-only share): nothing can be put
// beside it, and it stays as it is.
TEST_F(RealFaultTest, ReadOnlyDiskLeavesOldTarget) {
  const SmallDisk disk = FindSmallDisk();
  if (disk.Path.empty()) GTEST_SKIP() << disk.Missing;

  const std::wstring folder = disk.Path + L"-readonly";
  target_ = folder + L"\\target.bin";
  oldBytes_ = "old target\n";
  WriteInstructions(PlanFor(target_));

  const RunResult run = RunQuiven();
  EXPECT_TRUE(run.EndedByItself);
  EXPECT_EQ(run.ExitCode, NotReplaced);
  ExpectTargetIs(oldBytes_, UsualNames());
  EXPECT_EQ(NamesIn(folder), std::set<std::wstring>{L"target.bin"});
}

// Two updaters started at the same moment from one instruction file: each either carries the update out or
// finds the file already consumed. In between, the target is never missing and never a partial file.
TEST_F(RealFaultTest, TwoUpdatersAtOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    WriteBytes(target_, oldBytes_);
    WriteInstructions(PlanFor(target_));

    std::atomic<bool> done = false;
    std::atomic<int> missing = 0;
    std::atomic<int> partial = 0;
    std::thread watcher([&] {
      while (!done) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExW(target_.c_str(), GetFileExInfoStandard, &data)) {
          // A sharing violation while the name changes hands is not absence.
          if (GetLastError() == ERROR_FILE_NOT_FOUND) ++missing;
          std::this_thread::sleep_for(1ms);
          continue;
        }
        const unsigned long long size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        if (size != oldBytes_.size() && size != newBytes_.size()) ++partial;
        std::this_thread::sleep_for(1ms);
      }
    });
    const auto startedAt = std::chrono::steady_clock::now();
    Started first = StartQuiven();
    Started second = StartQuiven();
    // The one that comes too late reports the missing instruction file and waits for the user, who answers
    // after 2 s.
    const RunResult firstRun = Finish(first, 30s, startedAt, 2s);
    const RunResult secondRun = Finish(second, 30s, startedAt, 2s);
    done = true;
    watcher.join();

    EXPECT_EQ(missing, 0) << "the target was missing while the updaters ran";
    EXPECT_EQ(partial, 0) << "the target was a partial file while the updaters ran";
    for (const RunResult* run : {&firstRun, &secondRun}) {
      EXPECT_TRUE(run->ExitCode == Replaced || run->ExitCode == Unreadable) << run->ExitCode;
      if (run->ExitCode == Replaced) {
        EXPECT_TRUE(run->EndedByItself);
      }
      if (run->ExitCode == Unreadable) {
        EXPECT_NE(run->WindowsLeftOpen.find(L"Quiven.lst"), std::wstring::npos) << "no report named the file";
      }
    }
    EXPECT_TRUE(firstRun.ExitCode == Replaced || secondRun.ExitCode == Replaced) << "neither updater replaced it";
    ExpectTargetIs(newBytes_, UsualNames());
  }
}

}  // namespace
}  // namespace quiven::faults
