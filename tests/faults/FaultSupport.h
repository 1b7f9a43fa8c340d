#pragma once
// What the fault tests share: a fresh folder per test holding a copy of Quiven.exe, the instruction file beside
// it, real runs of the program with a bound, and the checks of what a run may leave behind.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/win32/ScopedHandle.h"
#include "tests/support/WindowsTestSupport.h"

namespace quiven::faults {

using namespace std::chrono_literals;

// Unix paths are reached through drive Z: and written with backslashes, the only separator the instruction
// file's paths know besides ':'.
std::wstring WindowsPath(std::wstring_view unixStylePath);

// For messages, and for instruction files in UTF-8.
using testsupport::Utf8;

std::optional<std::string> ReadBytes(const std::wstring& path);
void WriteBytes(const std::wstring& path, std::string_view bytes);
bool Exists(const std::wstring& path);
// Every name in a folder ("." and ".." left out); empty for a missing folder.
std::set<std::wstring> NamesIn(const std::wstring& folder);
// The names in the target's folder that are Quiven's second names of the target: "<target's name>.<...>.quiven-tmp"
// and hard links of the very file the target is.
std::set<std::wstring> SecondNamesOf(const std::wstring& target);
// Removes a folder and everything in it, read-only files too.
void RemoveTree(const std::wstring& folder);
// `size` bytes that only this `seed` gives, so that an old and a new file can never be taken for each other.
std::string Blob(std::size_t size, std::uint32_t seed);
// UTF-8 with its byte-order mark, lines ended by CR LF.
std::string Utf8Lines(std::initializer_list<std::wstring> lines);

// A folder on a network share that this user may write in, for the tests of what Quiven does on another
// machine's disk; empty Path, and the reason, where none is reachable. The first that answers of: the share that
// our Wine set-up serves under ctest ("\\\\quiven-share\\share", tests/faults/CMakeLists.txt), a mapped network
// drive, and this machine's own administrative share of the temporary folder's drive ("\\\\localhost\\C$", for
// an administrator where the Server service runs): a real SMB share, met through the network redirector.
struct NetworkFolder {
  std::wstring Path;
  std::string Missing;
};
NetworkFolder FindNetworkFolder();

struct Started {
  ScopedHandle Process;
  DWORD Id = 0;
};

// Starts a program with `folder` as its current directory, and the arguments after its quoted path.
Started Start(const std::wstring& program, const std::wstring& folder, std::wstring_view arguments = {});

struct RunResult {
  DWORD ExitCode = STILL_ACTIVE;
  bool EndedByItself = false;
  std::chrono::milliseconds Took{};
  std::wstring WindowsLeftOpen;  // the texts of the boxes that had to be closed, for the failure message
};

// Waits for a started program, at most `bound` from `startedAt`. From `patience` on, once it shows a box or a
// window, the box is answered with OK and the window closed, as a user would; at the bound that happens whatever
// it shows, and a program that has not ended even then is ended. EndedByItself is false whenever the test had to
// step in.
RunResult Finish(Started& started, std::chrono::milliseconds bound,
                 std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now(),
                 std::optional<std::chrono::milliseconds> patience = std::nullopt);

// A running copy of the stand-in program; ended when the object goes.
class RunningStandIn {
 public:
  RunningStandIn() = default;
  RunningStandIn(const std::wstring& imagePath, const std::wstring& folder);
  RunningStandIn(RunningStandIn&&) = default;
  RunningStandIn& operator=(RunningStandIn&&) = default;
  ~RunningStandIn();

  bool StillRunning() const;

 private:
  Started started_;
};

// A fresh folder named after the test, with a copy of Quiven.exe in it.
class QuivenFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The folder's Windows path, with a trailing backslash.
  const std::wstring& Folder() const { return folder_; }
  std::wstring PathOf(std::wstring_view name) const { return folder_ + std::wstring(name); }
  // A name that no other test uses, for files whose image name matters: tests end processes by name.
  std::wstring UniqueName(std::wstring_view suffix) const;

  void WriteInstructions(std::string_view bytes) const { WriteBytes(PathOf(L"Quiven.lst"), bytes); }
  bool InstructionsConsumed() const { return !Exists(PathOf(L"Quiven.lst")); }

  Started StartQuiven() const { return Start(PathOf(L"Quiven.exe"), folder_); }
  RunResult RunQuiven(std::chrono::milliseconds bound = 30s) const;

 private:
  std::wstring folder_;
};

// A fresh folder as above, with a source in its subfolder "new" and a target beside Quiven.exe, both named for
// the test (the source's name is also the name of the processes that K ends).
class SourceAndTargetTest : public QuivenFolderTest {
 protected:
  void SetUp() override;

  // What the folder holds after a run that left nothing of its own behind.
  std::set<std::wstring> UsualNames() const { return {L"Quiven.exe", L"new", UniqueName(L".exe")}; }

  std::wstring source_;
  std::wstring target_;
};

}  // namespace quiven::faults
