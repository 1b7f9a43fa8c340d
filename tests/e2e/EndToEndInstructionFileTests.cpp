// The real Quiven.exe under Wine, as in EndToEndTests.cpp: the instruction file's times and rights, and a run
// that nobody can see.

#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>
#include <algorithm>
#include <atomic>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "tests/e2e/EndToEndFixture.h"
#include "tests/support/WhereItRuns.h"

namespace quiven::e2e {
namespace {

// The last-write time of a file, and setting it, as a caller that rewrites a file in place may do (and as FAT's
// two-second times and a rewrite within them make it on Windows).
std::optional<FILETIME> LastWriteOf(const fs::path& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return data.ftLastWriteTime;
}

bool SetLastWrite(const fs::path& file, const FILETIME& time) {
  const ScopedHandle handle(CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
  return handle.IsValid() && SetFileTime(handle.Get(), nullptr, nullptr, &time);
}

std::uint64_t Ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// While the notice waits, the application rewrites Quiven.lst in place with a new request of the same size. It is
// not the request this run read, so it is left as it is, byte for byte, and the next start carries it out. Also
// where the application puts the file's old last-write time back (as a rewrite within FAT's two seconds leaves it
// on Windows): neither its size, its time nor who it is then tells it from the request that was read; only its
// bytes do.
TEST_F(EndToEnd, ARequestWrittenDuringTheNoticeIsLeftForTheNextStart) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"t.txt";
  const fs::path source = root_ / L"new" / L"v2.txt";
  const fs::path later = root_ / L"new" / L"v3.txt";
  fs::create_directories(source.parent_path());
  WriteBytes(source, "v2");
  WriteBytes(later, "v3");
  const std::string request = InstructionBytes({L"[OR]" + later.wstring(), L"[DE]" + target.wstring(), L"[V]"},
                                               Encoding::Utf8Bom);
  for (const bool oldTime : {false, true}) {
    SCOPED_TRACE(oldTime ? "its old time put back" : "a new time");
    WriteBytes(target, "v1");
    WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[V]"});
    ASSERT_EQ(request.size(), ReadBytes(InstructionFile()).size());
    const std::optional<FILETIME> written = LastWriteOf(InstructionFile());
    ASSERT_TRUE(written.has_value());

    bool rewritten = false;
    QuivenRunOptions options;
    options.OnBox = [&](const BoxSeen&) {
      WriteBytes(InstructionFile(), request);
      rewritten = !oldTime || SetLastWrite(InstructionFile(), *written);
    };
    const QuivenRun run = Run(quiven, options);

    ASSERT_TRUE(rewritten);
    ASSERT_TRUE(run.Exited);
    EXPECT_EQ(run.ExitCode, 0u);
    EXPECT_EQ(run.Boxes.size(), 1u);
    EXPECT_EQ(ReadBytes(target), "v2");
    ASSERT_TRUE(fs::exists(InstructionFile())) << "the request written during the notice was deleted unread";
    EXPECT_EQ(ReadBytes(InstructionFile()), request);
    if (oldTime) {
      const std::optional<FILETIME> now = LastWriteOf(InstructionFile());
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(Ticks(*now), Ticks(*written)) << "the file's time tells the two requests apart after all";
    }

    const QuivenRun next = Run(quiven);
    ASSERT_TRUE(next.Exited);
    EXPECT_EQ(next.ExitCode, 0u);
    EXPECT_EQ(next.Boxes.size(), 1u);
    EXPECT_EQ(ReadBytes(target), "v3");
    EXPECT_FALSE(fs::exists(InstructionFile()));
  }
}

// While the notice waits, only the last-write time of Quiven.lst changes, its bytes stay (on Windows a writer's
// time is set for certain only when it closes the file: a caller that K ends closes it late). It is the request
// that was read and carried out, and it is removed at the end.
TEST_F(EndToEnd, AnInstructionFileWhoseTimeAloneChangedIsRemoved) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"t.txt";
  const fs::path source = root_ / L"new" / L"v2.txt";
  fs::create_directories(source.parent_path());
  WriteBytes(target, "v1");
  WriteBytes(source, "v2");
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[V]"});
  const std::optional<FILETIME> written = LastWriteOf(InstructionFile());
  ASSERT_TRUE(written.has_value());

  bool touched = false;
  QuivenRunOptions options;
  options.OnBox = [&](const BoxSeen&) {
    constexpr std::uint64_t kAnHour = 36'000'000'000;
    const std::uint64_t later = Ticks(*written) + kAnHour;
    touched = SetLastWrite(InstructionFile(), FILETIME{static_cast<DWORD>(later), static_cast<DWORD>(later >> 32)});
  };
  const QuivenRun run = Run(quiven, options);

  ASSERT_TRUE(touched);
  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(run.Boxes.size(), 1u);
  EXPECT_EQ(ReadBytes(target), "v2");
  EXPECT_FALSE(fs::exists(InstructionFile())) << "the request that was carried out stays for the next start";
}

// An instruction file that may not be deleted answers access denied, which no wait clears: the run does not wait
// its bound for it, and ends at once. Here, during the notice, it becomes a read-only file with a second name (a
// hard link: clearing its attribute would clear it for that other name too, so it is not removed); 4 s later that
// other name goes, and from then on the file could be removed. The run ends before that, and leaves the file.
// (A deletion already pending, Windows' other access denied here, cannot be made under Wine: it opens such a file
// like any other. The platform tests give it through the call log.)
TEST_F(EndToEnd, AnInstructionFileThatMayNotBeDeletedIsNotWaitedFor) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"t.txt";
  const fs::path source = root_ / L"new" / L"v2.txt";
  const fs::path theirs = root_ / L"theirs.txt";
  fs::create_directories(source.parent_path());
  WriteBytes(target, "v1");
  WriteBytes(source, "v2");
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[V]"});
  const std::string request = ReadBytes(InstructionFile());

  std::atomic<bool> undeletable{false};
  std::atomic<bool> letGo{false};
  std::thread holder;
  QuivenRunOptions options;
  options.OnBox = [&](const BoxSeen&) {
    if (!CreateHardLinkW(theirs.c_str(), InstructionFile().c_str(), nullptr) ||
        !SetFileAttributesW(InstructionFile().c_str(), FILE_ATTRIBUTE_READONLY)) {
      return;
    }
    undeletable = true;
    holder = std::thread([&] {
      Sleep(4000);
      SetFileAttributesW(theirs.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(theirs.c_str());
      letGo = true;
    });
  };
  const QuivenRun run = Run(quiven, options);
  const bool endedWhileHeld = !letGo;
  if (holder.joinable()) holder.join();

  ASSERT_TRUE(undeletable) << "the instruction file could not be given a second name, error " << GetLastError();
  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(ReadBytes(target), "v2");
  EXPECT_TRUE(endedWhileHeld) << "the run waited for an instruction file that could not be deleted";
  ASSERT_TRUE(fs::exists(InstructionFile())) << "removed once it could be: the run was still trying";
  EXPECT_EQ(ReadBytes(InstructionFile()), request);
  EXPECT_FALSE(fs::exists(theirs));
}

// A window station of its own that no one sees, as a service, a scheduled task that runs whether the user is
// logged on or not, or a remote shell has; with one desktop in it.
class HiddenWindowStation {
 public:
  HiddenWindowStation() : name_(L"QuivenHidden" + std::to_wstring(GetCurrentProcessId())) {
    station_ = CreateWindowStationW(name_.c_str(), 0, WINSTA_ALL_ACCESS, nullptr);
    if (station_ == nullptr) return;
    // A desktop is made in the caller's own window station.
    const HWINSTA own = GetProcessWindowStation();
    if (SetProcessWindowStation(station_)) {
      desktop_ = CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
      SetProcessWindowStation(own);
    }
  }
  ~HiddenWindowStation() {
    if (desktop_ != nullptr) CloseDesktop(desktop_);
    if (station_ != nullptr) CloseWindowStation(station_);
  }
  HiddenWindowStation(const HiddenWindowStation&) = delete;
  HiddenWindowStation& operator=(const HiddenWindowStation&) = delete;

  bool Made() const { return station_ != nullptr && desktop_ != nullptr; }
  bool Visible() const {
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    return GetUserObjectInformationW(station_, UOI_FLAGS, &flags, sizeof flags, &needed) &&
           (flags.dwFlags & WSF_VISIBLE) != 0;
  }
  // What STARTUPINFO.lpDesktop takes: "station\\desktop".
  std::wstring Desktop() const { return name_ + L"\\Default"; }

 private:
  std::wstring name_;
  HWINSTA station_ = nullptr;
  HDESK desktop_ = nullptr;
};

// Starts `exe` from `folder` on `desktop` and waits for it, at most `bound`; a program still running then (it
// waits for a box that no one can see) is ended, and Exited is false.
QuivenRun RunOnDesktop(const fs::path& exe, const fs::path& folder, std::wstring desktop, DWORD bound) {
  std::wstring commandLine = L"\"" + exe.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop.data();
  PROCESS_INFORMATION info{};
  QuivenRun run;
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                      &info)) {
    ADD_FAILURE() << "CreateProcessW failed, error " << GetLastError();
    return run;
  }
  const ScopedHandle thread(info.hThread);
  const ScopedHandle process(info.hProcess);
  if (WaitForSingleObject(process.Get(), bound) != WAIT_OBJECT_0) {
    TerminateProcess(process.Get(), 99);
    WaitForSingleObject(process.Get(), INFINITE);
    return run;
  }
  run.Exited = true;
  GetExitCodeProcess(process.Get(), &run.ExitCode);
  return run;
}

// Started where no one sees a box (a service, a task that runs whether the user is logged on or not). Without R
// the program is ended, the notice is taken as answered and the update completes. With R the program could not
// be started again where its user sees it, so it is not ended: it runs on, its file in use, and the update does
// not happen (exit 1). Then, with the instruction file consumed, the error box and the empty window are left out
// and the exit code alone tells. Before, each waited for ever; and the program ended for R never came back.
TEST_F(EndToEnd, NobodyCanSeeABoxInAWindowStationOfItsOwn) {
  const HiddenWindowStation station;
  ASSERT_TRUE(station.Made()) << "error " << GetLastError();
  ASSERT_FALSE(station.Visible()) << "a window station made by a program is one that no one sees";
  // Far beyond a run, even under emulation on a busy machine; only a run that waits for a box reaches it.
  constexpr DWORD Bound = 120000;
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "with R" : "without R");
    const fs::path quiven = InstallQuiven(restart ? L"QuivenR.exe" : L"QuivenNoR.exe");
    const std::wstring name = restart ? L"E2eHiddenR.exe" : L"E2eHidden.exe";
    const fs::path target = app_ / name;
    const fs::path source = root_ / L"new" / name;
    PlaceStandIn(1, target);
    PlaceStandIn(2, source);
    const Process old = StartStandIn(target);
    std::vector<std::wstring> lines = {L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[K]", L"[V]"};
    if (restart) lines.push_back(L"[R]");
    WriteInstructions(lines);

    const QuivenRun run = RunOnDesktop(quiven, elsewhere_, station.Desktop(), Bound);

    ASSERT_TRUE(run.Exited) << "Quiven waited for a box that no one can see";
    EXPECT_EQ(run.ExitCode, restart ? 1u : 0u);
    EXPECT_EQ(old.HasEnded(), !restart);
    EXPECT_EQ(ReadBytes(target), restart ? standInV1_ : standInV2_);
    EXPECT_FALSE(fs::exists(InstructionFile()));
    // Nothing started where no one sees it: the one start recorded is the old copy's, made by the test.
    const std::vector<Start> starts = WaitForStarts(target, 1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], (Start{1, old.Id()}));
    // With R the old program runs on: no second name was made for a file that its image holds.
    EXPECT_TRUE(SecondNamesOf(target).empty()) << "the old target was left with a second name";
    EndRecordedProcesses(root_);
    fs::remove(quiven);
  }
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"E2eHidden.exe", L"E2eHidden.exe.starts", L"E2eHiddenR.exe",
                                                    L"E2eHiddenR.exe.starts"}));

  const fs::path quiven = InstallQuiven();
  const QuivenRun missing = RunOnDesktop(quiven, elsewhere_, station.Desktop(), Bound);

  ASSERT_TRUE(missing.Exited) << "Quiven waited for its error box, or its window, that no one can see";
  EXPECT_EQ(missing.ExitCode, 2u);
}

}  // namespace
}  // namespace quiven::e2e
