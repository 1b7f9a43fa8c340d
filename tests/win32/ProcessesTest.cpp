// The process snapshot and the ending of processes, on real processes: copies of the stand-in started under
// image names that no other test uses.

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "engine/UpdatePlan.h"
#include "engine/UpdateRun.h"
#include "tests/win32/Win32TestSupport.h"
#include "tests/win32/WindowsCallLog.h"

namespace quiven::win32test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using ProcessesTest = TempFolderTest;

std::vector<std::uint32_t> IdsNamed(const std::vector<ProcessEntry>& processes, std::u16string_view name) {
  std::vector<std::uint32_t> ids;
  for (const ProcessEntry& process : processes) {
    if (process.ImageName == name) {
      ids.push_back(process.ProcessId);
    }
  }
  return ids;
}

std::u16string AsciiUpper(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'a' && c <= u'z') {
      c = static_cast<char16_t>(c - u'a' + u'A');
    }
  }
  return text;
}

bool HasEnded(const StartedProcess& process) {
  return WaitForSingleObject(process.Process.Get(), 0) == WAIT_OBJECT_0;
}

// The point of waiting in EndProcesses: once it reports the processes gone, their image file is free, so the
// update can replace it at once.
TEST_F(ProcessesTest, TwoCopiesAreFoundByNameEndedTogetherAndTheirImageIsFreeAtOnce) {
  const std::u16string program = PlaceStandIn(1, u"KxEndTwo.exe");
  const StartedProcess first = Start(program);
  const StartedProcess second = Start(program);
  ASSERT_EQ(WaitForStarts(program, 2).size(), 2U);

  const std::vector<std::uint32_t> ids = IdsNamed(platform_.ListProcesses(), u"KxEndTwo.exe");
  ASSERT_THAT(ids, UnorderedElementsAre(first.Id, second.Id));
  // A running program's image cannot be removed: this is what the wait below is for.
  EXPECT_NE(platform_.RemoveFile(program), win_error::Success);

  EXPECT_THAT(platform_.EndProcesses(Listed(ids), 10s), ElementsAre(win_error::Success, win_error::Success));

  EXPECT_TRUE(HasEnded(first));
  EXPECT_TRUE(HasEnded(second));
  DWORD exitCode = STILL_ACTIVE;
  ASSERT_TRUE(GetExitCodeProcess(first.Process.Get(), &exitCode));
  EXPECT_EQ(exitCode, 0U);
  EXPECT_THAT(IdsNamed(platform_.ListProcesses(), u"KxEndTwo.exe"), ::testing::IsEmpty());
  EXPECT_EQ(platform_.RemoveFile(program), win_error::Success);
}

// A running program's image holds every name of its file: a second name of it cannot be removed either (where the
// old program still runs at the end of a run, the second name that the run gave it stays), until the program ends.
TEST_F(ProcessesTest, ARunningImageHoldsItsSecondNameUntilItEnds) {
  const std::u16string program = PlaceStandIn(1, u"KxSecondName.exe");
  const std::u16string second = program + u".7-1.quiven-tmp";
  const StartedProcess running = Start(program);
  ASSERT_EQ(WaitForStarts(program, 1).size(), 1U);

  ASSERT_EQ(platform_.MakeHardLink(program, second), win_error::Success);
  EXPECT_EQ(platform_.RemoveFile(second), win_error::AccessDenied);
  EXPECT_TRUE(platform_.IsHardLinkOf(second, program));

  const std::vector<std::uint32_t> ids = IdsNamed(platform_.ListProcesses(), u"KxSecondName.exe");
  ASSERT_THAT(platform_.EndProcesses(Listed(ids), 10s), ElementsAre(win_error::Success));
  EXPECT_EQ(platform_.RemoveFile(second), win_error::Success);
  EXPECT_TRUE(platform_.IsPlainFileWithOneName(program));
}

// On Windows TerminateProcess only starts the end: the process goes a moment later, and until then its image stays
// in use. Here each process goes 300 ms after it is asked (Wine would end it at once): EndProcesses must ask each to
// end, then wait for it on its own handle, never longer than the bound, and report it gone only once it has gone.
TEST_F(ProcessesTest, EachProcessAskedToEndIsWaitedForWithinTheBound) {
  const std::u16string program = PlaceStandIn(1, u"KxSlowEnd.exe");
  const StartedProcess first = Start(program);
  const StartedProcess second = Start(program);
  ASSERT_EQ(WaitForStarts(program, 2).size(), 2U);
  const std::array<std::uint32_t, 2> ids = {first.Id, second.Id};
  constexpr std::chrono::milliseconds bound = 10s;

  WindowsCallLog log;
  log.DelayProcessEnds(300ms);
  const std::vector<WinError> results = platform_.EndProcesses(Listed(ids), bound);
  const std::vector<WindowsCall> calls = log.Stop();

  EXPECT_THAT(results, ElementsAre(win_error::Success, win_error::Success));
  EXPECT_TRUE(HasEnded(first));
  EXPECT_TRUE(HasEnded(second));
  EXPECT_EQ(platform_.RemoveFile(program), win_error::Success);
  std::size_t asked = 0;
  for (auto call = calls.begin(); call != calls.end(); ++call) {
    if (call->What != WindowsCall::Function::TerminateProcess) continue;
    ++asked;
    bool seenGone = false;
    for (auto later = call + 1; later != calls.end(); ++later) {
      if (later->What != WindowsCall::Function::Wait || later->Handle != call->Handle) continue;
      EXPECT_LE(static_cast<long long>(later->Milliseconds), bound.count()) << "a wait beyond the bound";
      seenGone = seenGone || later->Succeeded;
    }
    EXPECT_TRUE(seenGone) << "process " << asked << " was asked to end and not waited for";
  }
  EXPECT_EQ(asked, 2U);
}

// A process that is still there at the bound is reported then: the wait ends with the bound, not with the process
// (which here goes only after 3 s).
TEST_F(ProcessesTest, AProcessStillThereAtTheBoundIsReportedAtTheBound) {
  const std::u16string program = PlaceStandIn(1, u"KxOutlasts.exe");
  const StartedProcess slow = Start(program);
  ASSERT_EQ(WaitForStarts(program, 1).size(), 1U);
  const std::array<std::uint32_t, 1> ids = {slow.Id};
  constexpr std::chrono::milliseconds bound = 300ms;

  WindowsCallLog log;
  log.DelayProcessEnds(3s);
  const auto started = std::chrono::steady_clock::now();
  const std::vector<WinError> results = platform_.EndProcesses(Listed(ids), bound);
  const auto took = std::chrono::steady_clock::now() - started;
  log.Stop();

  EXPECT_THAT(results, ElementsAre(win_error::WaitTimeout));
  EXPECT_FALSE(HasEnded(slow));
  // Generous on a shared machine, and still far from the 3 s the process takes.
  EXPECT_GE(took, bound - 50ms);
  EXPECT_LT(took, bound + 1500ms);
}

// The image name in the snapshot may be spelled in other ASCII case than the name the engine looks for (Windows
// reports the spelling the program was started by, Wine the one on disk): each copy must be found by a comparison
// that ignores ASCII case. The caller itself is listed too, which the engine must then leave alone.
TEST_F(ProcessesTest, SnapshotListsCopiesStartedByAnyCaseOfTheNameAndTheCaller) {
  const std::u16string program = PlaceStandIn(1, u"KxMiXeD.ExE");
  const StartedProcess exact = Start(program);
  const StartedProcess lower = Start(PathOf(u"kxmixed.exe"));
  ASSERT_EQ(WaitForStarts(program, 2).size(), 2U);

  const std::vector<ProcessEntry> processes = platform_.ListProcesses();

  EXPECT_THAT(IdsNamed(processes, u"KxMiXeD.ExE"), ::testing::Contains(exact.Id));
  std::vector<std::uint32_t> anyCase;
  for (const ProcessEntry& process : processes) {
    if (AsciiUpper(process.ImageName) == u"KXMIXED.EXE") {
      anyCase.push_back(process.ProcessId);
    }
  }
  EXPECT_THAT(anyCase, UnorderedElementsAre(exact.Id, lower.Id));
  const auto self = std::find_if(processes.begin(), processes.end(), [&](const ProcessEntry& process) {
    return process.ProcessId == platform_.CurrentProcessId();
  });
  ASSERT_NE(self, processes.end());
  EXPECT_EQ(self->ImageName, u"platform_tests.exe");
  EXPECT_EQ(platform_.CurrentProcessId(), GetCurrentProcessId());
}

// One result per id, in the order asked: a process that ended by itself before the call counts as gone, an id
// that names no process reports why it could not be opened, and neither stops the others from being ended.
TEST_F(ProcessesTest, EachIdGetsItsOwnResult) {
  const std::u16string program = PlaceStandIn(1, u"KxResults.exe");
  const StartedProcess running = Start(program);
  // Its handle, held by the test, keeps the id of the ended process from being reused.
  const StartedProcess ended = Start(program, u"--exit 3");
  ASSERT_EQ(WaitForSingleObject(ended.Process.Get(), 20000), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForStarts(program, 2).size(), 2U);

  const std::vector<ProcessEntry> processes = platform_.ListProcesses();
  std::uint32_t unused = 0xFFFFFFF0U;
  while (std::any_of(processes.begin(), processes.end(),
                     [&](const ProcessEntry& process) { return process.ProcessId == unused; })) {
    unused -= 4;
  }

  const std::array<std::uint32_t, 3> ids = {ended.Id, unused, running.Id};
  const std::vector<WinError> results = platform_.EndProcesses(Listed(ids), 10s);

  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(results[0], win_error::Success);
  EXPECT_EQ(results[1], win_error::Success) << "an id that no process has: the listed one has gone";
  EXPECT_EQ(results[2], win_error::Success);
  EXPECT_TRUE(HasEnded(running));
  DWORD exitCode = 0;
  ASSERT_TRUE(GetExitCodeProcess(ended.Process.Get(), &exitCode));
  EXPECT_EQ(exitCode, 3U) << "the process that had already ended was ended again";
}

// Each process is listed with its session, asked of the system for each; one whose session cannot be asked has
// none. Wine runs everything in one session, so the others are made up.
TEST_F(ProcessesTest, EachProcessIsListedWithItsSession) {
  const std::u16string program = PlaceStandIn(1, u"KxSessions.exe");
  const StartedProcess elsewhere = Start(program);
  const StartedProcess unknown = Start(program);
  ASSERT_EQ(WaitForStarts(program, 2).size(), 2U);
  const auto sessionOf = [&](std::uint32_t id) {
    const std::vector<ProcessEntry> processes = platform_.ListProcesses();
    const auto found = std::find_if(processes.begin(), processes.end(),
                                    [&](const ProcessEntry& process) { return process.ProcessId == id; });
    return found != processes.end() ? found->SessionId : std::optional<std::uint32_t>(0xBADU);
  };
  DWORD own = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &own));
  EXPECT_EQ(platform_.CurrentSessionId(), own);
  EXPECT_EQ(sessionOf(GetCurrentProcessId()), own);

  const MadeUpSessions sessions({{elsewhere.Id, own + 1}, {unknown.Id, std::nullopt}});
  EXPECT_EQ(sessionOf(elsewhere.Id), own + 1);
  EXPECT_EQ(sessionOf(unknown.Id), std::nullopt);
  EXPECT_EQ(platform_.CurrentSessionId(), own);
}

// K ends only processes of Quiven's own session: another user's copy of the program on a terminal server, or the
// user's own desktop seen from a task in session 0, is never touched; nor one whose session cannot be told. The
// engine's own search, through the real platform.
TEST_F(ProcessesTest, KEndsOnlyTheProcessesOfItsOwnSession) {
  const std::u16string program = PlaceStandIn(1, u"KxOwnSession.exe");
  const StartedProcess ours = Start(program);
  const StartedProcess anotherUsers = Start(program);
  const StartedProcess untold = Start(program);
  ASSERT_EQ(WaitForStarts(program, 3).size(), 3U);
  const std::uint32_t own = platform_.CurrentSessionId().value();

  {
    const MadeUpSessions sessions({{anotherUsers.Id, own + 1}, {untold.Id, std::nullopt}});
    KillProcessesByName(u"kxownsession.exe", platform_);
  }

  EXPECT_TRUE(HasEnded(ours));
  EXPECT_FALSE(HasEnded(anotherUsers)) << "a process of another session was ended";
  EXPECT_FALSE(HasEnded(untold)) << "a process whose session could not be told was ended";
}

// Where Quiven's own session cannot be told, no process is taken for one of its own: K ends nothing, rather than
// take some session (0, the services', or another user's) for its own.
TEST_F(ProcessesTest, WhereItsOwnSessionCannotBeToldKEndsNothing) {
  const std::u16string program = PlaceStandIn(1, u"KxNoOwnSession.exe");
  const StartedProcess running = Start(program);
  ASSERT_EQ(WaitForStarts(program, 1).size(), 1U);
  std::vector<ProcessEntry> left;
  {
    const MadeUpSessions sessions({{GetCurrentProcessId(), std::nullopt}, {running.Id, 0}});
    EXPECT_EQ(platform_.CurrentSessionId(), std::nullopt);
    left = KillProcessesByName(u"KxNoOwnSession.exe", platform_);
  }
  EXPECT_FALSE(HasEnded(running)) << "a process was ended where Quiven's own session could not be told";
  EXPECT_TRUE(left.empty()) << "a process that was not Quiven's to end was reported as one it failed to end";
}

// A process id is given again as soon as its process has gone: a caller that exits at once frees its id between
// the list and the end, and another program may take it. Only the process that was listed is ended. Here the
// listed one is made up as one created before the running process: that process took its id since. One whose
// creation time was not known when it was listed cannot be told from such a successor, and is not ended either.
TEST_F(ProcessesTest, OnlyTheProcessThatWasListedIsEnded) {
  const std::u16string program = PlaceStandIn(1, u"KxIdTaken.exe");
  const StartedProcess later = Start(program);
  ASSERT_EQ(WaitForStarts(program, 1).size(), 1U);
  FILETIME created{};
  FILETIME unused[3]{};
  ASSERT_TRUE(GetProcessTimes(later.Process.Get(), &created, &unused[0], &unused[1], &unused[2]));
  const std::uint64_t creation = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  const std::array<std::uint32_t, 1> ids = {later.Id};
  std::vector<ProcessEntry> listedBefore = Listed(ids);
  ASSERT_EQ(listedBefore.size(), 1U);
  ASSERT_EQ(listedBefore[0].CreatedAt, creation) << "the list does not know the process by its creation time";
  listedBefore[0].CreatedAt = creation - 1;

  EXPECT_THAT(platform_.EndProcesses(listedBefore, 10s), ElementsAre(win_error::Success))
      << "the process listed had gone, and counts as gone";
  EXPECT_FALSE(HasEnded(later)) << "a process that took the listed one's id was ended";

  listedBefore[0].CreatedAt.reset();
  EXPECT_THAT(platform_.EndProcesses(listedBefore, 10s), ElementsAre(win_error::AccessDenied))
      << "a process that could not be told from a successor is reported as not ended";
  EXPECT_FALSE(HasEnded(later)) << "a process that could not be told from a successor was ended";

  EXPECT_THAT(platform_.EndProcesses(Listed(ids), 10s), ElementsAre(win_error::Success));
  EXPECT_TRUE(HasEnded(later));
}

// The clock may be set back between the start of a program and the list (a time sync; a second system on the
// machine that reads the hardware clock in another zone): the process listed is still the one ended, for it is
// told from a successor by its own creation time, never by the clock. The system's clock, through the test
// program's import table, answers an hour early.
TEST_F(ProcessesTest, AProcessListedIsEndedWhateverTheClockSays) {
  const std::u16string program = PlaceStandIn(1, u"KxClockBack.exe");
  const StartedProcess running = Start(program);
  ASSERT_EQ(WaitForStarts(program, 1).size(), 1U);
  const std::array<std::uint32_t, 1> ids = {running.Id};
  std::vector<WinError> ended;
  {
    const ClockSetBack anHourEarly(std::chrono::hours(1));
    ended = platform_.EndProcesses(Listed(ids), 10s);
  }
  EXPECT_THAT(ended, ElementsAre(win_error::Success));
  EXPECT_TRUE(HasEnded(running)) << "a clock set back left the process listed running";
}

// Which file a listed process runs: its full path, for the process listed only (another under its id says
// nothing of it); nothing where the listed one cannot be told.
TEST_F(ProcessesTest, TheImageOfAListedProcessIsItsOwn) {
  const std::u16string program = PlaceStandIn(1, u"KxImage.exe");
  const StartedProcess running = Start(program);
  ASSERT_EQ(WaitForStarts(program, 1).size(), 1U);
  const std::array<std::uint32_t, 1> ids = {running.Id};
  std::vector<ProcessEntry> listed = Listed(ids);
  const std::optional<std::u16string> image = platform_.ImagePathOf(listed[0]);
  ASSERT_TRUE(image.has_value());
  EXPECT_TRUE(platform_.SameFile(*image, program)) << std::string(image->begin(), image->end());
  listed[0].CreatedAt = *listed[0].CreatedAt - 1;
  EXPECT_EQ(platform_.ImagePathOf(listed[0]), std::nullopt) << "a successor's image was taken for the listed one's";
}

// Where nobody can see a box (a service, a task that runs whether the user is logged on or not, a remote shell),
// R cannot start the program again where its user would see it: so K does not end it, and the update waits for
// another run; without R, the program is ended and the update happens, unannounced. The engine's run through the
// real platform on real processes and files; the window station is made up, and the shell's start recorded.
TEST_F(ProcessesTest, NothingIsEndedThatCouldNotBeStartedAgain) {
  MakeFolder(u"new");
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "with R" : "without R");
    const std::u16string name = restart ? u"KxUnseenR.exe" : u"KxUnseen.exe";
    const std::u16string target = PlaceStandIn(1, name);
    const std::u16string source = PlaceStandIn(2, u"new\\" + name);
    const StartedProcess running = Start(target);
    ASSERT_EQ(WaitForStarts(target, 1).size(), 1U);
    const std::string before = ReadBytes(name);

    RunResult result;
    std::vector<ShellLaunch> launches;
    {
      const MadeUpWindowStationFlags nobodySees(0);
      const ShellLaunchLog shell;
      result = RunUpdate(UpdatePlan{.KillRunning = true,
                                    .LaunchAfter = restart,
                                    .NotifyUser = true,
                                    .SourcePath = source,
                                    .TargetPath = target},
                         std::nullopt, platform_);
      launches = shell.Launches();
    }

    EXPECT_EQ(HasEnded(running), !restart);
    EXPECT_EQ(result.Outcome, restart ? UpdateOutcome::NotReplaced : UpdateOutcome::Replaced);
    EXPECT_EQ(ReadBytes(name) == before, restart);
    EXPECT_TRUE(launches.empty()) << "started where nobody sees it";
  }
}

// A target whose path names a stream of the running program's file ("KxStream.exe:stream"). On NTFS a missing
// stream looks like a missing file, its copy becomes another stream of that file, and no rename puts one stream in
// another's place; Wine makes a plain file of that name and would start it. So it is refused before anything is
// done, under both: the program runs on, R starts nothing, and no call that would make, copy, move or remove a
// file names the stream.
TEST_F(ProcessesTest, AStreamAsTheTargetIsRefusedBeforeAnythingIsDone) {
  MakeFolder(u"new");
  const std::u16string running = PlaceStandIn(1, u"KxStream.exe");
  const std::u16string source = PlaceStandIn(2, u"new\\KxStream.exe");
  const StartedProcess program = Start(running);
  ASSERT_EQ(WaitForStarts(running, 1).size(), 1U);
  const std::u16string target = running + u":stream";

  RunResult result;
  std::vector<ShellLaunch> launches;
  std::vector<WindowsCall> calls;
  {
    const ShellLaunchLog shell;
    WindowsCallLog log;
    result = RunUpdate(UpdatePlan{.KillRunning = true, .LaunchAfter = true, .SourcePath = source, .TargetPath = target},
                       std::nullopt, platform_);
    calls = log.Stop();
    launches = shell.Launches();
  }

  EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
  EXPECT_EQ(result.Error, win_error::InvalidName);
  EXPECT_FALSE(HasEnded(program));
  EXPECT_TRUE(launches.empty()) << "R started the stream";
  // Asked of (its full path, whether it is Quiven or the instruction file), and nothing more: no call that makes,
  // copies, moves or removes a file names it, and it was never made.
  using Function = WindowsCall::Function;
  for (const WindowsCall& call : calls) {
    EXPECT_NE(call.What, Function::TerminateProcess);
    if (call.What == Function::GetLongPathNameW || call.What == Function::CreateFileW) continue;
    for (const std::wstring& path : call.Paths) {
      EXPECT_EQ(path.find(L":stream"), std::wstring::npos)
          << "call " << static_cast<int>(call.What) << " named the stream: " << path;
    }
  }
  EXPECT_EQ(GetFileAttributesW(Wide(target).c_str()), INVALID_FILE_ATTRIBUTES) << "the stream was made";
}

}  // namespace
}  // namespace quiven::win32test
