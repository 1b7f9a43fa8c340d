/*
 * Gives each Windows test a fresh folder on the real disk, file helpers that work inside it, and
 * real child processes started from it. SetUp derives the folder's path from the process id and
 * the running test's name, and the helpers turn a bare name into a full path through PathOf. Start
 * keeps one handle to each child in started_ and gives the test another. TearDown uses the kept
 * handles to end whatever still runs before it removes the folder, because Windows refuses to
 * delete the image file of a running program.
 */
#include "tests/win32/Win32TestSupport.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/TestLayout.h"
#include "tests/support/WindowsTestSupport.h"

namespace quiven::win32test {
namespace {

std::filesystem::path FsPath(std::u16string_view path) {
  return std::filesystem::path(Wide(path));
}

// Read-only files refuse deletion; the folder must go all the same.
void ClearReadOnly(const std::filesystem::path& root) {
  std::error_code error;
  // Both the constructor and increment report through the error code instead of throwing, so a
  // folder that cannot be walked just ends the loop and tear-down goes on.
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const DWORD attributes = GetFileAttributesW(it->path().c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      // Clears only the read-only bit and hands the other attributes back as they were.
      SetFileAttributesW(it->path().c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
  }
}

}  // namespace

void TempFolderTest::SetUp() {
  const std::wstring temp = testsupport::TemporaryFolder();
  ASSERT_FALSE(temp.empty());
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::wstring name = L"qvp-" + std::to_wstring(GetCurrentProcessId()) + L"-";
  // Letters and digits stay and the rest becomes an underscore, the joining hyphen included:
  // ShellTest and OpensAProgram give "ShellTest_OpensAProgram" after the "qvp-<pid>-" prefix. The
  // cast to unsigned char matters because isalnum is undefined for negative values.
  for (const char c : std::string(info->test_suite_name()) + "-" + info->name()) {
    name += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? static_cast<wchar_t>(c) : L'_';
  }
  const std::filesystem::path folder = std::filesystem::path(temp) / name;
  // Process ids are reused, so a folder of the same name may be left from an earlier run. It has
  // to go first: create_directories returns false for a folder that exists already, which would
  // fail the assertion below.
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  // Set last, so folder_ stays empty when an assertion above ends SetUp early, and TearDown then
  // removes nothing.
  folder_ = U16(folder.wstring()) + u"\\";
}

void TempFolderTest::TearDown() {
  // Running programs keep their image files; end what the test started before removing the folder.
  for (StartedProcess& started : started_) {
    // A wait of 0 ms only asks: WAIT_TIMEOUT means the process is still running.
    if (WaitForSingleObject(started.Process.Get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(started.Process.Get(), 0);
      // TerminateProcess returns before the process is gone, so this waits up to 10 s for the end
      // itself.
      WaitForSingleObject(started.Process.Get(), 10000);
    }
  }
  started_.clear();
  if (!folder_.empty()) {
    ClearReadOnly(FsPath(folder_));
    std::error_code error;
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // fail the test.
    std::filesystem::remove_all(FsPath(folder_), error);
  }
}

void TempFolderTest::WriteBytes(std::u16string_view name, std::string_view bytes) const {
  std::ofstream out(FsPath(PathOf(name)), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

std::string TempFolderTest::ReadBytes(std::u16string_view name) const {
  std::ifstream in(FsPath(PathOf(name)), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool TempFolderTest::Exists(std::u16string_view name) const {
  return GetFileAttributesW(Wide(PathOf(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void TempFolderTest::MakeReadOnly(std::u16string_view name) const {
  ASSERT_TRUE(SetFileAttributesW(Wide(PathOf(name)).c_str(), FILE_ATTRIBUTE_READONLY));
}

void TempFolderTest::MakeFolder(std::u16string_view name) const {
  ASSERT_TRUE(std::filesystem::create_directories(FsPath(PathOf(name))));
}

std::u16string TempFolderTest::PlaceStandIn(int version, std::u16string_view imageName) const {
  // Version 1 picks the first helper; any other number picks the second.
  const std::wstring source = testsupport::HelperFile(version == 1 ? L"StandInV1.exe" : L"StandInV2.exe");
  const std::u16string target = PathOf(imageName);
  // TRUE makes the copy fail if the name is taken, so one test cannot overwrite an image it has
  // placed already.
  EXPECT_TRUE(CopyFileW(source.c_str(), Wide(target).c_str(), TRUE)) << "error " << GetLastError();
  return target;
}

StartedProcess TempFolderTest::Start(const std::u16string& program, std::u16string_view arguments) {
  // Quoted, so that a path with blanks stays one argument. The string must be writable, since
  // CreateProcessW may change the command line buffer it is given.
  std::wstring commandLine = L"\"" + Wide(program) + L"\"";
  if (!arguments.empty()) {
    commandLine += L" " + Wide(arguments);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const std::wstring folder = Wide(folder_);
  const BOOL started = CreateProcessW(Wide(program).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      folder.c_str(), &startup, &info);
  EXPECT_TRUE(started) << "error " << GetLastError();
  if (!started) {
    return {};
  }
  // Owns the thread handle only to close it on return; nothing here uses it.
  ScopedHandle thread(info.hThread);
  started_.push_back({ScopedHandle(info.hProcess), info.dwProcessId});
  // The test gets a handle of its own; the one kept here ends the process at tear-down if the test did not.
  HANDLE copy = nullptr;
  DuplicateHandle(GetCurrentProcess(), info.hProcess, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
  return {ScopedHandle(copy), info.dwProcessId};
}

// Reads the whole file again every 20 ms until it has enough lines. After 20 s it returns what it
// read last, possibly fewer lines than asked for or none, so callers check the size.
std::vector<std::string> TempFolderTest::WaitForStarts(const std::u16string& program, std::size_t count) const {
  const std::filesystem::path starts = FsPath(program + u".starts");
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    lines.clear();
    std::ifstream in(starts, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    if (lines.size() >= count) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return lines;
}

std::vector<ProcessEntry> TempFolderTest::Listed(std::span<const std::uint32_t> ids) {
  const std::vector<ProcessEntry> processes = platform_.ListProcesses();
  std::vector<ProcessEntry> listed;
  for (const std::uint32_t id : ids) {
    const auto found = std::find_if(processes.begin(), processes.end(),
                                    [&](const ProcessEntry& process) { return process.ProcessId == id; });
    // Keeps the result as long as the ids and in their order, so that entry i belongs to ids[i]
    // even when that process has ended.
    listed.push_back(found != processes.end() ? *found : ProcessEntry{id, {}, std::nullopt, std::nullopt});
  }
  return listed;
}

}  // namespace quiven::win32test
