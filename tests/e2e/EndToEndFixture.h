#pragma once
// The fixture of the end-to-end tests: a fresh folder per test with a copy of Quiven.exe and its instruction file,
// the stand-in programs to place, the instruction file as a caller writes it, and what the tests look at afterwards.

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

#include "tests/e2e/E2ePaths.h"
#include "tests/e2e/QuivenDriver.h"
#include "tests/support/WhereItRuns.h"

namespace quiven::e2e {


inline constexpr const wchar_t* MainCaption = L"Tarvix - Atualizador de Arquivos";

enum class Encoding { Utf8Bom, Utf16LeBom, Utf16BeBom, Ansi };

inline std::string Narrow(const std::wstring& text, UINT codePage, bool* lossy = nullptr) {
  if (text.empty()) {
    return {};
  }
  const int length = static_cast<int>(text.size());
  BOOL usedDefault = FALSE;
  BOOL* usedDefaultOut = codePage == CP_UTF8 ? nullptr : &usedDefault;
  const int size = WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, usedDefaultOut);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(codePage, 0, text.data(), length, bytes.data(), size, nullptr, usedDefaultOut);
  if (lossy != nullptr) {
    *lossy = usedDefault != FALSE;
  }
  return bytes;
}

inline std::string Utf16Bytes(const std::wstring& text, bool bigEndian) {
  std::string bytes;
  for (const wchar_t unit : text) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>((unit >> 8) & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

// The instruction file as a caller writes it: lines ended by CR LF, in the given encoding with its mark.
inline std::string InstructionBytes(const std::vector<std::wstring>& lines, Encoding encoding) {
  std::wstring text;
  for (const std::wstring& line : lines) {
    text += line + L"\r\n";
  }
  switch (encoding) {
    case Encoding::Utf8Bom:
      return "\xEF\xBB\xBF" + Narrow(text, CP_UTF8);
    case Encoding::Utf16LeBom:
      return "\xFF\xFE" + Utf16Bytes(text, false);
    case Encoding::Utf16BeBom:
      return "\xFE\xFF" + Utf16Bytes(text, true);
    case Encoding::Ansi:
      return Narrow(text, CP_ACP);
  }
  return {};
}

inline std::set<std::wstring> NamesIn(const fs::path& folder) {
  std::set<std::wstring> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().wstring());
  }
  return names;
}

inline std::optional<BY_HANDLE_FILE_INFORMATION> InformationOf(const fs::path& path) {
  const ScopedHandle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.IsValid() || !GetFileInformationByHandle(file.Get(), &info)) return std::nullopt;
  return info;
}

// The names beside the target that are Quiven's second names of it: "<target's name>.<...>.quiven-tmp" and hard
// links of the very file the target is.
inline std::set<std::wstring> SecondNamesOf(const fs::path& target) {
  std::set<std::wstring> second;
  const auto file = InformationOf(target);
  if (!file) return second;
  for (const std::wstring& name : NamesIn(target.parent_path())) {
    if (!name.starts_with(target.filename().wstring() + L".") || !name.ends_with(L".quiven-tmp")) continue;
    const auto info = InformationOf(target.parent_path() / name);
    if (info && info->nNumberOfLinks >= 2 && info->dwVolumeSerialNumber == file->dwVolumeSerialNumber &&
        info->nFileIndexHigh == file->nFileIndexHigh && info->nFileIndexLow == file->nFileIndexLow) {
      second.insert(name);
    }
  }
  return second;
}

// A fresh folder per test, under the temporary folder: "app" holds the copy of Quiven.exe and its instruction
// file; Quiven is started from "elsewhere", so that a current folder never stands in for the executable's.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::WindowStationIsVisible()) GTEST_SKIP() << testsupport::kNoOneSeesBoxes;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name) {
      if (c == '/') {
        c = '-';
      }
    }
    root_ = fs::path(testsupport::TemporaryFolder()) /
            (L"quiven-e2e-" + std::wstring(name.begin(), name.end()) + L"-" + std::to_wstring(GetCurrentProcessId()));
    fs::remove_all(root_);
    app_ = root_ / L"app";
    elsewhere_ = root_ / L"elsewhere";
    fs::create_directories(app_);
    fs::create_directories(elsewhere_);
    standInV1_ = ReadBytes(QUIVEN_E2E_STANDIN_V1_EXE);
    standInV2_ = ReadBytes(QUIVEN_E2E_STANDIN_V2_EXE);
    ASSERT_FALSE(standInV1_.empty());
    ASSERT_NE(standInV1_, standInV2_);
  }

  void TearDown() override {
    EndRecordedProcesses(root_);
    // Processes just ended may still hold their image for a moment.
    std::error_code error;
    for (int attempt = 0; attempt < 50 && (fs::remove_all(root_, error), fs::exists(root_)); ++attempt) {
      Sleep(100);
    }
  }

  fs::path InstallQuiven(const wchar_t* name = L"Quiven.exe") {
    const fs::path exe = app_ / name;
    fs::copy_file(QUIVEN_E2E_QUIVEN_EXE, exe);
    return exe;
  }

  void PlaceStandIn(int version, const fs::path& path) {
    fs::create_directories(path.parent_path());
    WriteBytes(path, version == 1 ? standInV1_ : standInV2_);
  }

  // The scene of most tests: Quiven installed, the old version of the program at app\<name> and the new one at
  // new\<name>.
  struct Update {
    fs::path Quiven;
    fs::path Target;
    fs::path Source;
  };
  Update PlaceUpdate(const wchar_t* name) {
    Update update{InstallQuiven(), app_ / name, root_ / L"new" / name};
    PlaceStandIn(1, update.Target);
    PlaceStandIn(2, update.Source);
    return update;
  }

  fs::path InstructionFile() const { return app_ / L"Quiven.lst"; }

  void WriteInstructions(const std::vector<std::wstring>& lines, Encoding encoding = Encoding::Utf8Bom) {
    WriteBytes(InstructionFile(), InstructionBytes(lines, encoding));
  }

  QuivenRun Run(const fs::path& quiven, const QuivenRunOptions& options = {}) {
    return RunQuiven(quiven, elsewhere_, options);
  }

  // The run that could not read its instruction file: one error box under the title `caption` naming the file
  // and the system's reason, then the empty main window until it was closed, and exit code 2.
  void ExpectCannotOpenReport(const QuivenRun& run, const std::wstring& caption, DWORD error) const {
    ASSERT_TRUE(run.Exited);
    EXPECT_EQ(run.ExitCode, 2u);
    ASSERT_EQ(run.Boxes.size(), 1u);
    EXPECT_EQ(run.Boxes[0].Caption, caption);
    EXPECT_EQ(run.Boxes[0].Text,
              L"Cannot open file \"" + InstructionFile().wstring() + L"\". " + SystemErrorText(error));
    ASSERT_TRUE(run.MainWindow);
    EXPECT_EQ(run.MainWindow->Caption, MainCaption);
  }

  fs::path root_;
  fs::path app_;
  fs::path elsewhere_;
  std::string standInV1_;
  std::string standInV2_;
};

}  // namespace quiven::e2e
