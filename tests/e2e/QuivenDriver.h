#pragma once
// Drives real processes for the end-to-end tests: starts Quiven.exe and the stand-in application, answers
// Quiven's boxes the way a user would (read the text, press OK), and closes its main window.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/ScopedHandle.h"
#include "tests/support/WindowsTestSupport.h"

namespace quiven::e2e {

namespace fs = std::filesystem;

// A message box that Quiven showed, as the user saw it.
struct BoxSeen {
  std::wstring Caption;
  std::wstring Text;
  // Only with a close request at the box (QuivenRunOptions::CloseRequestAtBox): whether the box, and with a
  // request to the main window alone that window too, were still there after it.
  std::optional<bool> OutlivedCloseRequest;
};

// Quiven's main window, as it was when shown.
struct WindowSeen {
  std::wstring ClassName;
  std::wstring Caption;
  RECT Client{};
  RECT Frame{};
  LONG_PTR ExStyle = 0;
};

struct QuivenRun {
  bool Exited = false;  // false: it was still running at the deadline and was ended by the test
  DWORD ExitCode = 0;
  std::vector<BoxSeen> Boxes;
  std::optional<WindowSeen> MainWindow;
};

// Where a close request goes while a box is open.
enum class CloseRequest {
  None,
  // Quiven's main window (hidden during a run) alone.
  MainWindow,
  // Every top-level window of Quiven's process, the box included, as taskkill without /F sends it.
  EveryWindow,
};

struct QuivenRunOptions {
  // Called while each box is open, before OK is pressed: what was true at that moment.
  std::function<void(const BoxSeen&)> OnBox;
  // Close the main window once it is shown (it is shown only when the instruction file cannot be read).
  bool CloseMainWindow = true;
  // While each box is open, before OK is pressed: send a close request, as taskkill without /F or any program
  // that closes windows would. A box that the request closed is not answered.
  CloseRequest CloseRequestAtBox = CloseRequest::None;
};

// Starts `exe` from `currentFolder`, answers every box it shows, closes its main window once shown, and waits
// until it ends (at most a generous deadline, then ends it).
QuivenRun RunQuiven(const fs::path& exe, const fs::path& currentFolder, const QuivenRunOptions& options = {});

class Process {
 public:
  Process() = default;
  Process(ScopedHandle handle, DWORD id) : handle_(std::move(handle)), id_(id) {}
  DWORD Id() const { return id_; }
  HANDLE Handle() const { return handle_.Get(); }
  bool HasEnded(DWORD waitMs = 0) const;

 private:
  ScopedHandle handle_;
  DWORD id_ = 0;
};

// Starts a copy of the stand-in and waits until it has recorded its start.
Process StartStandIn(const fs::path& exe);

// One start recorded by the stand-in in "<its path>.starts".
struct Start {
  int Version = 0;
  DWORD ProcessId = 0;
  // How it was asked to show itself (SW_...); absent where a program records only the first two (the caller's
  // guide's application).
  std::optional<int> ShowCommand{};
  // Its current folder when it started; absent where a program does not record it.
  std::optional<std::wstring> CurrentFolder{};
  // The same start: the same build, as the same process. How it was shown is checked where it matters.
  friend bool operator==(const Start& a, const Start& b) {
    return a.Version == b.Version && a.ProcessId == b.ProcessId;
  }
};
std::vector<Start> ReadStarts(const fs::path& exe);
// Waits until "<exe>.starts" holds at least `count` starts; returns what it holds then.
std::vector<Start> WaitForStarts(const fs::path& exe, std::size_t count);

// Ends every process still running that a stand-in under `folder` recorded (matched by id and image name, so a
// reused id is never hit).
void EndRecordedProcesses(const fs::path& folder);

std::string ReadBytes(const fs::path& file);
void WriteBytes(const fs::path& file, const std::string& bytes);

// The system's text for an error, as Quiven reports it.
using testsupport::SystemErrorText;
// The DPI that Quiven's window is scaled for.
int ScreenDpi();

}  // namespace quiven::e2e
