#include "QuivenDriver.h"

#include <tlhelp32.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace quiven::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Wine starts its X11 driver on a process's first window (~0.5 s); under load everything is slower still.
constexpr auto RunDeadline = std::chrono::seconds(60);
constexpr auto StartDeadline = std::chrono::seconds(30);
constexpr DWORD PollMs = 20;

std::wstring WindowText(HWND window) {
  wchar_t text[1024] = {};
  GetWindowTextW(window, text, static_cast<int>(std::size(text)));
  return text;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[256] = {};
  GetClassNameW(window, name, static_cast<int>(std::size(name)));
  return name;
}

struct WindowSearch {
  DWORD ProcessId;
  std::vector<HWND> Found;
};

BOOL CALLBACK CollectVisibleWindow(HWND window, LPARAM context) {
  auto& search = *reinterpret_cast<WindowSearch*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == search.ProcessId && IsWindowVisible(window)) {
    search.Found.push_back(window);
  }
  return TRUE;
}

std::vector<HWND> VisibleTopLevelWindowsOf(DWORD processId) {
  WindowSearch search{processId, {}};
  EnumWindows(&CollectVisibleWindow, reinterpret_cast<LPARAM>(&search));
  return search.Found;
}

// Reads a message box and presses its OK button, as a user would; never by simulated keys (no window manager
// here, so focus is unreliable).
BoxSeen AnswerBox(HWND box, const QuivenRunOptions& options) {
  BoxSeen seen{WindowText(box), {}};
  wchar_t text[4096] = {};
  // 0xFFFF: the static control that holds a message box's text.
  GetDlgItemTextW(box, 0xFFFF, text, static_cast<int>(std::size(text)));
  seen.Text = text;
  if (options.OnBox) {
    options.OnBox(seen);
  }
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
  return seen;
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
  std::wstring commandLine = L"\"" + exe.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      currentFolder.c_str(), &startup, &info)) {
    throw std::runtime_error("cannot start Quiven: error " + std::to_string(GetLastError()));
  }
  ScopedHandle process(info.hProcess);
  ScopedHandle thread(info.hThread);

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
    for (HWND window : VisibleTopLevelWindowsOf(info.dwProcessId)) {
      if (ClassOf(window) == L"#32770") {
        if (answered.insert(window).second) {
          run.Boxes.push_back(AnswerBox(window, options));
        }
      } else if (!run.MainWindow) {
        run.MainWindow = ReadWindow(window);
      }
      if (run.MainWindow && options.CloseMainWindow && !closeAsked) {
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
  std::wstring commandLine = L"\"" + exe.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      exe.parent_path().c_str(), &startup, &info)) {
    throw std::runtime_error("cannot start the stand-in: error " + std::to_string(GetLastError()));
  }
  ScopedHandle thread(info.hThread);
  Process started(ScopedHandle(info.hProcess), info.dwProcessId);
  const auto deadline = Clock::now() + StartDeadline;
  // Running is not enough: only once it has recorded its start is it the program a test expects.
  for (;;) {
    for (const Start& start : ReadStarts(exe)) {
      if (start.ProcessId == started.Id()) {
        return started;
      }
    }
    if (started.HasEnded(PollMs) || Clock::now() > deadline) {
      throw std::runtime_error("the stand-in did not record its start");
    }
  }
}

std::vector<Start> ReadStarts(const fs::path& exe) {
  std::ifstream in(fs::path(exe.native() + L".starts"));
  std::vector<Start> starts;
  Start start;
  while (in >> start.Version >> start.ProcessId) {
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

std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteBytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write a test file");
  }
}

std::wstring SystemErrorText(DWORD error) {
  wchar_t text[1024] = {};
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr,
                 error, 0, text, static_cast<DWORD>(std::size(text)), nullptr);
  std::wstring result = text;
  result.erase(result.find_last_not_of(L" \t\r\n") + 1);
  return result;
}

int ScreenDpi() {
  const HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return dpi;
}

}  // namespace quiven::e2e
