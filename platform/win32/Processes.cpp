// Processes: the list of those that run, the session of each, and ending them.

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>
#include <optional>
#include <vector>

#include "platform/win32/FileCalls.h"
#include "platform/win32/Win32Platform.h"

namespace quiven {
namespace {

// The snapshot walk only works when dwSize is exactly the size this system expects; the 32-bit and the 64-bit
// layouts differ by the padding around th32DefaultHeapID (a ULONG_PTR).
static_assert(sizeof(PROCESSENTRY32W) == (sizeof(void*) == 4 ? 556 : 568), "unexpected PROCESSENTRY32W layout");

std::uint64_t FromFileTime(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::optional<std::uint32_t> SessionOf(DWORD processId) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(processId, &session)) {
    return std::nullopt;
  }
  return session;
}

// When the open process was created, in the system's 100 ns units; nothing where it cannot be asked.
std::optional<std::uint64_t> CreationTimeOf(HANDLE process) {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    return std::nullopt;
  }
  return FromFileTime(created);
}

// When the process with this id was created; nothing where it cannot be asked (no right to, or it has gone).
std::optional<std::uint64_t> CreationTimeOf(DWORD processId) {
  const ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process.IsValid()) {
    return std::nullopt;
  }
  return CreationTimeOf(process.Get());
}

// The processes of every session, by id and image name; empty when no snapshot could be taken.
std::vector<ProcessEntry> Snapshot() {
  std::vector<ProcessEntry> processes;
  const ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.IsValid()) {
    return processes;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL filled = Process32FirstW(snapshot.Get(), &entry); filled;
       filled = Process32NextW(snapshot.Get(), &entry)) {
    const std::size_t length = wcsnlen(entry.szExeFile, std::size(entry.szExeFile));
    processes.push_back({entry.th32ProcessID, win32::FromWide(entry.szExeFile, length), std::nullopt, std::nullopt});
  }
  // The snapshot holds a copy of the whole process table; it goes as soon as the walk is over.
  return processes;
}

}  // namespace

std::vector<ProcessEntry> Win32Platform::ListProcesses() {
  std::vector<ProcessEntry> processes = Snapshot();
  // Each process is known by its creation time from here on, what no change of the clock moves (a time sync, a
  // clock set back): only the process listed answers the same time later.
  for (ProcessEntry& process : processes) {
    process.SessionId = SessionOf(process.ProcessId);
    process.CreatedAt = CreationTimeOf(process.ProcessId);
  }
  // A listed process may have ended between the snapshot and the question of its time, and another program may
  // have taken its id: the time read is then that program's. A second snapshot shows who holds each id now; where
  // it is no longer a process of the listed name, the time read may be anyone's, and the process cannot be told
  // from its successor. (One of the same name is a copy of the same program, and whichever it is, it is one.)
  const std::vector<ProcessEntry> now = Snapshot();
  for (ProcessEntry& process : processes) {
    const auto same = std::find_if(now.begin(), now.end(), [&](const ProcessEntry& current) {
      return current.ProcessId == process.ProcessId && current.ImageName == process.ImageName;
    });
    if (same == now.end()) process.CreatedAt.reset();
  }
  return processes;
}

std::uint32_t Win32Platform::CurrentProcessId() {
  return GetCurrentProcessId();
}

std::optional<std::uint32_t> Win32Platform::CurrentSessionId() {
  // Where even our own session cannot be told, none: no process is then taken for one of ours.
  return SessionOf(GetCurrentProcessId());
}

std::optional<std::u16string> Win32Platform::ImagePathOf(const ProcessEntry& listed) {
  const ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, listed.ProcessId));
  if (!process.IsValid()) {
    return std::nullopt;
  }
  // Another process under the listed one's id runs a file that says nothing of the listed one.
  const std::optional<std::uint64_t> created = CreationTimeOf(process.Get());
  if (!created || !listed.CreatedAt || *created != *listed.CreatedAt) {
    return std::nullopt;
  }
  // The longest path Windows gives, and a terminating NUL.
  std::vector<wchar_t> path(LongestPath + 1);
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process.Get(), 0, path.data(), &size)) {
    return std::nullopt;
  }
  return win32::FromWide(path.data(), size);
}

std::vector<WinError> Win32Platform::EndProcesses(std::span<const ProcessEntry> processes,
                                                  std::chrono::milliseconds bound) {
  struct Target {
    ScopedHandle Process;
    bool CanWait = false;
    bool AwaitExit = false;
    WinError Result = win_error::Success;
  };
  std::vector<Target> targets(processes.size());

  for (std::size_t i = 0; i < processes.size(); ++i) {
    Target& target = targets[i];
    const DWORD id = processes[i].ProcessId;
    // SYNCHRONIZE is what lets us wait for the end; a process may grant the right to end it but not that one. The
    // right to ask when it was created is what tells it from a process that took its id since it was listed.
    constexpr DWORD kEndAndAsk = PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION;
    target.Process.Set(OpenProcess(kEndAndAsk | SYNCHRONIZE, FALSE, id));
    target.CanWait = target.Process.IsValid();
    if (!target.CanWait) {
      target.Process.Set(OpenProcess(kEndAndAsk, FALSE, id));
    }
    if (!target.Process.IsValid()) {
      // Refused; or the process ended, and its id was released, since it was listed: OpenProcess then answers
      // that no process has the id, and the listed one has gone.
      const WinError error = GetLastError();
      target.Result = error == ERROR_INVALID_PARAMETER ? win_error::Success : error;
      continue;
    }
    // A process id is given again as soon as its process has gone; a caller that exits at once frees its id just
    // between the list and this call, and any program may take it. Only the process that was listed is ended:
    // one with another creation time is another program, and the listed one has gone. The times are the
    // system's record of each process, read twice, never compared with a clock: a clock set back between the
    // start of a program and the list cannot make the listed one look younger than the list. Where either time
    // cannot be read, the two cannot be told apart, and nothing is ended that may be another program.
    // One that has exited already (its object kept by someone's handle) is gone, whoever it was. Without the right
    // to wait, its exit code tells (a program that exits with STILL_ACTIVE's value is taken for running).
    DWORD exitCode = 0;
    const bool exited = target.CanWait
                            ? WaitForSingleObject(target.Process.Get(), 0) == WAIT_OBJECT_0
                            : GetExitCodeProcess(target.Process.Get(), &exitCode) && exitCode != STILL_ACTIVE;
    if (exited) {
      target.Result = win_error::Success;
      target.Process.Close();
      continue;
    }
    const std::optional<std::uint64_t> created = CreationTimeOf(target.Process.Get());
    if (!created || !processes[i].CreatedAt) {
      target.Result = created ? win_error::AccessDenied : GetLastError();
      target.Process.Close();
    } else if (*created != *processes[i].CreatedAt) {
      target.Result = win_error::Success;
      target.Process.Close();
    }
  }

  // Every process is asked to end before the first wait, so that they all die at the same time and the wait is
  // for the slowest of them rather than the sum.
  for (Target& target : targets) {
    if (!target.Process.IsValid()) {
      continue;
    }
    if (TerminateProcess(target.Process.Get(), 0)) {
      target.AwaitExit = target.CanWait;
      continue;
    }
    target.Result = GetLastError();
    // A process that ended by itself after we opened it refuses TerminateProcess; it is gone all the same.
    if (target.CanWait && WaitForSingleObject(target.Process.Get(), 0) == WAIT_OBJECT_0) {
      target.Result = win_error::Success;
    }
  }

  // TerminateProcess only starts the end: until the process has gone its image file stays mapped and cannot be
  // replaced. One deadline bounds all the waits together.
  const ULONGLONG deadline = GetTickCount64() + win32::ClampToWaitMilliseconds(bound.count());
  for (Target& target : targets) {
    if (!target.AwaitExit) {
      continue;
    }
    const ULONGLONG now = GetTickCount64();
    const DWORD remaining = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    switch (WaitForSingleObject(target.Process.Get(), remaining)) {
      case WAIT_OBJECT_0:
        target.Result = win_error::Success;
        break;
      case WAIT_TIMEOUT:
        target.Result = win_error::WaitTimeout;
        break;
      default:
        target.Result = GetLastError();
        break;
    }
  }

  std::vector<WinError> results;
  results.reserve(targets.size());
  for (const Target& target : targets) {
    results.push_back(target.Result);
  }
  return results;
}

}  // namespace quiven
