#pragma once
// The platform operations on Windows, one room for each concern (platform/win32: Files.cpp, FileIdentity.cpp,
// Paths.cpp, Processes.cpp, Boxes.cpp, Shell.cpp, and Win32Platform.cpp for the rest). This header stays free of
// <windows.h> so that the shell and the tests can hold a Win32Platform without it.

#include <memory>

#include "platform/Platform.h"

namespace quiven {

class Win32Platform final : public Platform {
 public:
  Win32Platform();
  ~Win32Platform() override;
  Win32Platform(const Win32Platform&) = delete;
  Win32Platform& operator=(const Win32Platform&) = delete;

  std::u16string ExecutablePath() override;
  WinError ReadFileInPieces(const std::u16string& path, const PieceReceiver& receive) override;
  AnsiPiece DecodeAnsi(std::string_view bytes, bool last) override;

  std::vector<ProcessEntry> ListProcesses() override;
  std::uint32_t CurrentProcessId() override;
  std::optional<std::uint32_t> CurrentSessionId() override;
  std::vector<WinError> EndProcesses(std::span<const ProcessEntry> processes,
                                     std::chrono::milliseconds bound) override;
  std::optional<std::u16string> ImagePathOf(const ProcessEntry& process) override;

  std::u16string FullPath(const std::u16string& path) override;
  WinError ProbeFile(const std::u16string& path) override;
  bool IsReadOnly(const std::u16string& path) override;
  WinError CanReplace(const std::u16string& path) override;
  bool IsPlainFileWithOneName(const std::u16string& path) override;
  bool IsHardLinkOf(const std::u16string& name, const std::u16string& file) override;
  bool SameFile(const std::u16string& first, const std::u16string& second) override;
  bool SameContents(const std::u16string& first, const std::u16string& second) override;
  CopyResult CopyToNewFile(const std::u16string& source, const std::u16string& newPath) override;
  WinError MoveReplacing(const std::u16string& from, const std::u16string& to) override;
  WinError RemoveFile(const std::u16string& path) override;
  WinError MakeHardLink(const std::u16string& existing, const std::u16string& newName) override;
  RemovalResult RemoveFileIfItHolds(const std::u16string& path, const ContentDigest& expected) override;
  WinError ClearReadOnly(const std::u16string& path) override;
  std::optional<FileStamp> StampOf(const std::u16string& path) override;
  bool IsOnLocalDrive(const std::u16string& path) override;
  std::vector<std::u16string> FilesIn(const std::u16string& folder) override;

  std::chrono::milliseconds Now() override;
  void Pause(std::chrono::milliseconds duration) override;

  // The title a Windows application has when it sets none: its executable's file name without the extension.
  // The boxes carry it, so a renamed copy of the updater names itself truthfully.
  std::u16string ApplicationTitle();

  bool CanShowBoxes() override;
  // The box's caption is the application's title.
  void ShowNotice(const std::u16string& text) override;
  WinError OpenWithShell(const std::u16string& path) override;
  std::u16string ErrorText(WinError error) override;

 private:
  class ComApartment;
  // Entered on the first shell call, left when the platform goes (on the thread that made it).
  std::unique_ptr<ComApartment> com_;
};

}  // namespace quiven
