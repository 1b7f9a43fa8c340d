#include "QuivenDriver.h"

#include <tlhelp32.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace quiven::e2e {

using namespace quiven::testsupport;

namespace {

using Clock = std::chrono::steady_clock;

// Wine starts its X11 driver on a process's first window (~0.5 s); under load everything is slower still.
constexpr auto RunDeadline = std::chrono::seconds(60);
constexpr auto StartDeadline = std::chrono::seconds(30);
constexpr DWORD PollMs = 20;

// Quiven's main window, shown or not.
HWND MainWindowOf(DWORD processId) {
  for (HWND window : WindowsOf(processId, false).Others) {
    if (ClassOf(window) == L"TfoQuiven") {
      return window;
    }
  }
  return nullptr;
}

// Sends the close request and gives its effects time to show: a destroyed window posts its quit message, which
// would end the box's own loop a moment later.
bool OutlivesCloseRequest(HWND box, DWORD processId) {
  const HWND main = MainWindowOf(processId);
  if (main == nullptr) {
    return false;
  }
  DWORD_PTR ignored = 0;
  // Returns once Quiven's thread has handled it, from inside the box's modal loop.
  SendMessageTimeoutW(main, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
  Sleep(500);
  return IsWindow(box) && IsWindowVisible(box) && IsWindow(main);
}

BOOL CALLBACK PostCloseIfOf(HWND window, LPARAM processId) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == static_cast<DWORD>(processId)) {
    PostMessageW(window, WM_CLOSE, 0, 0);
  }
  return TRUE;
}

// Posts a close request to every top-level window of the process, shown or hidden (Wine's IME window too), as
// taskkill without /F does, and gives its effects the same time as above.
bool OutlivesCloseRequestToEveryWindow(HWND box, DWORD processId) {
  EnumWindows(&PostCloseIfOf, static_cast<LPARAM>(processId));
  Sleep(500);
  return IsWindow(box) && IsWindowVisible(box);
}

// Reads a message box and presses its OK button, as a user would (unless a close request closed it).
BoxSeen AnswerBox(HWND box, DWORD processId, const QuivenRunOptions& options) {
  BoxSeen seen{WindowText(box), BoxText(box), {}};
  switch (options.CloseRequestAtBox) {
    case CloseRequest::None:
      break;
    case CloseRequest::MainWindow:
      seen.OutlivedCloseRequest = OutlivesCloseRequest(box, processId);
      break;
    case CloseRequest::EveryWindow:
      seen.OutlivedCloseRequest = OutlivesCloseRequestToEveryWindow(box, processId);
      break;
  }
  if (options.OnBox) {
    options.OnBox(seen);
  }
  if (IsWindow(box)) {
    PressOk(box);
  }
  return seen;
}

std::wstring Wide(const std::string& utf8) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
  return text;
}

WindowSeen ReadWindow(HWND window) {
  WindowSeen seen;
  seen.ClassName = ClassOf(window);
  seen.Caption = WindowText(window);
  GetClientRect(window, &seen.Client);
  GetWindowRect(window, &seen.Frame);
  seen.ExStyle = GetWindowLongPtrW(window, GWL_EXSTYLE);
  return seen;
}

}  // namespace

QuivenRun RunQuiven(const fs::path& exe, const fs::path& currentFolder, const QuivenRunOptions& options) {
  StartedProcess started = StartProgram(exe.wstring(), currentFolder.wstring());
  if (!started.Process.IsValid()) {
    throw std::runtime_error("cannot start Quiven: error " + std::to_string(started.Error));
  }
  const ScopedHandle& process = started.Process;

  QuivenRun run;
  std::set<HWND> answered;
  bool closeAsked = false;
  const auto deadline = Clock::now() + RunDeadline;
  // Bounded poll: the process is waited for, and between waits its windows are looked at.
  while (WaitForSingleObject(process.Get(), PollMs) == WAIT_TIMEOUT) {
    if (Clock::now() > deadline) {
      TerminateProcess(process.Get(), 99);
      WaitForSingleObject(process.Get(), 10000);
      return run;
    }
    const ProcessWindows windows = WindowsOf(started.Id, true);
    for (HWND box : windows.Boxes) {
      if (answered.insert(box).second) {
        run.Boxes.push_back(AnswerBox(box, started.Id, options));
      }
    }
    for (HWND window : windows.Others) {
      if (!run.MainWindow) {
        run.MainWindow = ReadWindow(window);
      }
      if (options.CloseMainWindow && !closeAsked) {
        PostMessageW(window, WM_CLOSE, 0, 0);
        closeAsked = true;
      }
    }
  }
  run.Exited = true;
  GetExitCodeProcess(process.Get(), &run.ExitCode);
  return run;
}

bool Process::HasEnded(DWORD waitMs) const { return WaitForSingleObject(handle_.Get(), waitMs) == WAIT_OBJECT_0; }

Process StartStandIn(const fs::path& exe) {
  StartedProcess started = StartProgram(exe.wstring(), exe.parent_path().wstring());
  if (!started.Process.IsValid()) {
    throw std::runtime_error("cannot start the stand-in: error " + std::to_string(started.Error));
  }
  Process standIn(std::move(started.Process), started.Id);
  const auto deadline = Clock::now() + StartDeadline;
  // Running is not enough: only once it has recorded its start is it the program a test expects.
  for (;;) {
    for (const Start& start : ReadStarts(exe)) {
      if (start.ProcessId == standIn.Id()) {
        return standIn;
      }
    }
    if (standIn.HasEnded(PollMs) || Clock::now() > deadline) {
      throw std::runtime_error("the stand-in did not record its start");
    }
  }
}

std::vector<Start> ReadStarts(const fs::path& exe) {
  std::ifstream in(fs::path(exe.native() + L".starts"));
  std::vector<Start> starts;
  // Only whole lines: one still being written is no start yet.
  for (std::string line; std::getline(in, line) && !in.eof();) {
    std::istringstream fields(line);
    Start start;
    if (!(fields >> start.Version >> start.ProcessId)) break;
    if (int show = 0; fields >> show) start.ShowCommand = show;
    if (std::string folder; fields.get() == ' ' && std::getline(fields, folder) && !folder.empty()) {
      start.CurrentFolder = Wide(folder);
    }
    starts.push_back(start);
  }
  return starts;
}

std::vector<Start> WaitForStarts(const fs::path& exe, std::size_t count) {
  const auto deadline = Clock::now() + StartDeadline;
  std::vector<Start> starts = ReadStarts(exe);
  while (starts.size() < count && Clock::now() < deadline) {
    Sleep(PollMs);
    starts = ReadStarts(exe);
  }
  return starts;
}

void EndRecordedProcesses(const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    const fs::path& path = entry.path();
    if (path.extension() != L".starts") {
      continue;
    }
    const fs::path exe = path.parent_path() / path.stem();
    const std::wstring imageName = exe.filename().wstring();
    for (const Start& start : ReadStarts(exe)) {
      ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
      PROCESSENTRY32W entry32{};
      entry32.dwSize = sizeof(entry32);
      bool running = false;
      for (BOOL more = Process32FirstW(snapshot.Get(), &entry32); more;
           more = Process32NextW(snapshot.Get(), &entry32)) {
        if (entry32.th32ProcessID == start.ProcessId && lstrcmpiW(entry32.szExeFile, imageName.c_str()) == 0) {
          running = true;
        }
      }
      if (running) {
        ScopedHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, start.ProcessId));
        TerminateProcess(process.Get(), 0);
        WaitForSingleObject(process.Get(), 10000);
      }
    }
  }
}

std::string ReadBytes(const fs::path& file) { return ReadFileBytes(file.wstring()).value_or(std::string()); }

void WriteBytes(const fs::path& file, const std::string& bytes) {
  if (WriteFileBytes(file.wstring(), bytes) != 0) {
    throw std::runtime_error("cannot write a test file");
  }
}

int ScreenDpi() {
  const HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return dpi;
}

}  // namespace quiven::e2e
