// The test kit's runner, started by run-tests.cmd at the kit's root: says where it runs, runs every test program
// of the kit in turn (each writes its own GoogleTest XML), prints a line per program and a closing line
// "N passed, M failed, K skipped", merges the programs' XML into one JUnit file beside itself for CI systems, and
// exits 0 only when nothing failed.
//
// The kit's folder holds what the build tree holds, in the same layout (tests/support/TestLayout.h): this runner,
// Quiven.exe, helpers\, samples\ and tests\<suite>\<program>.exe. Each program runs with its own folder as its
// current folder, its output in results\<program>.log and its XML in results\<program>.xml.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "KitPrograms.h"
#include "platform/win32/ScopedHandle.h"
#include "tests/support/TestLayout.h"
#include "tests/support/WhereItRuns.h"
#include "tests/support/WindowsTestSupport.h"

namespace quiven::kit {
namespace {

using testsupport::Utf8;

// A program that has not ended by then hangs. The slowest, the end-to-end tests, take a few minutes on Windows
// and under Wine, and about five times as long where Wine's 32-bit side runs under an emulator. Well inside a CI
// job's limit (an hour on the hosted runners), so that a hang leaves time to end it and report.
constexpr DWORD kProgramBoundSeconds = 20u * 60u;

// What run-tests.cmd passes on:
//   --ci                    a CI run: one where no one can see a box fails, as it would prove nothing of them
//   --filter=PATTERN        only the cases that GoogleTest's PATTERN names (as GTEST_FILTER)
//   --seconds-per-program=N a program still running after N seconds hangs (20 minutes unless told)
struct Options {
  bool Ci = false;
  std::wstring Filter;
  DWORD BoundSeconds = kProgramBoundSeconds;
  std::wstring Wrong;  // an argument not understood
};

Options ParseOptions(int argc, wchar_t** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::wstring_view argument(argv[i]);
    if (argument == L"--ci") {
      options.Ci = true;
    } else if (argument.starts_with(L"--filter=")) {
      options.Filter = argument.substr(9);
    } else if (argument.starts_with(L"--seconds-per-program=")) {
      const std::wstring digits(argument.substr(22));
      if (digits.empty() || digits.size() > 6 || digits.find_first_not_of(L"0123456789") != std::wstring::npos ||
          std::stoul(digits) == 0) {
        options.Wrong = argv[i];
      } else {
        options.BoundSeconds = static_cast<DWORD>(std::stoul(digits));
      }
    } else {
      options.Wrong = argv[i];
    }
  }
  return options;
}

std::wstring Duration(DWORD seconds) {
  return seconds % 60 == 0 ? std::to_wstring(seconds / 60) + L" minutes" : std::to_wstring(seconds) + L" seconds";
}

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

// The report goes to the console as UTF-16 where there is one (any letter shows), else as UTF-8 (a CI log, a
// file), and to results\report.txt.
class Report {
 public:
  void Open(const std::wstring& path) {
    file_.Set(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    const std::string pending = Utf8(text_);
    Write(file_.Get(), pending);
  }

  void Line(const std::wstring& line = {}) {
    const std::wstring text = line + L"\r\n";
    text_ += text;
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out != nullptr && out != INVALID_HANDLE_VALUE) {
      if (GetConsoleMode(out, &mode)) {
        DWORD written = 0;
        WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      } else {
        Write(out, Utf8(text));
      }
    }
    if (file_.IsValid()) Write(file_.Get(), Utf8(text));
  }

  const std::wstring& Text() const { return text_; }

 private:
  static void Write(HANDLE to, const std::string& bytes) {
    DWORD written = 0;
    if (!bytes.empty()) WriteFile(to, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }

  ScopedHandle file_;
  std::wstring text_;
};

// --- Where it runs ----------------------------------------------------------------------------------------------

std::wstring QuivenVersion(const std::wstring& exe) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  if (size == 0) return L"(no version record: error " + std::to_wstring(GetLastError()) + L")";
  std::vector<BYTE> record(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(exe.c_str(), 0, size, record.data()) ||
      !VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr) {
    return L"(its version record cannot be read)";
  }
  return std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(fixed->dwFileVersionMS)) +
         L"." + std::to_wstring(HIWORD(fixed->dwFileVersionLS)) + L"." +
         std::to_wstring(LOWORD(fixed->dwFileVersionLS));
}

void ReportWhereItRuns(Report& report, const std::wstring& root) {
  const testsupport::WindowsVersion windows = testsupport::RunningWindows();
  std::wstring system = L"Windows " + std::to_wstring(windows.Major) + L"." + std::to_wstring(windows.Minor) +
                        L", build " + std::to_wstring(windows.Build);
  if (!windows.ServicePack.empty()) system += L", " + windows.ServicePack;
  const std::optional<std::string> wine = testsupport::WineVersion();
  const testsupport::Rights rights = testsupport::RightsOfThisProcess();
  const std::wstring fileSystem = testsupport::FileSystemOf(root + L"\\");
  const std::wstring version = QuivenVersion(root + L"\\Quiven.exe");

  report.Line(L"Quiven " QUIVEN_KIT_VERSION L" test kit (" + testsupport::ProgramArchitecture() + L")");
  report.Line(L"  System:       " + system + (wine ? L" as Wine plays it" : L""));
  report.Line(L"  Machine:      " + testsupport::MachineArchitecture() + L", the kit " +
              testsupport::ProgramArchitecture());
  report.Line(L"  Wine:         " + (wine ? L"yes, Wine " + Wide(*wine) : std::wstring(L"no")));
  report.Line(L"  Kit folder:   " + root + L" (" + (fileSystem.empty() ? L"file system not told" : fileSystem) +
              L")");
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD tempLength = GetTempPathW(MAX_PATH + 1, temp);
  report.Line(L"  Temporary:    " + (tempLength == 0 || tempLength > MAX_PATH ? std::wstring(L"(not told)")
                                                                            : std::wstring(temp, tempLength)));
  report.Line(std::wstring(L"  User:         ") +
              (rights.Elevated        ? L"an administrator, elevated"
               : rights.Administrator ? L"an administrator, not elevated (UAC)"
                                      : L"a standard user"));
  report.Line(std::wstring(L"  Desktop:      ") +
              (testsupport::WindowStationIsVisible()
                   ? L"a user's (boxes can be seen)"
                   : L"none that a user sees (a service's or a task's): the tests of Quiven's boxes skip"));
  report.Line(L"  Quiven.exe:   version " + version +
              (version == QUIVEN_KIT_VERSION ? L"" : L" (the kit is " QUIVEN_KIT_VERSION L": not its own build?)"));
  // Explorer and most unpackers copy a downloaded archive's mark of the web onto every file they unpack; the shell
  // may then ask before it starts such a program, which Quiven's start (no box of the shell's own) turns into a
  // refusal, and the tests of its starts fail for a reason that is not Quiven's.
  if (GetFileAttributesW((root + L"\\Quiven.exe:Zone.Identifier").c_str()) != INVALID_FILE_ATTRIBUTES) {
    report.Line(L"  Warning:      the kit's files carry the mark of a download (Zone.Identifier); unblock the zip "
                L"(Properties, Unblock) and unpack it again, or the tests of Quiven's starts may fail");
  }
  report.Line();
}

// --- One program ------------------------------------------------------------------------------------------------

struct Case {
  std::string Name;  // suite.case, as ctest names it
  enum class Outcome { Passed, Failed, Skipped } Result = Outcome::Passed;
  std::string Message;  // the skip's reason, or the first failure's message
};

struct ProgramRun {
  std::wstring Program;  // as listed, relative to the root
  std::vector<Case> Cases;
  std::string Suites;  // the <testsuite> elements of its XML, as they are
  DWORD ExitCode = 0;
  std::wstring Problem;  // why it counts as failed beyond its cases (could not start, hung, crashed, no XML)
  double Seconds = 0;
  bool Completed = false;  // every shard has ended
};

std::string XmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string XmlUnescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const std::size_t end = text.find(';', i);
    if (end == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    const std::string_view entity = text.substr(i + 1, end - i - 1);
    if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    else if (!entity.empty() && entity[0] == '#') {
      const bool hex = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X');
      const unsigned long code = std::stoul(std::string(entity.substr(hex ? 2 : 1)), nullptr, hex ? 16 : 10);
      out += static_cast<char>(code < 0x80 ? code : '?');
    } else {
      out += text.substr(i, end - i + 1);
    }
    i = end;
  }
  return out;
}

// The value of attribute `name` in the tag `tag` (the text from '<' to '>').
std::string Attribute(std::string_view tag, std::string_view name) {
  const std::string key = " " + std::string(name) + "=\"";
  const std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + key.size();
  const std::size_t end = tag.find('"', start);
  return end == std::string_view::npos ? std::string() : XmlUnescape(tag.substr(start, end - start));
}

// GoogleTest starts a message with the place of the assertion ("C:\\src\\x.cpp:12" and a line break): the reader
// of the report wants the words.
std::string WithoutPlace(std::string message) {
  const std::size_t lineEnd = message.find_first_of("\r\n");
  const std::size_t colon = message.rfind(':', lineEnd);
  if (lineEnd != std::string::npos && colon != std::string::npos && colon + 1 < lineEnd &&
      message.find_first_not_of("0123456789", colon + 1) == lineEnd) {
    message.erase(0, message.find_first_not_of("\r\n", lineEnd));
  }
  std::replace(message.begin(), message.end(), '\n', ' ');
  std::erase(message, '\r');
  return message;
}

// The cases of a GoogleTest XML report: each <testcase> with its result (GoogleTest 1.12 writes
// result="completed" or "skipped", a <failure> element per failed assertion; status="notrun" for a disabled
// case, which ctest does not run either).
std::vector<Case> CasesOf(const std::string& xml) {
  std::vector<Case> cases;
  for (std::size_t at = xml.find("<testcase "); at != std::string::npos; at = xml.find("<testcase ", at + 1)) {
    const std::size_t tagEnd = xml.find('>', at);
    if (tagEnd == std::string::npos) break;
    const std::string_view tag(xml.data() + at, tagEnd - at + 1);
    const bool selfClosed = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    std::size_t bodyEnd = selfClosed ? tagEnd : xml.find("</testcase>", tagEnd);
    if (bodyEnd == std::string::npos) bodyEnd = xml.size();
    const std::string_view body(xml.data() + tagEnd, bodyEnd - tagEnd);
    if (Attribute(tag, "status") == "notrun") continue;
    Case c;
    c.Name = Attribute(tag, "classname") + "." + Attribute(tag, "name");
    if (const std::size_t failure = body.find("<failure "); failure != std::string_view::npos) {
      c.Result = Case::Outcome::Failed;
      c.Message = WithoutPlace(Attribute(body.substr(failure, body.find('>', failure) - failure + 1), "message"));
    } else if (Attribute(tag, "result") == "skipped") {
      c.Result = Case::Outcome::Skipped;
      if (const std::size_t skipped = body.find("<skipped "); skipped != std::string_view::npos) {
        c.Message = WithoutPlace(Attribute(body.substr(skipped, body.find('>', skipped) - skipped + 1), "message"));
      }
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// Everything inside the root <testsuites> element: the program's <testsuite> elements.
std::string SuitesOf(const std::string& xml) {
  const std::size_t root = xml.find("<testsuites");
  if (root == std::string::npos) return {};
  const std::size_t start = xml.find('>', root);
  const std::size_t end = xml.rfind("</testsuites>");
  if (start == std::string::npos || end == std::string::npos || end < start) return {};
  return xml.substr(start + 1, end - start - 1);
}

std::wstring NameOf(const std::wstring& program) {
  std::wstring name = program.substr(program.find_last_of(L'\\') + 1);
  return name.substr(0, name.rfind(L'.'));
}

// GoogleTest opens its XML report by the narrow path it is given, a relative one joined to the narrow current
// folder: a path that the ANSI code page cannot hold (a kit unpacked in "Kit 测试" on a Western system) names a
// file it cannot open. Where the results folder's path is such a one, the programs write their reports into a
// folder of this run's own in the temporary folder (as given, else in its short form), and the runner moves each
// into results\ when its program ends; the folder goes with the run.
bool AnsiCodePageHolds(const std::wstring& text) {
  if (GetACP() == CP_UTF8) return true;
  BOOL lost = FALSE;
  const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, nullptr, 0, nullptr, &lost);
  return size > 0 && !lost;
}

std::wstring ShortForm(const std::wstring& path) {
  const DWORD size = GetShortPathNameW(path.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring out(size, L'\0');
  const DWORD length = GetShortPathNameW(path.c_str(), out.data(), size);
  if (length == 0 || length >= size) return {};
  out.resize(length);
  return out;
}

// Where the programs write their XML: `results` itself, or a fresh folder in the temporary one, which `made`
// then names; empty where no folder that the ANSI code page holds can be had.
std::wstring ReportFolder(const std::wstring& results, std::wstring& made) {
  if (AnsiCodePageHolds(results)) return results;
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) return {};
  std::wstring base(temp, length);
  if (!base.empty() && base.back() == L'\\') base.pop_back();
  if (!AnsiCodePageHolds(base)) base = ShortForm(base);
  if (base.empty() || !AnsiCodePageHolds(base)) return {};
  const std::wstring folder = base + L"\\quiven-kit-reports-" + std::to_wstring(GetCurrentProcessId());
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
  made = folder;
  return folder;
}

// Each program runs in shards (GoogleTest's GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX), two at a time where the
// machine has two processors, as ctest runs these cases two at a time here: the tests are made for it (names of
// files and processes carry the test's name). One at a time on a single processor.
constexpr int kShards = 2;

// One shard of one program, running.
struct Shard {
  std::size_t Program = 0;  // its index in kKitPrograms
  int Index = 0;
  std::wstring Report;  // where GoogleTest writes its XML
  std::wstring Xml;     // where the runner keeps it: results\<program>.<shard>.xml
  std::wstring Log;
  ScopedHandle Job;
  ScopedHandle Process;
  bool InJob = false;
  std::chrono::steady_clock::time_point Began;
};

// The environment of this process with GoogleTest's shard variables for shard `index`, as CreateProcessW takes it.
std::wstring ShardEnvironment(int index, const std::wstring& filter) {
  std::wstring block;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      if (text.starts_with(L"GTEST_TOTAL_SHARDS=") || text.starts_with(L"GTEST_SHARD_INDEX=") ||
          text.starts_with(L"GTEST_SHARD_STATUS_FILE=") || text.starts_with(L"QUIVEN_KIT_RUNNER=") ||
          (!filter.empty() && text.starts_with(L"GTEST_FILTER="))) {
        continue;
      }
      block.append(text);
      block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(strings);
  }
  std::vector<std::wstring> entries = {L"GTEST_TOTAL_SHARDS=" + std::to_wstring(kShards),
                                       L"GTEST_SHARD_INDEX=" + std::to_wstring(index)};
  if (!filter.empty()) entries.push_back(L"GTEST_FILTER=" + filter);
  // The kit's own tests ask it: they check what the runner gives each program (KitJobTest.cpp).
  entries.push_back(L"QUIVEN_KIT_RUNNER=1");
  for (const std::wstring& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Starts the shard; empty Process, and the reason in `problem`, where it cannot be started.
Shard StartShard(const std::wstring& root, const std::wstring& results, const std::wstring& reports,
                 const Options& options, std::size_t program, int index, std::wstring& problem) {
  Shard shard;
  shard.Program = program;
  shard.Index = index;
  const std::wstring exe = root + L"\\" + kKitPrograms[program];
  const std::wstring folder = exe.substr(0, exe.find_last_of(L'\\'));
  const std::wstring name = NameOf(kKitPrograms[program]) + L"." + std::to_wstring(index);
  shard.Report = reports + L"\\" + name + L".xml";
  shard.Xml = results + L"\\" + name + L".xml";
  shard.Log = results + L"\\" + name + L".log";
  DeleteFileW(shard.Report.c_str());
  DeleteFileW(shard.Xml.c_str());

  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ScopedHandle output(CreateFileW(shard.Log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ScopedHandle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                 OPEN_EXISTING, 0, nullptr));
  if (!output.IsValid() || !input.IsValid()) {
    problem = L"its log " + shard.Log + L" cannot be written (error " + std::to_wstring(GetLastError()) + L")";
    return shard;
  }
  std::wstring commandLine = L"\"" + exe + L"\" \"--gtest_output=xml:" + shard.Report + L"\"";
  std::wstring environment = ShardEnvironment(index, options.Filter);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.Get();
  startup.hStdOutput = output.Get();
  startup.hStdError = output.Get();
  PROCESS_INFORMATION info{};
  // In a job of its own, so that a program that hangs is ended with every helper it started. Before Windows 8 a
  // process that already is in a job (some CI agents start their steps in one) cannot join another: then only
  // the program itself is ended. The job lets out what asks to leave it (CREATE_BREAKAWAY_FROM_JOB), as a host
  // that allows breakaway does: the caller's guide's start of Quiven asks, and its test waits for that Quiven.
  shard.Job.Set(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (shard.Job.IsValid()) {
    SetInformationJobObject(shard.Job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  shard.Began = std::chrono::steady_clock::now();
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, environment.data(), folder.c_str(), &startup,
                      &info)) {
    const DWORD error = GetLastError();
    problem = L"it cannot be started (error " + std::to_wstring(error) + L": " + testsupport::SystemErrorText(error) +
              L")";
    return shard;
  }
  shard.Process.Set(info.hProcess);
  const ScopedHandle thread(info.hThread);
  shard.InJob = shard.Job.IsValid() && AssignProcessToJobObject(shard.Job.Get(), shard.Process.Get());
  ResumeThread(thread.Get());
  return shard;
}

// Waits for the shard (at most until `deadline`), then reads what it reported into `run`.
void FinishShard(Shard& shard, std::chrono::steady_clock::time_point deadline, DWORD boundSeconds,
                 ProgramRun& run) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
  const std::wstring part = L"shard " + std::to_wstring(shard.Index + 1) + L" of " + std::to_wstring(kShards);
  if (WaitForSingleObject(shard.Process.Get(), wait) != WAIT_OBJECT_0) {
    run.Problem += std::wstring(run.Problem.empty() ? L"" : L"; ") + L"hung: " + part + L" had not ended after " +
                   Duration(boundSeconds) + L" and was ended" +
                   (shard.InJob ? L", with every process it started" : L" (not its helpers: it is in no job of ours)");
    if (shard.InJob) TerminateJobObject(shard.Job.Get(), 1);
    TerminateProcess(shard.Process.Get(), 1);
    WaitForSingleObject(shard.Process.Get(), 30000);
  }
  DWORD exitCode = 0;
  GetExitCodeProcess(shard.Process.Get(), &exitCode);
  run.Seconds = std::max(run.Seconds,
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - shard.Began).count());

  const std::optional<std::string> report = testsupport::ReadFileBytes(shard.Report);
  if (report && shard.Report != shard.Xml) {
    testsupport::WriteFileBytes(shard.Xml, *report);
    DeleteFileW(shard.Report.c_str());
  }
  if (!report || report->find("<testsuites") == std::string::npos) {
    run.Problem += (run.Problem.empty() ? L"" : L"; ") + part + L" wrote no report (exit code " +
                   std::to_wstring(exitCode) + L"; see " + shard.Log + L")";
    return;
  }
  const std::vector<Case> cases = CasesOf(*report);
  run.Cases.insert(run.Cases.end(), cases.begin(), cases.end());
  run.Suites += SuitesOf(*report);
  const bool anyFailed =
      std::any_of(cases.begin(), cases.end(), [](const Case& c) { return c.Result == Case::Outcome::Failed; });
  if (exitCode != 0 && !anyFailed) {
    run.Problem += (run.Problem.empty() ? L"" : L"; ") + part + L" exited with code " + std::to_wstring(exitCode) +
                   L" although every case passed";
  }
}

// --- The whole run ----------------------------------------------------------------------------------------------

struct Totals {
  std::size_t Passed = 0;
  std::size_t Failed = 0;
  std::size_t Skipped = 0;
};

Totals Count(const ProgramRun& run) {
  Totals totals;
  for (const Case& c : run.Cases) {
    switch (c.Result) {
      case Case::Outcome::Passed: ++totals.Passed; break;
      case Case::Outcome::Failed: ++totals.Failed; break;
      case Case::Outcome::Skipped: ++totals.Skipped; break;
    }
  }
  // A program that could not run, hung, crashed or wrote no report counts as one failed case of its own.
  if (!run.Problem.empty()) ++totals.Failed;
  return totals;
}

std::string Number(std::size_t value) { return std::to_string(value); }

std::wstring Counts(const Totals& totals) {
  return std::to_wstring(totals.Passed) + L" passed, " + std::to_wstring(totals.Failed) + L" failed, " +
         std::to_wstring(totals.Skipped) + L" skipped";
}

// One JUnit file for CI systems: every program's <testsuite> elements as GoogleTest wrote them, and for a program
// that failed outside its cases one suite named after it with that failure. Where it ran goes first, as a comment.
void WriteJunit(const std::wstring& path, const std::vector<ProgramRun>& runs, const std::wstring& runProblem,
                const Totals& totals, const std::wstring& whereItRuns, double seconds) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--\n";
  std::string where = Utf8(whereItRuns);
  for (std::size_t at = where.find("--"); at != std::string::npos; at = where.find("--", at)) where.replace(at, 2, "- -");
  std::erase(where, '\r');
  xml += where + "-->\n";
  char time[32] = {};
  std::snprintf(time, sizeof time, "%.3f", seconds);
  xml += "<testsuites name=\"Quiven " + Utf8(QUIVEN_KIT_VERSION) + " test kit (" +
         Utf8(testsupport::ProgramArchitecture()) + ")\" tests=\"" +
         Number(totals.Passed + totals.Failed + totals.Skipped) + "\" failures=\"" + Number(totals.Failed) +
         "\" skipped=\"" + Number(totals.Skipped) + "\" errors=\"0\" time=\"" + time + "\">\n";
  const auto failedSuite = [&xml](const std::string& name, const std::wstring& message) {
    xml += "  <testsuite name=\"" + name + "\" tests=\"1\" failures=\"1\" errors=\"0\" skipped=\"0\">\n"
           "    <testcase name=\"" + name + "\" classname=\"kit\" status=\"run\" result=\"completed\">\n"
           "      <failure message=\"" + XmlEscape(Utf8(message)) + "\" type=\"\"/>\n"
           "    </testcase>\n  </testsuite>\n";
  };
  if (!runProblem.empty()) failedSuite("run", runProblem);
  for (const ProgramRun& run : runs) {
    if (!run.Completed) continue;
    xml += run.Suites;
    if (!run.Problem.empty()) failedSuite(XmlEscape(Utf8(NameOf(run.Program))), run.Program + L": " + run.Problem);
  }
  xml += "</testsuites>\n";
  const std::wstring partial = path + L".partial";
  if (testsupport::WriteFileBytes(partial, xml) == 0) MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

int Run(const Options& options) {
  const std::wstring& root = testsupport::ProgramFolder();
  const std::wstring results = root + L"\\results";
  CreateDirectoryW(results.c_str(), nullptr);
  Report report;
  if (!options.Wrong.empty()) {
    report.Line(L"run-tests.cmd: not understood: " + options.Wrong);
    report.Line(L"  run-tests.cmd [--ci] [--filter=PATTERN] [--seconds-per-program=N]");
    return 2;
  }
  ReportWhereItRuns(report, root);
  report.Open(results + L"\\report.txt");
  if (!options.Filter.empty()) report.Line(L"Only the cases that the filter " + options.Filter + L" names.");
  // A CI run in which no one can see a box would skip every test of Quiven's boxes and still pass.
  std::wstring runProblem;
  if (options.Ci && !testsupport::WindowStationIsVisible()) {
    runProblem = L"a CI run (--ci) on a desktop that no one sees: the tests of Quiven's boxes cannot run, so the "
                 L"run proves nothing of them; run the kit in a logged-on user's session";
  }
  const std::wstring whereItRuns = report.Text();
  std::wstring reportsMade;
  const std::wstring reports = ReportFolder(results, reportsMade);

  const auto began = std::chrono::steady_clock::now();
  constexpr std::size_t kPrograms = std::size(kKitPrograms);
  std::vector<ProgramRun> runs(kPrograms);
  std::vector<int> shardsLeft(kPrograms, kShards);
  for (std::size_t i = 0; i < kPrograms; ++i) runs[i].Program = kKitPrograms[i];
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const std::size_t atOnce = system.dwNumberOfProcessors >= 2 ? 2 : 1;
  const std::wstring junit = root + L"\\test-results.xml";
  const auto bound = std::chrono::seconds(options.BoundSeconds);

  Totals totals;
  if (!runProblem.empty()) ++totals.Failed;
  const auto elapsed = [&began] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  // A program's line once the last of its shards has ended, and the JUnit file with every program ended so far:
  // a run cut short (a hang, a CI job's limit) still leaves a report.
  const auto complete = [&](ProgramRun& run) {
    run.Completed = true;
    const Totals counted = Count(run);
    totals.Passed += counted.Passed;
    totals.Failed += counted.Failed;
    totals.Skipped += counted.Skipped;
    wchar_t seconds[32] = {};
    std::swprintf(seconds, std::size(seconds), L"%.0f s", run.Seconds);
    report.Line(std::wstring(counted.Failed == 0 ? L"PASS " : L"FAIL ") + run.Program + L": " + Counts(counted) +
                L" (" + seconds + L")" + (run.Problem.empty() ? L"" : L"; " + run.Problem));
    WriteJunit(junit, runs, runProblem, totals, whereItRuns, elapsed());
  };
  std::vector<Shard> running;
  std::size_t next = 0;  // the next shard to start, counted over all programs
  while (next < kPrograms * kShards || !running.empty()) {
    while (running.size() < atOnce && next < kPrograms * kShards) {
      const std::size_t program = next / kShards;
      const int index = static_cast<int>(next % kShards);
      ++next;
      if (index == 0) report.Line(std::wstring(L"running ") + kKitPrograms[program] + L" ...");
      std::wstring problem;
      Shard shard;
      if (reports.empty()) {
        problem = L"no folder for its XML report: the results folder's path has letters that the ANSI code page "
                  L"lacks, and so has the temporary folder's";
      } else {
        shard = StartShard(root, results, reports, options, program, index, problem);
      }
      if (!shard.Process.IsValid()) {
        runs[program].Problem += (runs[program].Problem.empty() ? L"" : L"; ") + problem;
        if (--shardsLeft[program] == 0) complete(runs[program]);
      } else {
        running.push_back(std::move(shard));
      }
    }
    if (running.empty()) continue;
    // The first to end, or the oldest at its bound.
    std::vector<HANDLE> handles;
    for (const Shard& shard : running) handles.push_back(shard.Process.Get());
    const DWORD ended = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 1000);
    std::size_t done = running.size();
    if (ended >= WAIT_OBJECT_0 && ended < WAIT_OBJECT_0 + handles.size()) {
      done = ended - WAIT_OBJECT_0;
    } else {
      for (std::size_t i = 0; i < running.size(); ++i) {
        if (std::chrono::steady_clock::now() - running[i].Began >= bound) done = i;
      }
    }
    if (done == running.size()) continue;
    Shard shard = std::move(running[done]);
    running.erase(running.begin() + static_cast<std::ptrdiff_t>(done));
    ProgramRun& run = runs[shard.Program];
    FinishShard(shard, shard.Began + bound, options.BoundSeconds, run);
    if (--shardsLeft[shard.Program] == 0) complete(run);
  }
  if (!reportsMade.empty()) RemoveDirectoryW(reportsMade.c_str());

  // What a skip means is in its reason: a right this user lacks, a kind of drive or share the machine has not.
  report.Line();
  for (const ProgramRun& run : runs) {
    for (const Case& c : run.Cases) {
      if (c.Result == Case::Outcome::Skipped) report.Line(L"skipped " + Wide(c.Name) + L": " + Wide(c.Message));
    }
  }
  if (!runProblem.empty()) report.Line(L"FAILED  the run: " + runProblem);
  for (const ProgramRun& run : runs) {
    for (const Case& c : run.Cases) {
      if (c.Result == Case::Outcome::Failed) report.Line(L"FAILED  " + Wide(c.Name) + L": " + Wide(c.Message));
    }
    if (!run.Problem.empty()) report.Line(L"FAILED  " + run.Program + L": " + run.Problem);
  }
  WriteJunit(junit, runs, runProblem, totals, whereItRuns, elapsed());
  report.Line(L"The report: " + junit + L"; each program's output and XML: " + results);
  // A filter that names no case, or programs that list none, prove nothing: such a run fails.
  const bool ranNothing = totals.Passed == 0 && totals.Failed == 0;
  if (ranNothing) {
    report.Line(options.Filter.empty() ? L"No test ran."
                                       : L"No test ran: the filter " + options.Filter + L" names no case.");
  }
  report.Line(Counts(totals));
  return totals.Failed == 0 && !ranNothing ? 0 : 1;
}

}  // namespace
}  // namespace quiven::kit

int wmain(int argc, wchar_t** argv) { return quiven::kit::Run(quiven::kit::ParseOptions(argc, argv)); }
