// What field machines do to an update, met by the real Quiven.exe: a new file that a scanner holds for a moment
// or for good, an updater killed at any moment of a large copy, the leftovers of dead and of live updaters, and
// an instruction file left read-only.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "FaultPaths.h"
#include "tests/support/WhereItRuns.h"
#include "FaultSupport.h"

namespace quiven::faults {
namespace {

constexpr DWORD Replaced = 0;
constexpr DWORD NotReplaced = 1;

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class FieldTest : public SourceAndTargetTest {
 protected:
  void WriteFiles() const {
    WriteBytes(source_, newBytes_);
    WriteBytes(target_, oldBytes_);
  }

  std::string Plan(bool kill = false) const {
    if (kill) return Utf8Lines({L"[OR]" + source_, L"[DE]" + target_, L"[K]"});
    return Utf8Lines({L"[OR]" + source_, L"[DE]" + target_});
  }

  // Where a target is neither file, says what it is instead.
  std::string Describe(const std::optional<std::string>& target) const {
    if (!target) return "the target is missing";
    if (*target == oldBytes_) return "old";
    if (*target == newBytes_) return "new";
    return "neither file: " + std::to_string(target->size()) + " bytes";
  }

  std::string oldBytes_ = Blob(48 * 1024, 11);
  std::string newBytes_ = Blob(64 * 1024 + 5, 12);
};

ScopedHandle HoldWithoutSharing(const std::wstring& path) {
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(file.IsValid()) << "error " << GetLastError();
  return file;
}

// A scanner or the download's last handle holds the new file, sharing nothing, for 800 ms after Quiven starts:
// the copy waits for it, with K (where the first try is before the end) and without.
TEST_F(FieldTest, SourceHeldForAMomentIsWaitedFor) {
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "with K" : "without K");
    WriteFiles();
    WriteInstructions(Plan(kill));
    ScopedHandle lock = HoldWithoutSharing(source_);
    const auto startedAt = Clock::now();
    Started quiven = StartQuiven();
    std::thread releaser([&] {
      std::this_thread::sleep_for(800ms);
      lock.Close();
    });
    const RunResult run = Finish(quiven, 60s, startedAt);
    releaser.join();

    EXPECT_TRUE(run.EndedByItself) << Utf8(run.WindowsLeftOpen);
    EXPECT_EQ(run.ExitCode, Replaced);
    EXPECT_EQ(Describe(ReadBytes(target_)), "new");
    EXPECT_EQ(ReadBytes(source_), newBytes_);
    EXPECT_TRUE(InstructionsConsumed());
    EXPECT_EQ(NamesIn(Folder()), UsualNames());
  }
}

// Held for the whole run: given up within the bound (10 s), the old target untouched, nothing left beside it.
TEST_F(FieldTest, SourceHeldForGoodIsGivenUpAtTheBound) {
  WriteFiles();
  WriteInstructions(Plan());
  ScopedHandle lock = HoldWithoutSharing(source_);

  const RunResult run = RunQuiven(60s);
  lock.Close();

  EXPECT_TRUE(run.EndedByItself) << Utf8(run.WindowsLeftOpen);
  EXPECT_EQ(run.ExitCode, NotReplaced);
  // The bound is 10 s; generous slack for a shared machine, but a run that did not wait at all is a fault too.
  EXPECT_GE(run.Took, 9s);
  EXPECT_LE(run.Took, 40s);
  EXPECT_EQ(Describe(ReadBytes(target_)), "old");
  EXPECT_TRUE(InstructionsConsumed());
  EXPECT_EQ(NamesIn(Folder()), UsualNames());
}

// A caller (or a copy from a read-only medium) left the instruction file read-only: it is consumed all the same,
// and no other file loses its attribute.
TEST_F(FieldTest, ReadOnlyInstructionFileIsConsumed) {
  WriteFiles();
  WriteInstructions(Plan());
  ASSERT_TRUE(SetFileAttributesW(PathOf(L"Quiven.lst").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(SetFileAttributesW(source_.c_str(), FILE_ATTRIBUTE_READONLY));

  const RunResult run = RunQuiven();

  EXPECT_TRUE(run.EndedByItself);
  EXPECT_EQ(run.ExitCode, Replaced);
  EXPECT_TRUE(InstructionsConsumed());
  EXPECT_NE(GetFileAttributesW(source_.c_str()) & FILE_ATTRIBUTE_READONLY, 0u) << "the source was made writable";
  EXPECT_EQ(Describe(ReadBytes(target_)), "new");
  SetFileAttributesW(source_.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The temporary copy of an updater that is still at work is never touched; the one of a dead updater is removed.
// Here the live updater is this test program (its process id in the name), the dead one a program that ran and
// ended; files that only look alike stay.
TEST_F(FieldTest, LeftoversOfDeadUpdatersGoThoseOfLiveOnesStay) {
  WriteFiles();
  Started ended = Start(PathOf(L"Quiven.exe"), Folder());  // no instruction file yet: it reports and waits
  const DWORD deadId = ended.Id;
  TerminateProcess(ended.Process.Get(), 0);
  WaitForSingleObject(ended.Process.Get(), 10000);
  ended.Process.Close();  // the last handle: the id is free again

  const std::wstring name = UniqueName(L".exe");
  const std::wstring live = name + L"." + std::to_wstring(GetCurrentProcessId()) + L"-0.quiven-tmp";
  const std::wstring dead = name + L"." + std::to_wstring(deadId) + L"-3.quiven-tmp";
  const std::wstring lookalike = name + L"." + std::to_wstring(deadId) + L"-0.quiven-tmp.bak";
  const std::wstring other = L"Other.exe." + std::to_wstring(deadId) + L"-0.quiven-tmp";
  // The copy of a read-only source, left by a run killed before it made the copy writable. No process has this
  // id here (Windows and Wine hand out multiples of 4, far below it).
  const std::wstring deadReadOnly = name + L".4000001-2.quiven-tmp";
  for (const std::wstring& file : {live, dead, lookalike, other, deadReadOnly}) WriteBytes(PathOf(file), "left over");
  ASSERT_TRUE(SetFileAttributesW(PathOf(deadReadOnly).c_str(), FILE_ATTRIBUTE_READONLY));
  WriteInstructions(Plan());

  const RunResult run = RunQuiven();

  EXPECT_TRUE(run.EndedByItself);
  EXPECT_EQ(run.ExitCode, Replaced);
  EXPECT_EQ(Describe(ReadBytes(target_)), "new");
  std::set<std::wstring> names = UsualNames();
  names.insert({live, lookalike, other});
  EXPECT_EQ(NamesIn(Folder()), names);
}

// A run killed while the old file has its second name: here between the swap and that name's removal, which comes
// after the instruction file's (held open without delete sharing, so that the run waits for it). It leaves only that
// name of ours beside the target, the old file's last one: the target is the new file, under its own name. The next
// run finds the request carried out, and removes the dead run's name all the same, and only the name.
TEST_F(FieldTest, TheSecondNameOfAKilledRunIsRemovedByTheNextRun) {
  WriteFiles();
  WriteInstructions(Plan(true));
  // Read by the run, as any reader may; deleted by no one while this handle lasts.
  std::optional<ScopedHandle> held(ScopedHandle(
      CreateFileW(PathOf(L"Quiven.lst").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr)));
  ASSERT_TRUE(held->IsValid()) << "error " << GetLastError();

  Started quiven = StartQuiven();
  const std::wstring prefix = UniqueName(L".exe") + L"." + std::to_wstring(quiven.Id) + L"-";
  const auto secondName = [&]() -> std::optional<std::wstring> {
    for (const std::wstring& name : NamesIn(Folder())) {
      if (name.starts_with(prefix) && name.ends_with(L".quiven-tmp") && ReadBytes(PathOf(name)) == oldBytes_) {
        return name;
      }
    }
    return std::nullopt;
  };
  std::optional<std::wstring> made;
  const auto startedAt = Clock::now();
  while ((!made || ReadBytes(target_) != newBytes_) && Since(startedAt) < 20s &&
         WaitForSingleObject(quiven.Process.Get(), 0) == WAIT_TIMEOUT) {
    made = secondName();
    if (!made || ReadBytes(target_) != newBytes_) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(made.has_value()) << "the run made no second name of the old file";
  ASSERT_EQ(Describe(ReadBytes(target_)), "new") << "the run had not swapped";
  ASSERT_EQ(WaitForSingleObject(quiven.Process.Get(), 0), WAIT_TIMEOUT) << "the run ended before it was killed";
  TerminateProcess(quiven.Process.Get(), 77);
  ASSERT_EQ(WaitForSingleObject(quiven.Process.Get(), 30000), WAIT_OBJECT_0);
  quiven.Process.Close();
  held.reset();

  // Only the dead run's name of the old file, and its request.
  std::set<std::wstring> names = UsualNames();
  names.insert({*made, L"Quiven.lst"});
  EXPECT_EQ(NamesIn(Folder()), names);
  EXPECT_FALSE(InstructionsConsumed());

  const RunResult next = RunQuiven(60s);
  EXPECT_TRUE(next.EndedByItself);
  EXPECT_EQ(next.ExitCode, Replaced) << "the request carried out already";
  EXPECT_EQ(Describe(ReadBytes(target_)), "new");
  EXPECT_TRUE(InstructionsConsumed());
  EXPECT_EQ(NamesIn(Folder()), UsualNames()) << "the dead run's second name was left";
}

// On a network share another machine's updater may be staging its copy for the same target right now, and its
// process id means nothing here: every leftover stays, the update goes on. The share is the one the tests' Wine
// prefix serves under ctest, else a real one of the machine's (FindNetworkFolder).
TEST_F(FieldTest, LeftoversOnANetworkShareStay) {
  const NetworkFolder share = FindNetworkFolder();
  if (share.Path.empty()) {
    if (testsupport::WineFixturesPromised()) FAIL() << share.Missing << " (ctest serves \\\\quiven-share\\share)";
    GTEST_SKIP() << share.Missing;
  }
  const std::wstring folder = share.Path + L"\\" + UniqueName(L"");
  RemoveTree(folder);
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << "error " << GetLastError();
  // On a share of the machine's: removed however the test ends.
  struct RemovedAtTheEnd {
    std::wstring Folder;
    ~RemovedAtTheEnd() { RemoveTree(Folder); }
  } const removed{folder};
  const std::wstring target = folder + L"\\" + UniqueName(L".exe");
  WriteBytes(source_, newBytes_);
  WriteBytes(target, oldBytes_);
  // Would be a dead run's copy on a local drive (the process cannot run: see above), and a read-only one.
  const std::wstring theirs = UniqueName(L".exe") + L".4000001-0.quiven-tmp";
  const std::wstring theirsReadOnly = UniqueName(L".exe") + L".4000005-1.quiven-tmp";
  WriteBytes(folder + L"\\" + theirs, "another machine's copy, being written");
  WriteBytes(folder + L"\\" + theirsReadOnly, "another machine's copy");
  ASSERT_TRUE(SetFileAttributesW((folder + L"\\" + theirsReadOnly).c_str(), FILE_ATTRIBUTE_READONLY));
  WriteInstructions(Utf8Lines({L"[OR]" + source_, L"[DE]" + target}));

  const RunResult run = RunQuiven();

  EXPECT_TRUE(run.EndedByItself) << Utf8(run.WindowsLeftOpen);
  EXPECT_EQ(run.ExitCode, Replaced);
  EXPECT_EQ(Describe(ReadBytes(target)), "new");
  EXPECT_EQ(ReadBytes(folder + L"\\" + theirs), "another machine's copy, being written");
  EXPECT_EQ(NamesIn(folder), (std::set<std::wstring>{UniqueName(L".exe"), theirs, theirsReadOnly}));
}

// The size of the temporary copy beside the target, if there is one.
// The size of the killed run's copy beside the target, where there is one: a name of ours that holds the old
// file's bytes is the old target's second name, no copy.
std::optional<unsigned long long> CopySize(const std::wstring& folder, const std::string& oldBytes) {
  for (const std::wstring& name : NamesIn(folder)) {
    if (!name.ends_with(L".quiven-tmp") || ReadBytes(folder + name) == oldBytes) continue;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW((folder + name).c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  return std::nullopt;
}

// Where a killed run had got to, told by what it left: no copy beside the target and the old target, a part of
// the copy, the whole copy (flushed, compared or being swapped in), or the new target with the instruction file
// still there. A run that ended before its kill got to the end.
enum class Reached { BeforeTheCopy, PartOfTheCopy, TheWholeCopy, TheSwap, TheEnd };

const char* NameOf(Reached reached) {
  switch (reached) {
    case Reached::BeforeTheCopy: return "before the copy";
    case Reached::PartOfTheCopy: return "a part of the copy";
    case Reached::TheWholeCopy: return "the whole copy, not yet swapped in";
    case Reached::TheSwap: return "the swap, not the end";
    case Reached::TheEnd: return "nothing: the run had ended";
  }
  return "?";
}

// A moment of the road of one update at which the updater is killed. Where a file shows the moment, the kill
// waits for that file, whatever the machine's speed: the copy beside the target is there, has passed a share of
// the new file's size, or has gone again. Those are tried again (a few times at most) where the kill came too
// late on a busy machine, until it meets the stage it is meant for. The moments that no file shows (starting,
// reading the instruction file, clearing leftovers, the end) are met at shares of a whole run's time.
struct KillMoment {
  enum class By { Start, CopyReached, CopyGone, Time };
  const char* Name;
  By Kind;
  double Share;                  // of the new file's size for CopyReached, of a whole run for Time
  std::optional<Reached> Meant;  // the stage it is tried again for, if any
};

const KillMoment kKillMoments[] = {
    {"at its start", KillMoment::By::Start, 0, Reached::BeforeTheCopy},
    {"once the copy's name is taken", KillMoment::By::CopyReached, 0, Reached::PartOfTheCopy},
    {"half copied", KillMoment::By::CopyReached, 0.5, Reached::PartOfTheCopy},
    {"copied whole", KillMoment::By::CopyReached, 1, Reached::TheWholeCopy},
    {"swapped in", KillMoment::By::CopyGone, 0, Reached::TheSwap},
    // Whatever moments lie between; on a shared machine these land on other stages from run to run.
    {"a third of a run", KillMoment::By::Time, 1.0 / 3, std::nullopt},
    {"two thirds of a run", KillMoment::By::Time, 2.0 / 3, std::nullopt},
};
constexpr int TriesPerMoment = 4;

// Quiven really killed (TerminateProcess, as a parent or a log-off does) at each moment of the road above. After
// each kill the target is the old file or the new one, byte for byte, and the instruction file is still there
// unless the run had swapped the new file in; the next run completes the update and leaves nothing beside the
// target, the dead run's copy included.
TEST_F(FieldTest, UpdaterKilledAtAnyMomentLosesNothing) {
  // Large enough that the copy takes a while, so that the kills keyed by its size meet it under way.
  newBytes_ = Blob(32u << 20, 13);
  oldBytes_ = Blob(1u << 20, 14);
  WriteBytes(source_, newBytes_);

  // How long a whole run takes here, for the kills at shares of it.
  WriteBytes(target_, oldBytes_);
  WriteInstructions(Plan());
  const RunResult probe = RunQuiven(60s);
  ASSERT_EQ(probe.ExitCode, Replaced);
  const std::chrono::milliseconds whole = probe.Took;

  std::map<Reached, int> kills;
  for (const KillMoment& moment : kKillMoments) {
    for (int attempt = 1; attempt <= TriesPerMoment; ++attempt) {
      SCOPED_TRACE(std::string(moment.Name) + ", attempt " + std::to_string(attempt));
      WriteBytes(target_, oldBytes_);
      WriteInstructions(Plan());

      const auto startedAt = Clock::now();
      Started quiven = StartQuiven();
      const auto waitUntil = [&](auto reached) {
        while (WaitForSingleObject(quiven.Process.Get(), 0) == WAIT_TIMEOUT && Since(startedAt) < 60s &&
               !reached()) {
          std::this_thread::yield();
        }
      };
      // Watched by its name (the run's first, in a folder that holds no other): one call, so that the watch
      // keeps up with the copy on a busy machine.
      const std::wstring copy = target_ + L"." + std::to_wstring(quiven.Id) + L"-0.quiven-tmp";
      const auto copySize = [&]() -> std::optional<unsigned long long> {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExW(copy.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
        return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      };
      const auto wanted = static_cast<unsigned long long>(moment.Share * static_cast<double>(newBytes_.size()));
      bool copySeen = false;
      switch (moment.Kind) {
        case KillMoment::By::Start:
          break;
        case KillMoment::By::CopyReached:
          waitUntil([&] {
            const auto size = copySize();
            return size && *size >= wanted;
          });
          break;
        case KillMoment::By::CopyGone:
          waitUntil([&] {
            const bool there = copySize().has_value();
            copySeen = copySeen || there;
            return copySeen && !there;
          });
          break;
        case KillMoment::By::Time:
          std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(whole * moment.Share));
          break;
      }
      if (WaitForSingleObject(quiven.Process.Get(), 0) == WAIT_TIMEOUT) TerminateProcess(quiven.Process.Get(), 77);
      ASSERT_EQ(WaitForSingleObject(quiven.Process.Get(), 30000), WAIT_OBJECT_0);

      // Old or new, never missing, never partial.
      const std::string afterKill = Describe(ReadBytes(target_));
      EXPECT_TRUE(afterKill == "old" || afterKill == "new") << afterKill;
      DWORD exitCode = 0;
      GetExitCodeProcess(quiven.Process.Get(), &exitCode);
      const std::optional<unsigned long long> copied = CopySize(Folder(), oldBytes_);
      Reached reached = Reached::TheEnd;
      if (exitCode == 77) {
        if (copied) reached = *copied < newBytes_.size() ? Reached::PartOfTheCopy : Reached::TheWholeCopy;
        else reached = afterKill == "old" ? Reached::BeforeTheCopy : Reached::TheSwap;
      }
      ++kills[reached];
      std::cout << moment.Name << ": killed at " << NameOf(reached) << "\n";
      if (exitCode == 77 && afterKill == "old") {
        EXPECT_FALSE(InstructionsConsumed()) << "killed before the swap, yet the instruction file is gone";
      }

      // The next start finishes what the killed one began.
      if (!InstructionsConsumed()) {
        const RunResult next = RunQuiven(60s);
        EXPECT_TRUE(next.EndedByItself);
        EXPECT_EQ(next.ExitCode, Replaced);
      }
      EXPECT_EQ(Describe(ReadBytes(target_)), "new");
      EXPECT_TRUE(InstructionsConsumed());
      EXPECT_EQ(NamesIn(Folder()), UsualNames()) << "something was left beside the target";
      if (HasFailure()) return;
      if (!moment.Meant || reached == *moment.Meant) break;
    }
  }
  RecordProperty("kills_during_copy", kills[Reached::PartOfTheCopy]);
  // Kills that hit nothing test nothing: the updater must really have been killed before its copy and in the
  // middle of it (the whole copy and the swap are short moments that a busy machine may let pass).
  EXPECT_GE(kills[Reached::BeforeTheCopy], 1);
  EXPECT_GE(kills[Reached::PartOfTheCopy], 1);
}

}  // namespace
}  // namespace quiven::faults
