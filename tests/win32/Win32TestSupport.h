#pragma once
// What the Windows tests of the platform share: a fresh folder per test, small file helpers on real files, and
// starting copies of the stand-in program under names of the test's own.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/ScopedHandle.h"
#include "platform/win32/Win32Platform.h"

namespace quiven::win32test {

inline std::wstring Wide(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}

inline std::u16string U16(std::wstring_view text) {
  return std::u16string(text.begin(), text.end());
}

// A started copy of a helper program; its handle keeps its process id from being reused while the test runs.
struct StartedProcess {
  ScopedHandle Process;
  std::uint32_t Id = 0;
};

// Every test gets its own empty folder in the temporary directory, removed with everything in it afterwards.
// Tests run two at a time in one wineserver, so names (folders and image names) carry the test's name.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The folder's Windows path, with a trailing backslash.
  const std::u16string& Folder() const { return folder_; }
  std::u16string PathOf(std::u16string_view name) const { return folder_ + std::u16string(name); }

  void WriteBytes(std::u16string_view name, std::string_view bytes) const;
  std::string ReadBytes(std::u16string_view name) const;
  bool Exists(std::u16string_view name) const;
  void MakeReadOnly(std::u16string_view name) const;
  void MakeFolder(std::u16string_view name) const;

  // Copies the stand-in (version 1 or 2) into the folder under `imageName`, e.g. u"KxEndTwo.exe".
  std::u16string PlaceStandIn(int version, std::u16string_view imageName) const;
  // Starts a program with the folder as its current directory.
  StartedProcess Start(const std::u16string& program, std::u16string_view arguments = {});
  // The lines "<version> <pid> <show command>" that the stand-in at `program` has recorded, once there are at least `count`
  // (waits up to 20 s for them).
  std::vector<std::string> WaitForStarts(const std::u16string& program, std::size_t count) const;

  // The processes with these ids as ListProcesses lists them now, in the order given, as EndProcesses takes them;
  // an id that the list does not hold gets an entry as if listed now.
  std::vector<ProcessEntry> Listed(std::span<const std::uint32_t> ids);

  Win32Platform platform_;

 private:
  std::u16string folder_;
  std::vector<StartedProcess> started_;
};

}  // namespace quiven::win32test
