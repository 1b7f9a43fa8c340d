/*
 * Gives each fault test a fresh folder with its own copy of Quiven.exe, runs real programs there
 * under a time bound, and reads back what they left on disk. SetUp empties and fills the folder
 * and sets folder_, on which the fixture's other paths build, so it must run first. Start hands a
 * process handle and id to Finish, which waits, closes windows where it must, and reports exit
 * code, time and the texts of what it closed. RunningStandIn holds such a process for its own
 * lifetime. A failed start is recorded as a non-fatal failure, and the invalid handle makes Finish
 * and StillRunning answer at once.
 */
#include "FaultSupport.h"

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "FaultPaths.h"
#include "tests/support/WhereItRuns.h"

namespace quiven::faults {

using namespace quiven::testsupport;

namespace {

// Test names are plain ASCII.
std::wstring AsciiWide(std::string_view text) { return std::wstring(text.begin(), text.end()); }

// Answers every box of the process with OK and asks its other windows to close: the way a user would get rid
// of a program that waits for them. With `onlyWhenShown`, a process that shows no window is left alone: it is
// still at work. Gives the texts of what it closed.
std::wstring CloseWindowsOf(DWORD processId, bool onlyWhenShown) {
  const ProcessWindows found = WindowsOf(processId, false);
  const auto shown = [](const std::vector<HWND>& windows) {
    return std::any_of(windows.begin(), windows.end(), [](HWND window) { return IsWindowVisible(window) != FALSE; });
  };
  if (onlyWhenShown && !shown(found.Boxes) && !shown(found.Others)) return {};
  std::wstring texts;
  for (HWND box : found.Boxes) {
    texts += L"[box: " + BoxText(box) + L"] ";
    PressOk(box);
  }
  for (HWND window : found.Others) {
    texts += L"[window: " + WindowText(window) + L"] ";
    // Posted rather than sent, so a program that no longer handles its messages cannot block the
    // test here.
    PostMessageW(window, WM_CLOSE, 0, 0);
  }
  return texts;
}

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

std::wstring WindowsPath(std::wstring_view unixStylePath) {
  std::wstring path(unixStylePath);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

std::optional<std::string> ReadBytes(const std::wstring& path) { return ReadFileBytes(path); }

namespace {

// Whether this user can make and remove a folder in `folder`: a share may be listed and still refuse writes.
bool TakesAFolder(const std::wstring& folder, std::string& why) {
  // The process id keeps two test programs that probe the same share at once from using one name.
  // A probe that already exists counts as success, since some run was able to make it.
  const std::wstring probe = folder + L"\\quiven-probe-" + std::to_wstring(GetCurrentProcessId());
  if (!CreateDirectoryW(probe.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    why += " " + Utf8(folder) + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  RemoveDirectoryW(probe.c_str());
  return true;
}

}  // namespace

NetworkFolder FindNetworkFolder() {
  std::vector<std::wstring> candidates = {L"\\\\quiven-share\\share"};
  for (const std::wstring& drive : DrivesOfKind(DRIVE_REMOTE)) candidates.push_back(drive);
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  // Only a path with a drive letter and more than its root can be turned into a share path.
  // "C:\Temp\" has length 8: from position 2, 5 characters are taken, "\Temp", without the
  // trailing backslash, which gives "\\localhost\C$\Temp".
  if (length > 3 && temp[1] == L':' && temp[2] == L'\\') {
    // C:\Users\me\AppData\Local\Temp\ as \\localhost\C$\Users\me\AppData\Local\Temp
    candidates.push_back(L"\\\\localhost\\" + std::wstring(1, temp[0]) + L"$" +
                         std::wstring(temp + 2, length - 3));
  }
  // Filled only by folders that exist but refuse a new folder, so the reason returned tells a
  // share without write access from no share at all.
  std::string refused;
  for (const std::wstring& candidate : candidates) {
    const DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
    if (TakesAFolder(candidate, refused)) return {candidate, {}};
  }
  if (!refused.empty()) return {{}, "no network share here takes a folder:" + refused};
  return {{},
          "no network share is reachable here: no mapped network drive, and no administrative share of this "
          "machine (\\\\localhost\\C$ needs an administrator and the Server service)"};
}

// The assertion leaves only this function. A caller that cannot go on without the file has to
// check HasFatalFailure itself.
void WriteBytes(const std::wstring& path, std::string_view bytes) {
  const DWORD error = WriteFileBytes(path, bytes);
  ASSERT_EQ(error, 0u) << "cannot write " << Utf8(path) << ", error " << error;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

namespace {
// Access 0 asks for attributes only, so a running or locked file can still be looked at. The
// reparse flag describes a link itself instead of what it points to. Folders give nullopt, because
// opening one would need FILE_FLAG_BACKUP_SEMANTICS.
std::optional<BY_HANDLE_FILE_INFORMATION> InformationOf(const std::wstring& path) {
  const ScopedHandle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.IsValid() || !GetFileInformationByHandle(file.Get(), &info)) return std::nullopt;
  return info;
}
}  // namespace

std::set<std::wstring> SecondNamesOf(const std::wstring& target) {
  const std::size_t slash = target.find_last_of(L"\\/");
  const std::wstring folder = target.substr(0, slash + 1);
  const std::wstring name = target.substr(slash + 1);
  const auto file = InformationOf(target);
  std::set<std::wstring> second;
  if (!file) return second;
  for (const std::wstring& entry : NamesIn(folder)) {
    if (!entry.starts_with(name + L".") || !entry.ends_with(L".quiven-tmp")) continue;
    const auto info = InformationOf(folder + entry);
    // Volume serial number and both halves of the file index together identify a file, so a mere
    // copy with equal bytes does not count. A true second name means at least 2 links: the
    // target's own and this one.
    if (info && info->nNumberOfLinks >= 2 && info->dwVolumeSerialNumber == file->dwVolumeSerialNumber &&
        info->nFileIndexHigh == file->nFileIndexHigh && info->nFileIndexLow == file->nFileIndexLow) {
      second.insert(entry);
    }
  }
  return second;
}

std::set<std::wstring> NamesIn(const std::wstring& folder) {
  std::set<std::wstring> names;
  WIN32_FIND_DATAW entry{};
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring_view name(entry.cFileName);
    if (name != L"." && name != L"..") names.emplace(name);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return names;
}

void RemoveTree(const std::wstring& folder) {
  // NamesIn has closed its search before the first deletion, so no open search handle keeps the
  // folder from going. Failures are not reported here; a folder that stays shows up in SetUp,
  // where CreateDirectoryW then fails.
  for (const std::wstring& name : NamesIn(folder)) {
    const std::wstring path = folder + L"\\" + name;
    const DWORD attributes = GetFileAttributesW(ExtendedLength(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      RemoveTree(path);
    } else {
      // DeleteFileW refuses a read-only file, so the attribute is cleared first.
      SetFileAttributesW(ExtendedLength(path).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(ExtendedLength(path).c_str());
    }
  }
  RemoveDirectoryW(folder.c_str());
}

std::string Blob(std::size_t size, std::uint32_t seed) {
  // The standard fixes the numbers mt19937 gives for a seed, so the bytes are the same on every
  // machine. Each byte takes one draw: a shorter blob is the beginning of a longer one with the
  // same seed.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFFu);
  return bytes;
}

std::string Utf8Lines(std::initializer_list<std::wstring> lines) {
  std::string text = "\xEF\xBB\xBF";
  for (const std::wstring& line : lines) text += Utf8(line) + "\r\n";
  return text;
}

Started Start(const std::wstring& program, const std::wstring& folder, std::wstring_view arguments) {
  StartedProcess process = StartProgram(program, folder, arguments);
  if (!process.Process.IsValid()) {
    ADD_FAILURE() << "cannot start " << Utf8(program) << ", error " << process.Error;
  }
  return {std::move(process.Process), process.Id};
}

RunResult Finish(Started& started, std::chrono::milliseconds bound, std::chrono::steady_clock::time_point startedAt,
                 std::optional<std::chrono::milliseconds> patience) {
  RunResult result;
  if (!started.Process.IsValid()) return result;
  const std::chrono::milliseconds closeFrom = patience.value_or(bound);
  bool ended = false;
  for (;;) {
    const std::chrono::milliseconds now = Since(startedAt);
    // With patience 2 s and bound 30 s, the first wait lasts until 2 s, and later ones 500 ms
    // each, cut off at 30 s. Without patience there is one wait up to the bound. If the bound has
    // already passed, the clamp turns the negative rest into 0, a single look.
    const std::chrono::milliseconds next = now < closeFrom ? closeFrom : now + 500ms;
    const auto wait = std::clamp<std::chrono::milliseconds>(std::min(next, bound) - now, 0ms, bound);
    ended = WaitForSingleObject(started.Process.Get(), static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
    if (ended || Since(startedAt) >= bound) break;
    if (Since(startedAt) >= closeFrom) result.WindowsLeftOpen += CloseWindowsOf(started.Id, true);
  }
  // Taken before the closing below, so its grace time of up to 5 s does not count as the
  // program's.
  result.Took = Since(startedAt);
  if (!ended) {
    result.WindowsLeftOpen += CloseWindowsOf(started.Id, false);
    if (WaitForSingleObject(started.Process.Get(), 5000) != WAIT_OBJECT_0) {
      result.WindowsLeftOpen += L"[ended by the test]";
      TerminateProcess(started.Process.Get(), 99);
      // TerminateProcess returns before the process is gone; without this wait the exit code could
      // still read STILL_ACTIVE.
      WaitForSingleObject(started.Process.Get(), 5000);
    }
  }
  // A program whose box was answered at 2 s and which then ended has ended set, yet the recorded
  // text makes this false.
  result.EndedByItself = ended && result.WindowsLeftOpen.empty();
  GetExitCodeProcess(started.Process.Get(), &result.ExitCode);
  return result;
}

RunningStandIn::RunningStandIn(const std::wstring& imagePath, const std::wstring& folder) {
  if (!CopyFileW(WindowsPath(QUIVEN_FAULTS_STANDIN_EXE).c_str(), imagePath.c_str(), TRUE)) {
    ADD_FAILURE() << "cannot place the stand-in at " << Utf8(imagePath) << ", error " << GetLastError();
    return;
  }
  started_ = Start(imagePath, folder);
  // Its record of the start shows that it runs; a test that looks for it too early would find nothing yet.
  const std::wstring starts = imagePath + L".starts";
  // At most 400 times 25 ms, about 10 s.
  for (int i = 0; i < 400 && !Exists(starts); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(Exists(starts)) << "the stand-in " << Utf8(imagePath) << " did not record its start";
}

RunningStandIn::~RunningStandIn() {
  if (!started_.Process.IsValid()) return;
  TerminateProcess(started_.Process.Get(), 0);
  // Its image stays in use until it has really gone; the folder is removed by the next run of the test.
  WaitForSingleObject(started_.Process.Get(), 10000);
}

bool RunningStandIn::StillRunning() const {
  return started_.Process.IsValid() && WaitForSingleObject(started_.Process.Get(), 0) == WAIT_TIMEOUT;
}

void QuivenFolderTest::SetUp() {
  if (!WindowStationIsVisible()) GTEST_SKIP() << kNoOneSeesBoxes;
  const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
  std::wstring name = AsciiWide(std::string(test.test_suite_name()) + "." + test.name());
  // Names of parameterized tests contain slashes:
  // "Files/BadInstructionFileTest.EndsAndTouchesNothing/Empty" becomes one folder name with
  // underscores instead of nested folders.
  std::replace(name.begin(), name.end(), L'/', L'_');
  const std::wstring root = WindowsPath(QUIVEN_FAULTS_WORK_ROOT);
  CreateDirectoryW(root.c_str(), nullptr);
  const std::wstring folder = root + L"\\" + name;
  RemoveTree(folder);
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << "error " << GetLastError();
  folder_ = folder + L"\\";
  ASSERT_TRUE(CopyFileW(WindowsPath(QUIVEN_FAULTS_QUIVEN_EXE).c_str(), PathOf(L"Quiven.exe").c_str(), TRUE))
      << "error " << GetLastError();
}

std::wstring QuivenFolderTest::UniqueName(std::wstring_view suffix) const {
  const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
  std::wstring name = L"Faults";
  for (const char c : std::string(test.name())) {
    // "EndsAndTouchesNothing/Empty" with "Canary.exe" gives
    // "FaultsEndsAndTouchesNothingEmptyCanary.exe". The suite's name does not enter.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) name += static_cast<wchar_t>(c);
  }
  return name + std::wstring(suffix);
}

RunResult QuivenFolderTest::RunQuiven(std::chrono::milliseconds bound) const {
  Started quiven = StartQuiven();
  // No patience is passed, so a box stays unanswered until the bound.
  return Finish(quiven, bound);
}

void SourceAndTargetTest::SetUp() {
  QuivenFolderTest::SetUp();
  // A failed assertion or a skip in the base SetUp returns only from there, so it must be checked
  // before going on.
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_TRUE(CreateDirectoryW(PathOf(L"new").c_str(), nullptr));
  // Only the paths are set; the test itself writes the files. Both share one file name, in
  // different folders.
  source_ = PathOf(L"new\\") + UniqueName(L".exe");
  target_ = PathOf(UniqueName(L".exe"));
}

}  // namespace quiven::faults
