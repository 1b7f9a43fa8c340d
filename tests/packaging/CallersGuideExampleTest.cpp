// The C++ code of docs/callers-guide.md, taken from the guide as it stands and run against the real Quiven.exe:
// a caller that copies it must get a working update, and an application that follows the guide must learn, once
// restarted, whether its update worked.
//   - A launcher updates another program (so it is not ended itself): the running old version is ended, the
//     notice is answered, the new version takes its place and is started.
//   - An application updates itself with the guide's version record (GuideApp.cpp, built from the same code):
//     the restarted program concludes "updated" after a good run and "not-updated" when the target could not
//     be replaced, and in both cases removes the record and the download, so that it concludes it only once.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CallersGuidePaths.h"
#include "tests/support/WhereItRuns.h"
#include "QuivenDriver.h"

// A namespace with a name: the test calls only StartUpdate, and the rest must not count as unused.
namespace guide {
#include "CallersGuideExample.inc"
}  // namespace guide

namespace quiven::e2e {
namespace {

// Quiven under Wine, with the notice to answer, under load: generous, never a measure of speed.
constexpr ULONGLONG kDeadlineMs = 60000;

// The notice that names `program`, where it is shown now; nullptr where not.
HWND FindNotice(const std::wstring& program) {
  const std::wstring expected = L"Vamos fazer um update do " + program + L" ... ele ser\u00e1 reiniciado...";
  for (HWND box = FindWindowExW(nullptr, nullptr, L"#32770", nullptr); box != nullptr;
       box = FindWindowExW(nullptr, box, L"#32770", nullptr)) {
    wchar_t text[512] = {};
    GetDlgItemTextW(box, 0xFFFF, text, static_cast<int>(std::size(text)));
    if (expected == text) return box;
  }
  return nullptr;
}

// Presses OK on the notice that names `program`; true once pressed.
bool AnswerNotice(const std::wstring& program) {
  const HWND box = FindNotice(program);
  if (box == nullptr) return false;
  SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
  return true;
}

// Answers the notice until Quiven has consumed the instruction file in `folder`; true if it did in time.
bool AnswerUntilQuivenIsDone(const fs::path& folder, const std::wstring& program, bool& answered) {
  const ULONGLONG deadline = GetTickCount64() + kDeadlineMs;
  while (fs::exists(folder / L"Quiven.lst") && GetTickCount64() < deadline) {
    answered = AnswerNotice(program) || answered;
    Sleep(20);
  }
  return !fs::exists(folder / L"Quiven.lst");
}

class CallersGuideFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::WindowStationIsVisible()) GTEST_SKIP() << testsupport::kNoOneSeesBoxes;
  }
  // A fresh folder per test, backslashes throughout as a Windows caller would have them, with Quiven.exe in it.
  void MakeFolder() {
    folder_ = (fs::path(QUIVEN_GUIDE_WORK_DIR) / ::testing::UnitTest::GetInstance()->current_test_info()->name())
                  .make_preferred();
    if (fs::exists(folder_)) {
      for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
        SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
      }
    }
    fs::remove_all(folder_);
    fs::create_directories(folder_ / L"update");
    fs::copy_file(QUIVEN_GUIDE_QUIVEN_EXE, folder_ / L"Quiven.exe");
  }
  void TearDown() override { EndRecordedProcesses(folder_); }

  fs::path folder_;
};

using CallersGuideExample = CallersGuideFolder;

TEST_F(CallersGuideExample, UpdatesTheRunningProgramAndStartsTheNewOne) {
  // An image name of this test's own, so that no other test's processes are ended.
  const std::wstring program = L"QvCallersGuideApp.exe";
  MakeFolder();
  fs::copy_file(QUIVEN_GUIDE_STANDIN_V1_EXE, folder_ / program);
  fs::copy_file(QUIVEN_GUIDE_STANDIN_V2_EXE, folder_ / L"update" / program);
  const fs::path target = folder_ / program;
  const Process oldVersion = StartStandIn(target);

  ASSERT_TRUE(guide::StartUpdate(folder_.wstring(), (folder_ / L"update" / program).wstring(), target.wstring()));

  bool answered = false;
  ASSERT_TRUE(AnswerUntilQuivenIsDone(folder_, program, answered)) << "Quiven did not finish";
  EXPECT_TRUE(answered) << "the notice never appeared";
  EXPECT_TRUE(oldVersion.HasEnded(10000)) << "the old version still runs";
  // Compared as a whole, not printed: a difference would dump two executables.
  EXPECT_TRUE(ReadBytes(target) == ReadBytes(folder_ / L"update" / program)) << "the target was not replaced";
  const std::vector<Start> starts = WaitForStarts(target, 2);
  ASSERT_EQ(starts.size(), 2u) << "the new version was not started";
  EXPECT_EQ(starts[1].Version, 2);
}

// Starts `exe` with `arguments` in no console window of its own, with this process's environment or the block
// `environment` (as CreateProcessW takes it, UTF-16); the process, or an invalid one.
ScopedHandle StartHidden(const fs::path& exe, const std::wstring& arguments, const fs::path& folder,
                         std::wstring* environment = nullptr) {
  std::wstring commandLine = L"\"" + exe.wstring() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  const DWORD flags = CREATE_NO_WINDOW | (environment != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0);
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags,
                      environment != nullptr ? environment->data() : nullptr, folder.c_str(), &startup, &started)) {
    return ScopedHandle();
  }
  ScopedHandle thread(started.hThread);
  return ScopedHandle(started.hProcess);
}

// Runs `exe` with `arguments` and waits for its exit code (or -1 when it did not end in time).
long RunAndWait(const fs::path& exe, const std::wstring& arguments) {
  const ScopedHandle process = StartHidden(exe, arguments, exe.parent_path());
  if (!process.IsValid()) return -1;
  DWORD code = 0;
  if (WaitForSingleObject(process.Get(), static_cast<DWORD>(kDeadlineMs)) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.Get(), &code)) {
    return -1;
  }
  return static_cast<long>(code);
}

// What the application concluded at each of its starts, one line each: "<its version> <conclusion>".
std::vector<std::string> Conclusions(const fs::path& exe) {
  std::istringstream text(ReadBytes(fs::path(exe.native() + L".outcomes")));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> WaitForConclusions(const fs::path& exe, std::size_t count) {
  const ULONGLONG deadline = GetTickCount64() + kDeadlineMs;
  std::vector<std::string> lines = Conclusions(exe);
  while (lines.size() < count && GetTickCount64() < deadline) {
    Sleep(20);
    lines = Conclusions(exe);
  }
  return lines;
}

struct VersionRecordCase {
  const char* Name;
  // The image name of the case's application: its own, so that a case run in parallel never ends another's.
  const wchar_t* Program;
  bool ReadOnlyTarget;
  // What the program that Quiven restarts concludes, and which version it is.
  const char* Restarted;
  int TargetVersion;
};

void PrintTo(const VersionRecordCase& test, std::ostream* out) { *out << test.Name; }

// The update that works, and one that cannot replace the target: Quiven then restarts the old version.
const VersionRecordCase kVersionRecordCases[] = {
    {"Updated", L"QvGuideUpdated.exe", false, "2.0.0.0 updated", 2},
    {"ReadOnlyTarget", L"QvGuideReadOnly.exe", true, "1.0.0.0 not-updated", 1},
};

class CallersGuideVersionRecord : public CallersGuideFolder,
                                  public ::testing::WithParamInterface<VersionRecordCase> {
 protected:
  void TearDown() override {
    SetFileAttributesW((folder_ / GetParam().Program).c_str(), FILE_ATTRIBUTE_NORMAL);
    CallersGuideFolder::TearDown();
  }
};

TEST_P(CallersGuideVersionRecord, TheRestartedApplicationConcludesOnceWhatTheUpdateDid) {
  const VersionRecordCase& test = GetParam();
  MakeFolder();
  const fs::path target = folder_ / test.Program;
  const fs::path download = folder_ / L"update" / test.Program;
  fs::copy_file(QUIVEN_GUIDE_APP_V1_EXE, target);
  fs::copy_file(QUIVEN_GUIDE_APP_V2_EXE, download);
  const std::string versions[] = {ReadBytes(QUIVEN_GUIDE_APP_V1_EXE), ReadBytes(QUIVEN_GUIDE_APP_V2_EXE)};
  if (test.ReadOnlyTarget) {
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
  }

  // Version 1 finds no record, records version 2, starts Quiven and exits at once.
  ASSERT_EQ(RunAndWait(target, L"--update"), 0) << "the application could not start Quiven";
  ASSERT_TRUE(fs::exists(folder_ / L"update" / L"expected-version.txt")) << "no record before the update";
  bool answered = false;
  ASSERT_TRUE(AnswerUntilQuivenIsDone(folder_, test.Program, answered)) << "Quiven did not finish";
  // A read-only target is known not to be replaceable before anything is done: no notice announces an update
  // that would not come, and the application is started again as it was.
  EXPECT_EQ(answered, !test.ReadOnlyTarget)
      << (test.ReadOnlyTarget ? "a notice announced an update that could not come" : "the notice never appeared");

  // Quiven restarts the target, whichever version it now is; that start concludes from the record.
  const std::vector<std::string> expected = {"1.0.0.0 no-update", test.Restarted};
  EXPECT_EQ(WaitForConclusions(target, 2), expected);
  EXPECT_TRUE(ReadBytes(target) == versions[test.TargetVersion - 1])
      << "the target is not version " << test.TargetVersion;
  EXPECT_FALSE(fs::exists(folder_ / L"update")) << "the record or the download was left behind";

  // The answer comes once: the next start knows of no update.
  ASSERT_EQ(RunAndWait(target, L""), 0);
  const std::string next = std::to_string(test.TargetVersion) + ".0.0.0 no-update";
  EXPECT_EQ(Conclusions(target), (std::vector<std::string>{expected[0], expected[1], next}));
}

INSTANTIATE_TEST_SUITE_P(Cases, CallersGuideVersionRecord, ::testing::ValuesIn(kVersionRecordCases),
                         [](const ::testing::TestParamInfo<VersionRecordCase>& param) { return param.param.Name; });

// A host that keeps the programs it starts in a job which ends them all when it closes (an IDE, a terminal, a CI
// agent): the application updates itself from inside it, exits, and the host closes the job. The guide's
// StartUpdate takes Quiven out of the job where the job allows it, and starts it inside where it does not.
struct JobCase {
  const char* Name;
  const wchar_t* Program;
  bool BreakawayAllowed;
};

void PrintTo(const JobCase& test, std::ostream* out) { *out << test.Name; }

const JobCase kJobCases[] = {
    {"BreakawayAllowed", L"QvGuideJobOut.exe", true},
    {"BreakawayRefused", L"QvGuideJobIn.exe", false},
};

// Whether a process of this test program may leave its job: not where the test itself runs in a job that allows
// no breakaway (a job of ours inside it can then let nothing out either).
bool ThisProgramMayBreakAway() {
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
  std::wstring commandLine = L"\"" + cmd + L"\" /c exit 0";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(cmd.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_BREAKAWAY_FROM_JOB | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started)) {
    return GetLastError() != ERROR_ACCESS_DENIED;
  }
  ScopedHandle thread(started.hThread);
  ScopedHandle process(started.hProcess);
  WaitForSingleObject(process.Get(), static_cast<DWORD>(kDeadlineMs));
  return true;
}

// The processes that run in `job` now.
std::vector<DWORD> ProcessesInJob(HANDLE job) {
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST List;
    ULONG_PTR More[15];
  } ids{};
  ids.List.NumberOfAssignedProcesses = 16;
  std::vector<DWORD> running;
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) {
    return running;
  }
  for (DWORD i = 0; i < ids.List.NumberOfProcessIdsInList && i < 16; ++i) {
    const DWORD id = static_cast<DWORD>(ids.List.ProcessIdList[i]);
    ScopedHandle process(OpenProcess(SYNCHRONIZE, FALSE, id));
    if (process.IsValid() && WaitForSingleObject(process.Get(), 0) == WAIT_TIMEOUT) running.push_back(id);
  }
  return running;
}

// The image's file name of process `id` ("" when it cannot be told).
std::wstring ImageName(DWORD id) {
  ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  wchar_t path[MAX_PATH] = {};
  DWORD size = MAX_PATH;
  if (!process.IsValid() || !QueryFullProcessImageNameW(process.Get(), 0, path, &size)) return L"";
  return fs::path(path).filename().wstring();
}

class CallersGuideJob : public CallersGuideFolder, public ::testing::WithParamInterface<JobCase> {};

TEST_P(CallersGuideJob, QuivenOutlivesAJobThatEndsItsProcessesWhereTheJobLetsItOut) {
  const JobCase& test = GetParam();
  if (test.BreakawayAllowed && !ThisProgramMayBreakAway()) {
    GTEST_SKIP() << "this test program runs in a job that allows no breakaway: nothing it starts can leave one";
  }
  MakeFolder();
  const fs::path target = folder_ / test.Program;
  fs::copy_file(QUIVEN_GUIDE_APP_V1_EXE, target);
  fs::copy_file(QUIVEN_GUIDE_APP_V2_EXE, folder_ / L"update" / test.Program);
  const std::string versions[] = {ReadBytes(QUIVEN_GUIDE_APP_V1_EXE), ReadBytes(QUIVEN_GUIDE_APP_V2_EXE)};

  ScopedHandle job(CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(job.IsValid());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (test.BreakawayAllowed ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
  ASSERT_TRUE(SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits));

  // The host starts version 1 in its job; it starts Quiven and exits at once.
  std::wstring commandLine = L"\"" + target.wstring() + L"\" --update";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(CreateProcessW(target.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                             folder_.c_str(), &startup, &started));
  ScopedHandle thread(started.hThread);
  ScopedHandle application(started.hProcess);
  if (!AssignProcessToJobObject(job.Get(), application.Get())) {
    TerminateProcess(application.Get(), 1);
    // Before Windows 8 a process belongs to one job at most, and this test program may run in one already.
    GTEST_SKIP() << "no job of ours for the application (error " << GetLastError()
                 << "): this test program runs in a job, on a Windows without nested jobs";
  }
  ResumeThread(thread.Get());
  ASSERT_EQ(WaitForSingleObject(application.Get(), static_cast<DWORD>(kDeadlineMs)), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(application.Get(), &code));
  ASSERT_EQ(code, 0u) << "the application could not start Quiven: the start without breakaway was not tried";

  // Left in the job: Quiven alone, where the job let nothing out; nothing, where Quiven broke away.
  const std::vector<DWORD> inJob = ProcessesInJob(job.Get());
  ScopedHandle quivenInJob;
  if (test.BreakawayAllowed) {
    EXPECT_TRUE(inJob.empty()) << "Quiven stayed in the job it could have left";
  } else {
    ASSERT_EQ(inJob.size(), 1u) << "Quiven is not in the job";
    EXPECT_EQ(ImageName(inJob[0]), L"Quiven.exe");
    quivenInJob.Set(OpenProcess(SYNCHRONIZE, FALSE, inJob[0]));
  }
  job = ScopedHandle();  // the host closes the job: whatever runs in it ends now

  const std::vector<std::string> updated = {"1.0.0.0 no-update", "2.0.0.0 updated"};
  bool answered = false;
  if (test.BreakawayAllowed) {
    ASSERT_TRUE(AnswerUntilQuivenIsDone(folder_, test.Program, answered)) << "Quiven did not survive the job";
    EXPECT_TRUE(answered) << "the notice never appeared";
    EXPECT_EQ(WaitForConclusions(target, 2), updated);
    EXPECT_TRUE(ReadBytes(target) == versions[1]) << "the target is not version 2";
    return;
  }
  // Quiven ended with the job before the notice was answered: the old version stays, the instruction file too.
  ASSERT_TRUE(quivenInJob.IsValid());
  ASSERT_EQ(WaitForSingleObject(quivenInJob.Get(), static_cast<DWORD>(kDeadlineMs)), WAIT_OBJECT_0)
      << "Quiven outlived the job that ends its processes";
  EXPECT_TRUE(ReadBytes(target) == versions[0]) << "the target is not the old version, whole";
  ASSERT_TRUE(fs::exists(folder_ / L"Quiven.lst")) << "the request is gone with Quiven";
  // Quiven's next start, outside the job, carries the request out.
  ASSERT_TRUE(StartHidden(folder_ / L"Quiven.exe", L"", folder_).IsValid());
  ASSERT_TRUE(AnswerUntilQuivenIsDone(folder_, test.Program, answered)) << "the next start did not finish";
  EXPECT_EQ(WaitForConclusions(target, 2), updated);
  EXPECT_TRUE(ReadBytes(target) == versions[1]) << "the target is not version 2";
}

INSTANTIATE_TEST_SUITE_P(Cases, CallersGuideJob, ::testing::ValuesIn(kJobCases),
                         [](const ::testing::TestParamInfo<JobCase>& param) { return param.param.Name; });

// The guide's launchers in other languages, extracted from the guide at build time beside this program.
fs::path LauncherFile(const wchar_t* name) { return fs::path(testsupport::ProgramFolder()) / L"launchers" / name; }

fs::path SystemProgram(const wchar_t* relative) {
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  return fs::path(system) / relative;
}

// Waits until Quiven's notice for `program` is shown, without answering it.
bool WaitForNotice(const std::wstring& program) {
  const ULONGLONG deadline = GetTickCount64() + kDeadlineMs;
  while (GetTickCount64() < deadline) {
    if (FindNotice(program) != nullptr) return true;
    Sleep(20);
  }
  return false;
}

// `text` in the ANSI code page; nothing when a character of it has no place there.
std::optional<std::string> InAnsiCodePage(const std::wstring& text) {
  BOOL lost = FALSE;
  const int length = static_cast<int>(text.size());
  const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), length, nullptr, 0, nullptr, &lost);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), length, bytes.data(), size, nullptr, &lost);
  if (lost) return std::nullopt;
  return bytes;
}

// The batch launcher: a folder named with a letter outside ASCII where the ANSI code page has it (the guide
// promises no more), a good update and one that cannot replace its read-only target.
struct BatchCase {
  const char* Name;
  bool ReadOnlyTarget;
  const char* ExitCode;  // as the launcher records it
  int StartedVersion;    // what the launcher starts after Quiven
};

void PrintTo(const BatchCase& test, std::ostream* out) { *out << test.Name; }

const BatchCase kBatchCases[] = {
    {"Updated", false, "0", 2},
    {"ReadOnlyTarget", true, "1", 1},
};

class CallersGuideBatch : public CallersGuideFolder, public ::testing::WithParamInterface<BatchCase> {
 protected:
  void TearDown() override {
    SetFileAttributesW(target_.c_str(), FILE_ATTRIBUTE_NORMAL);
    CallersGuideFolder::TearDown();
    if (!batchBase_.empty()) {
      EndRecordedProcesses(batchBase_);
      std::error_code error;
      for (int attempt = 0; attempt < 50 && (fs::remove_all(batchBase_, error), fs::exists(batchBase_)); ++attempt) {
        Sleep(100);
      }
    }
  }
  fs::path target_;
  fs::path batchBase_;  // a folder of the case's own in the temporary folder, where it needs one
};

TEST_P(CallersGuideBatch, TheLauncherWritesWhatQuivenReadsAndRecordsItsExitCode) {
  const BatchCase& test = GetParam();
  MakeFolder();
  const std::wstring accented = L"Exemplo Atualiza\u00e7\u00e3o";
  // The launcher writes its folder in the ANSI code page: in the kit's folder where that holds the kit's path,
  // else (a kit unpacked in "Kit 测试" on a Western system) in the temporary folder.
  fs::path base = folder_;
  if (!InAnsiCodePage(base.wstring())) {
    base = fs::path(testsupport::TemporaryFolder()) / (L"quiven-guide-batch-" + std::to_wstring(GetCurrentProcessId()));
    batchBase_ = base;
    fs::remove_all(base);
  }
  const fs::path app = base / (InAnsiCodePage(accented) ? accented : L"Exemplo Atualizacao");
  fs::create_directories(app / L"update");
  fs::copy_file(QUIVEN_GUIDE_QUIVEN_EXE, app / L"Quiven.exe");
  fs::copy_file(LauncherFile(L"update.cmd"), app / L"update.cmd");
  target_ = app / L"Exemplo.exe";
  fs::copy_file(QUIVEN_GUIDE_STANDIN_V1_EXE, target_);
  fs::copy_file(QUIVEN_GUIDE_STANDIN_V2_EXE, app / L"update" / L"Exemplo.exe");
  const std::string versions[] = {ReadBytes(QUIVEN_GUIDE_STANDIN_V1_EXE), ReadBytes(QUIVEN_GUIDE_STANDIN_V2_EXE)};
  if (test.ReadOnlyTarget) {
    ASSERT_TRUE(SetFileAttributesW(target_.c_str(), FILE_ATTRIBUTE_READONLY));
  }

  const ScopedHandle launcher =
      StartHidden(SystemProgram(L"cmd.exe"), L"/c \"\"" + (app / L"update.cmd").wstring() + L"\"\"", app);
  ASSERT_TRUE(launcher.IsValid());
  bool answered = false;
  if (!test.ReadOnlyTarget) {
    // While the notice waits, the file is still there as the launcher wrote it: the ANSI code page, no mark.
    ASSERT_TRUE(WaitForNotice(L"Exemplo.exe")) << "the notice never appeared";
    const std::optional<std::string> expected = InAnsiCodePage(
        L"[OR]" + app.wstring() + L"\\update\\Exemplo.exe\r\n[DE]" + app.wstring() + L"\\Exemplo.exe\r\n[K]\r\n[V]\r\n");
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(ReadBytes(app / L"Quiven.lst"), *expected);
  }
  ASSERT_TRUE(AnswerUntilQuivenIsDone(app, L"Exemplo.exe", answered)) << "Quiven did not finish";
  EXPECT_EQ(answered, !test.ReadOnlyTarget);
  ASSERT_EQ(WaitForSingleObject(launcher.Get(), static_cast<DWORD>(kDeadlineMs)), WAIT_OBJECT_0);

  // One line, "<date> <time> exit <code>", and the program started after it: the new version or the old one.
  std::istringstream record(ReadBytes(app / L"update-result.txt"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(record, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << "update-result.txt holds no line, or more than one";
  std::istringstream words(lines[0]);
  std::vector<std::string> word;
  for (std::string w; words >> w;) word.push_back(w);
  ASSERT_GE(word.size(), 4u) << lines[0];
  EXPECT_EQ(word[word.size() - 2], "exit") << lines[0];
  EXPECT_EQ(word.back(), test.ExitCode) << lines[0];
  EXPECT_TRUE(ReadBytes(target_) == versions[test.StartedVersion - 1]) << "the target is not the expected version";
  const std::vector<Start> starts = WaitForStarts(target_, 1);
  ASSERT_EQ(starts.size(), 1u) << "the launcher started no program";
  EXPECT_EQ(starts[0].Version, test.StartedVersion);
}

INSTANTIATE_TEST_SUITE_P(Cases, CallersGuideBatch, ::testing::ValuesIn(kBatchCases),
                         [](const ::testing::TestParamInfo<BatchCase>& param) { return param.param.Name; });

// This process's environment without the variable `name` (compared as Windows does, in any case).
std::wstring EnvironmentWithout(std::wstring_view name) {
  std::wstring block;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      const bool named = text.size() > name.size() && text[name.size()] == L'=' &&
                         CompareStringOrdinal(text.data(), static_cast<int>(name.size()), name.data(),
                                              static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
      if (named) continue;
      block.append(text);
      block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(strings);
  }
  block.push_back(L'\0');
  return block;
}

// The PowerShell launcher with the C# class beside it, as the guide shows them. Wine has no PowerShell (its
// powershell.exe runs no script and exits with 0), so this runs in the test kit on Windows.
TEST_F(CallersGuideExample, ThePowerShellLauncherUpdatesTheRunningProgramAndReturnsQuivensExitCode) {
  const fs::path powershell = SystemProgram(L"WindowsPowerShell\\v1.0\\powershell.exe");
  if (testsupport::UnderWine()) GTEST_SKIP() << "Wine's powershell.exe is a stub: it runs no script";
  if (!fs::exists(powershell)) GTEST_SKIP() << "no Windows PowerShell on this system: " << powershell.string();
  MakeFolder();
  const fs::path app = folder_ / L"Exemplo Atualiza\u00e7\u00e3o";
  fs::create_directories(app / L"update");
  fs::copy_file(QUIVEN_GUIDE_QUIVEN_EXE, app / L"Quiven.exe");
  const fs::path target = app / L"Exemplo.exe";
  fs::copy_file(QUIVEN_GUIDE_STANDIN_V1_EXE, target);
  fs::copy_file(QUIVEN_GUIDE_STANDIN_V2_EXE, app / L"update" / L"Exemplo.exe");
  const Process oldVersion = StartStandIn(target);

  // Windows PowerShell 5.1 started beneath PowerShell 7 (a CI step in pwsh, a vendor's pwsh window, through cmd
  // and this kit) inherits pwsh's PSModulePath, and then loads no module of its own (Add-Type fails): without the
  // variable it builds its own, as when started from Explorer.
  std::wstring environment = EnvironmentWithout(L"PSModulePath");
  const ScopedHandle launcher = StartHidden(
      powershell,
      L"-NoProfile -ExecutionPolicy Bypass -File \"" + LauncherFile(L"update.ps1").wstring() + L"\" -Folder \"" +
          app.wstring() + L"\"",
      app, &environment);
  ASSERT_TRUE(launcher.IsValid());
  bool answered = false;
  ASSERT_TRUE(AnswerUntilQuivenIsDone(app, L"Exemplo.exe", answered)) << "Quiven did not finish";
  EXPECT_TRUE(answered) << "the notice never appeared";
  ASSERT_EQ(WaitForSingleObject(launcher.Get(), static_cast<DWORD>(kDeadlineMs)), WAIT_OBJECT_0);
  DWORD code = 99;
  ASSERT_TRUE(GetExitCodeProcess(launcher.Get(), &code));
  EXPECT_EQ(code, 0u) << "the script did not return Quiven's exit code 0";
  EXPECT_TRUE(oldVersion.HasEnded(10000)) << "the old version still runs";
  EXPECT_TRUE(ReadBytes(target) == ReadBytes(app / L"update" / L"Exemplo.exe")) << "the target was not replaced";
  const std::vector<Start> starts = WaitForStarts(target, 2);
  ASSERT_EQ(starts.size(), 2u) << "the new version was not started";
  EXPECT_EQ(starts[1].Version, 2);
}

}  // namespace
}  // namespace quiven::e2e
