// The real Quiven.exe under Wine, as in EndToEndTests.cpp: names and spellings of the source, the target and
// Quiven itself, the processes ended by name, a planted DLL, a close request during the notice, and the encodings
// of the instruction file.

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

// Source and target are one file, named two ways: deleting the target first would destroy the only copy.
TEST_F(EndToEnd, SourceAndTargetOneFileByAnotherSpellingLeaveItIntact) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"E2eSame.exe";
  PlaceStandIn(1, target);
  fs::create_directories(app_ / L"sub");
  WriteInstructions({L"[OR]" + app_.wstring() + L"\\sub\\..\\E2ESAME.EXE", L"[DE]" + target.wstring()});

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(ReadBytes(target), standInV1_);
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"Quiven.exe", L"E2eSame.exe", L"sub"}));
}

// The source's name is the updater's own image name: every other process of that name is ended, but Quiven
// never ends itself (it would leave with exit code 0 and the instruction file in place).
TEST_F(EndToEnd, OwnImageNameIsNeverEndedButOthersOfThatNameAre) {
  const fs::path quiven = InstallQuiven(L"E2eSelf.exe");
  const fs::path other = root_ / L"other" / L"E2eSelf.exe";
  PlaceStandIn(1, other);
  const Process namesake = StartStandIn(other);
  WriteInstructions({L"[K]", L"[OR]" + (root_ / L"new" / L"E2eSelf.exe").wstring(),
                     L"[DE]" + (app_ / L"E2eSelfTarget.exe").wstring()});

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 1u) << "the source is missing, so nothing was replaced";
  EXPECT_TRUE(namesake.HasEnded(10000));
  EXPECT_FALSE(fs::exists(InstructionFile()));
}

// How many processes run under `imageName` now; each is ended once counted (a Quiven started by R would wait on its
// error box for ever).
std::size_t EndProcessesNamed(const std::wstring& imageName) {
  std::size_t found = 0;
  const ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more; more = Process32NextW(snapshot.Get(), &entry)) {
    if (lstrcmpiW(entry.szExeFile, imageName.c_str()) != 0) continue;
    ++found;
    const ScopedHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    TerminateProcess(process.Get(), 0);
    WaitForSingleObject(process.Get(), 10000);
  }
  return found;
}

// Quiven's own executable as the target, however written: in other letters, by its short name, through a hard link
// in another folder. Quiven never replaces itself: the update is known to fail before anything is done. The running
// program is not ended, no notice, exit 1, Quiven stays as it was, and R starts nothing: no second Quiven (which
// would find no request and show its error box), nor the program, which still runs.
TEST_F(EndToEnd, QuivensOwnExecutableAsTheTargetIsRefusedBeforeAnythingIsDone) {
  const fs::path quiven = InstallQuiven(L"E2eQuivenSelf.exe");
  const std::string quivenBytes = ReadBytes(quiven);
  const fs::path running = app_ / L"E2eOwnApp.exe";
  const fs::path source = root_ / L"update" / L"E2eOwnApp.exe";
  PlaceStandIn(1, running);
  PlaceStandIn(2, source);
  const Process program = StartStandIn(running);
  const fs::path link = root_ / L"link" / L"QuivenLink.exe";
  fs::create_directories(link.parent_path());
  ASSERT_TRUE(CreateHardLinkW(link.c_str(), quiven.c_str(), nullptr));
  std::wstring shortName(MAX_PATH, L'\0');
  shortName.resize(GetShortPathNameW(quiven.c_str(), shortName.data(), MAX_PATH));
  std::vector<std::wstring> spellings = {(app_ / L"e2eQUIVENself.EXE").wstring(), link.wstring()};
  if (shortName.find(L"~") != std::wstring::npos) spellings.push_back(shortName);

  for (const std::wstring& target : spellings) {
    SCOPED_TRACE(std::string(target.begin(), target.end()));
    WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target, L"[K]", L"[V]", L"[R]"});

    const QuivenRun run = Run(quiven);

    ASSERT_TRUE(run.Exited);
    EXPECT_EQ(run.ExitCode, 1u);
    EXPECT_TRUE(run.Boxes.empty()) << "first box: " << (run.Boxes.empty() ? L"" : run.Boxes[0].Text);
    EXPECT_FALSE(program.HasEnded()) << "the program was ended for an update that could not happen";
    EXPECT_TRUE(ReadBytes(quiven) == quivenBytes) << "Quiven was changed";
    EXPECT_FALSE(fs::exists(InstructionFile()));
    Sleep(1000);
    EXPECT_EQ(EndProcessesNamed(L"E2eQuivenSelf.exe") + EndProcessesNamed(L"QuivenLink.exe"), 0u)
        << "R started Quiven";
  }
  EXPECT_EQ(ReadStarts(running).size(), 1u);
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"E2eQuivenSelf.exe", L"E2eOwnApp.exe", L"E2eOwnApp.exe.starts"}));
}

// Two Quivens started on one request, K, V and R, the program running: the first ends it and shows its notice; the
// second, started while that notice waits, finds nothing to end and shows its own. Both notices wait; the second is
// answered first, replaces the program and starts the new version. When the first is answered, the target holds
// the source already: it ends nothing (the new version, the user's work with it, runs on), starts no second copy,
// and exits 0 as the second did. The program was started once, and never ended after its start.
TEST_F(EndToEnd, TwoRunsOnOneRequestEndNothingOnceTheRequestIsCarriedOut) {
  const auto [quiven, target, source] = PlaceUpdate(L"E2eTwoRuns.exe");
  const Process old = StartStandIn(target);
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[K]", L"[R]", L"[V]"});

  QuivenRun second;
  bool secondNoticeWhileFirstWaits = false;
  QuivenRunOptions firstOptions;
  firstOptions.OnBox = [&](const BoxSeen&) {
    QuivenRunOptions secondOptions;
    // The first notice is still open: its OK is pressed only once this run has ended.
    secondOptions.OnBox = [&](const BoxSeen&) { secondNoticeWhileFirstWaits = old.HasEnded(); };
    second = Run(quiven, secondOptions);
  };
  const QuivenRun first = Run(quiven, firstOptions);

  ASSERT_TRUE(second.Exited);
  EXPECT_EQ(second.ExitCode, 0u);
  ASSERT_EQ(second.Boxes.size(), 1u);
  EXPECT_TRUE(secondNoticeWhileFirstWaits);
  ASSERT_TRUE(first.Exited);
  EXPECT_EQ(first.ExitCode, 0u);
  ASSERT_EQ(first.Boxes.size(), 1u);
  EXPECT_EQ(ReadBytes(target), standInV2_);
  Sleep(2000);
  const std::vector<Start> starts = ReadStarts(target);
  ASSERT_EQ(starts.size(), 2u) << "the new version was started more than once";
  EXPECT_EQ(starts[0], (Start{1, old.Id()}));
  EXPECT_EQ(starts[1].Version, 2);
  const Process started = [&] {
    ScopedHandle handle(OpenProcess(SYNCHRONIZE, FALSE, starts[1].ProcessId));
    return Process(std::move(handle), starts[1].ProcessId);
  }();
  EXPECT_FALSE(started.HasEnded()) << "the new version, started by the second run, was ended by the first";
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"Quiven.exe", L"E2eTwoRuns.exe", L"E2eTwoRuns.exe.starts"}));
}

// A target whose name, 255 units long, ends in the suffix of a temporary copy (of a process id that no process has,
// as an earlier run's leftover would): the cut of a long name gives back the target's own name. The target is
// never taken for a leftover. With the source held for good, the copy fails at its bound and the target stays as
// it was (exit 1); with the source free, it is replaced (exit 0). No temporary copy stays either way.
TEST_F(EndToEnd, ATargetNamedLikeALeftoverOfItsOwnIsNeverRemoved) {
  const fs::path quiven = InstallQuiven();
  const std::wstring suffix = L".4294967291-0.quiven-tmp";
  const std::wstring name = std::wstring(255 - suffix.size(), L'z') + suffix;
  const fs::path target = app_ / name;
  const fs::path source = root_ / L"new" / L"v2.txt";
  fs::create_directories(source.parent_path());
  WriteBytes(source, "v2");

  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "the source held for good" : "the source free");
    WriteBytes(target, "v1");
    WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring()});
    std::optional<ScopedHandle> holder;
    if (held) {
      holder.emplace(CreateFileW(source.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
      ASSERT_TRUE(holder->IsValid());
    }

    const QuivenRun run = Run(quiven);
    holder.reset();

    ASSERT_TRUE(run.Exited);
    EXPECT_EQ(run.ExitCode, held ? 1u : 0u);
    EXPECT_EQ(ReadBytes(target), held ? "v1" : "v2") << "the target was taken for a leftover";
    EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"Quiven.exe", name}));
  }
}

// The new file named as Windows also reads it, with '/' for separators and a trailing dot and blank: its name
// is the one Windows opens, so the running old copy is ended, the notice names the program, and the target is
// replaced and started once.
TEST_F(EndToEnd, SourceWrittenWithSlashesAndTrailingDotsIsNamedAsWindowsOpensIt) {
  const auto [quiven, target, source] = PlaceUpdate(L"E2eSlash.exe");
  const Process old = StartStandIn(target);
  std::wstring written = source.wstring() + L". ";
  std::replace(written.begin(), written.end(), L'\\', L'/');
  WriteInstructions({L"[OR]" + written, L"[DE]" + target.wstring(), L"[K]", L"[R]", L"[V]"});

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  ASSERT_EQ(run.Boxes.size(), 1u);
  EXPECT_EQ(run.Boxes[0].Text, L"Vamos fazer um update do E2eSlash.exe ... ele será reiniciado...");
  EXPECT_TRUE(old.HasEnded());
  EXPECT_TRUE(ReadBytes(target) == standInV2_) << "the target must be the new version";
  const std::vector<Start> starts = WaitForStarts(target, 2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].Version, 2);
  Sleep(500);
  EXPECT_EQ(ReadStarts(target).size(), 2u) << "one copy of the program, not two";
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"Quiven.exe", L"E2eSlash.exe", L"E2eSlash.exe.starts"}));
}

// The new file written with short (8.3) names, as an installer or a batch file may pass it on: the running copies
// carry the long name, so that is the one ended, and the one the user is told. Wine makes short names up on demand,
// as NTFS keeps them where they are enabled.
TEST_F(EndToEnd, SourceWrittenWithShortNamesIsNamedByItsLongName) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"E2eShortNamed.exe";
  const fs::path source = root_ / L"New Version" / L"E2eShortNamed.exe";
  PlaceStandIn(1, target);
  PlaceStandIn(2, source);
  const Process old = StartStandIn(target);
  std::wstring written(MAX_PATH, L'\0');
  written.resize(GetShortPathNameW(source.c_str(), written.data(), MAX_PATH));
  // The file's own name in its short form (the folders above it may be written so too, as TEMP on a CI runner).
  const std::wstring writtenName = fs::path(written).filename().wstring();
  if (writtenName.find(L"~") == std::wstring::npos && !testsupport::UnderWine()) {
    GTEST_SKIP() << "this volume keeps no short (8.3) names (fsutil 8dot3name): no path can be written with them";
  }
  ASSERT_NE(writtenName.find(L"~"), std::wstring::npos) << written;
  ASSERT_EQ(written.find(L"E2eShortNamed"), std::wstring::npos) << written;
  WriteInstructions({L"[OR]" + written, L"[DE]" + target.wstring(), L"[K]", L"[V]"});

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  ASSERT_EQ(run.Boxes.size(), 1u);
  EXPECT_EQ(run.Boxes[0].Text, L"Vamos fazer um update do E2eShortNamed.exe ... ele será reiniciado...");
  EXPECT_TRUE(old.HasEnded());
  EXPECT_TRUE(ReadBytes(target) == standInV2_) << "the target must be the new version";
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"Quiven.exe", L"E2eShortNamed.exe", L"E2eShortNamed.exe.starts"}));
}

// Wine takes its own build of a system DLL before a copy the search finds beside the program; Windows takes the
// first the search finds. While it lives, Wine's settings for the program named `program` (whichever folder it
// runs from) say to take the first found for the DLL `module`, as Windows does. On Windows they would mean nothing,
// and are not written: the kit leaves the registry as it found it.
class FirstFoundDll {
 public:
  FirstFoundDll(const std::wstring& program, const wchar_t* module) : program_(program) {
    if (!testsupport::UnderWine()) return;
    const std::wstring key = L"Software\\Wine\\AppDefaults\\" + program + L"\\DllOverrides";
    const wchar_t order[] = L"native,builtin";
    set_ = RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), module, REG_SZ, order, sizeof order) == ERROR_SUCCESS;
  }
  ~FirstFoundDll() {
    if (set_) RegDeleteTreeW(HKEY_CURRENT_USER, (L"Software\\Wine\\AppDefaults\\" + program_).c_str());
  }
  FirstFoundDll(const FirstFoundDll&) = delete;
  FirstFoundDll& operator=(const FirstFoundDll&) = delete;

  bool IsSet() const { return set_; }

 private:
  std::wstring program_;
  bool set_ = false;
};

// Quiven runs from folders that other programs write to. A DLL planted there under the name of a system DLL that
// is loaded on demand once Quiven runs (uxtheme.dll, which its window loads) must never be loaded: the DLL search
// is restricted to the system's folder before anything can load one. The copy of Quiven has a name of its own, so
// that Wine's setting for it reaches no other test's.
TEST_F(EndToEnd, ADllPlantedBesideQuivenIsNeverLoaded) {
  const fs::path quiven = InstallQuiven(L"E2eDllSearch.exe");
  const FirstFoundDll firstFound(quiven.filename().wstring(), L"uxtheme");
  ASSERT_TRUE(firstFound.IsSet() || !testsupport::UnderWine());
  const fs::path planted = app_ / L"uxtheme.dll";
  fs::copy_file(QUIVEN_E2E_PLANTED_DLL, planted);
  const fs::path target = app_ / L"E2eDllTarget.exe";
  const fs::path source = root_ / L"new" / L"E2eDllTarget.exe";
  PlaceStandIn(1, target);
  PlaceStandIn(2, source);
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[R]"});

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(ReadBytes(target), standInV2_);
  EXPECT_EQ(WaitForStarts(target, 1).size(), 1u) << "the new version was not started";
  EXPECT_FALSE(fs::exists(planted.native() + L".loaded")) << "Quiven loaded the DLL planted beside it";
}

// A close request while the notice waits, for a target that can be replaced and for one made read-only while the
// notice waits. To the main window alone (a program that closes Quiven's window): the notice stays until the user
// answers it. To every top-level window of the process, the notice too (taskkill without /F): the notice closes,
// which a message box takes as OK. Either way the run completes as if OK had been pressed, and the exit code tells
// how it went.
struct CloseRequestCase {
  const char* Name;
  CloseRequest Whom;
  bool ReadOnlyTarget;
  DWORD ExitCode;
};

void PrintTo(const CloseRequestCase& testCase, std::ostream* out) { *out << testCase.Name; }

class EndToEndCloseRequest : public EndToEnd, public ::testing::WithParamInterface<CloseRequestCase> {};

TEST_P(EndToEndCloseRequest, DuringTheNoticeNeitherEndsTheRunNorChangesItsOutcome) {
  const CloseRequestCase& param = GetParam();
  const auto [quiven, target, source] = PlaceUpdate(L"E2eClose.exe");
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[V]"});

  QuivenRunOptions options;
  options.CloseRequestAtBox = param.Whom;
  std::string targetAtNotice;
  options.OnBox = [&](const BoxSeen&) {
    targetAtNotice = ReadBytes(target);
    if (param.ReadOnlyTarget) SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY);
  };
  const QuivenRun run = Run(quiven, options);
  SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);

  ASSERT_TRUE(run.Exited);
  ASSERT_EQ(run.Boxes.size(), 1u);
  EXPECT_EQ(run.Boxes[0].Text, L"Vamos fazer um update do E2eClose.exe ... ele será reiniciado...");
  if (param.Whom == CloseRequest::MainWindow) {
    EXPECT_EQ(run.Boxes[0].OutlivedCloseRequest, true) << "the notice must wait for OK";
  } else {
    EXPECT_EQ(run.Boxes[0].OutlivedCloseRequest, false) << "the notice was closed with the other windows";
  }
  EXPECT_TRUE(targetAtNotice == standInV1_) << "nothing may be replaced before the user has answered";
  EXPECT_EQ(run.ExitCode, param.ExitCode);
  EXPECT_TRUE(ReadBytes(target) == (param.ReadOnlyTarget ? standInV1_ : standInV2_))
      << (param.ReadOnlyTarget ? "the read-only target must stay as it was" : "the target must be the new version");
  EXPECT_FALSE(run.MainWindow) << "the window is never shown in a run";
  EXPECT_FALSE(fs::exists(InstructionFile()));
}

INSTANTIATE_TEST_SUITE_P(Targets, EndToEndCloseRequest,
                         ::testing::Values(CloseRequestCase{"Replaceable", CloseRequest::MainWindow, false, 0},
                                           CloseRequestCase{"ReadOnly", CloseRequest::MainWindow, true, 1},
                                           CloseRequestCase{"EveryWindowReplaceable", CloseRequest::EveryWindow,
                                                            false, 0},
                                           CloseRequestCase{"EveryWindowReadOnly", CloseRequest::EveryWindow,
                                                            true, 1}),
                         [](const auto& testCase) { return std::string(testCase.param.Name); });

// Paths outside ASCII survive the whole way from the caller's file to the Windows calls, in every encoding the
// instruction file may have. A relative path is resolved against the current folder that Quiven was given, not
// against Quiven's own folder, where a same-named decoy waits; and R starts the program in that same current
// folder.
struct EncodingCase {
  const char* Name;
  Encoding FileEncoding;
  const wchar_t* Folder;  // under the test's folder
  bool Relative = false;  // the paths written relative to Quiven's current folder
};

void PrintTo(const EncodingCase& testCase, std::ostream* out) { *out << testCase.Name; }

class EndToEndEncoding : public EndToEnd, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(EndToEndEncoding, PathsReplaceTheTargetThatRStartsInQuivensCurrentFolder) {
  const EncodingCase& param = GetParam();
  if (param.FileEncoding == Encoding::Ansi) {
    bool lossy = false;
    Narrow(param.Folder, CP_ACP, &lossy);
    if (lossy) {
      GTEST_SKIP() << "the folder name cannot be written in this system's ANSI code page " << GetACP();
    }
  }
  const fs::path quiven = InstallQuiven();
  const fs::path target = root_ / param.Folder / L"E2eEnc.exe";
  const fs::path source = root_ / param.Folder / L"novo" / L"E2eEnc.exe";
  PlaceStandIn(1, target);
  PlaceStandIn(2, source);
  std::wstring sourceWritten = source.wstring();
  std::wstring targetWritten = target.wstring();
  fs::path decoyTarget;
  if (param.Relative) {
    sourceWritten = source.lexically_relative(elsewhere_).wstring();
    targetWritten = target.lexically_relative(elsewhere_).wstring();
    ASSERT_FALSE(fs::path(targetWritten).is_absolute());
    // The same relative paths read from Quiven's own folder: the old program as the source, and the target's
    // folder without the target. (No program of the target's relative name there: Wine's shell looks for a
    // relative program in the starting program's folder first, and R would start that one.)
    PlaceStandIn(1, app_ / sourceWritten);
    decoyTarget = app_ / targetWritten;
    fs::create_directories(decoyTarget.parent_path());
  }
  WriteInstructions({L"[OR]" + sourceWritten, L"[DE]" + targetWritten, L"[R]"}, param.FileEncoding);

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(ReadBytes(target), standInV2_);
  EXPECT_FALSE(fs::exists(InstructionFile()));
  if (param.Relative) {
    EXPECT_FALSE(fs::exists(decoyTarget)) << "the target's path was resolved against Quiven's own folder";
  }
  const std::vector<Start> starts = WaitForStarts(target, 1);
  ASSERT_EQ(starts.size(), 1u) << "R did not start the target";
  EXPECT_EQ(starts[0].Version, 2);
  ASSERT_TRUE(starts[0].CurrentFolder.has_value());
  EXPECT_EQ(lstrcmpiW(starts[0].CurrentFolder->c_str(), elsewhere_.c_str()), 0)
      << "R started the program in " << testsupport::Utf8(*starts[0].CurrentFolder) << ", not in Quiven's current "
      << "folder " << testsupport::Utf8(elsewhere_.wstring());
}

INSTANTIATE_TEST_SUITE_P(Encodings, EndToEndEncoding,
                         ::testing::Values(EncodingCase{"Utf8", Encoding::Utf8Bom, L"Atualização 日本"},
                                           EncodingCase{"Utf16Le", Encoding::Utf16LeBom, L"Atualização 日本"},
                                           EncodingCase{"Utf16Be", Encoding::Utf16BeBom, L"Atualização 日本"},
                                           // Without a mark the file is read in the ANSI code page.
                                           EncodingCase{"Ansi", Encoding::Ansi, L"Atualização"},
                                           // Quiven's current folder is "elsewhere".
                                           EncodingCase{"RelativeToTheCurrentFolder", Encoding::Utf8Bom,
                                                        L"elsewhere\\Atualização", true}),
                         [](const auto& testCase) { return std::string(testCase.param.Name); });

}  // namespace
}  // namespace quiven::e2e
