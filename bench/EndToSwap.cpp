// EndToSwap STAND_IN_EXE WORK_DIR RUNS SIZE QUIVEN_EXE...
//
// Times, on real processes and files, how long after a running application has ended Quiven has its
// replacement in place, for an application of SIZE bytes (the stand-in padded to that size; the new version
// 64 KiB larger). Several builds of Quiven are compared side by side: each run times every one of them in turn,
// in the opposite order every other run. Per run and build:
//   1. put the old version of the application in place and start it; wait until it says it is up;
//   2. write Quiven.lst beside a copy of Quiven: OR the new version, DE the running application, K;
//   3. start Quiven; one thread waits on the application's process handle and notes when it has ended,
//      another waits for file-name and size changes in the application's folder and notes when the target
//      has the new version's size (the two versions differ in size; Quiven swaps the copy in with one rename);
//   4. wait for Quiven to end and check that it succeeded and consumed its instruction file.
// Reported per run, in milliseconds: from Quiven's start to the application's end (start-up, listing the
// processes, asking the application to end, its exit), from the application's end to the new target in place
// (the time beyond the process's own exit: waiting for it to go, copy, flush, swap), from then to the moment no
// name of the updater's own is left beside the target (Quiven's second name of the old file, whose removal frees
// the old file's blocks; 0 for an updater that leaves none behind the swap), and Quiven's whole run.
// Nothing here sleeps for a fixed time: every step waits for the event that ends it. At the end, per build, one
// line "summary <n> <median> <fastest> <slowest>" of the second figure, for the benchmark's script.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/ScopedHandle.h"

namespace {

using quiven::ScopedHandle;

constexpr wchar_t kImageName[] = L"QvEndToSwapApp.exe";  // unique, so nothing else is ended
constexpr wchar_t kReadyEvent[] = L"QvEndToSwapReady";
constexpr DWORD kPadding = 64 * 1024;  // the new version is this much larger than the old
constexpr DWORD kStepTimeoutMs = 30000;

double NowMs() {
  static const double ticksPerMs = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(frequency.QuadPart) / 1000.0;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / ticksPerMs;
}

[[noreturn]] void Fail(const wchar_t* what, const std::wstring& detail = {}) {
  std::fwprintf(stderr, L"EndToSwap: %ls %ls (error %lu)\n", what, detail.c_str(), GetLastError());
  std::exit(1);
}

long long FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return static_cast<long long>((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

std::string ReadAll(const std::wstring& path) {
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file.IsValid()) Fail(L"cannot open", path);
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  return bytes;
}

void WriteAll(const std::wstring& path, const std::string& bytes) {
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!file.IsValid()) Fail(L"cannot create", path);
  DWORD written = 0;
  if (!WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size()) {
    Fail(L"cannot write", path);
  }
}

void WriteBlock(HANDLE file, const char* bytes, DWORD count, const std::wstring& path) {
  DWORD written = 0;
  if (!WriteFile(file, bytes, count, &written, nullptr) || written != count) Fail(L"cannot write", path);
}

// `image`, then `filler` bytes 0x5A, then `zeros` zero bytes, in pieces of 64 KiB.
void WritePadded(const std::wstring& path, const std::string& image, long long filler, long long zeros) {
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!file.IsValid()) Fail(L"cannot create", path);
  WriteBlock(file.Get(), image.data(), static_cast<DWORD>(image.size()), path);
  for (const auto& [count, byte] : {std::pair{filler, '\x5A'}, std::pair{zeros, '\0'}}) {
    const std::string block(65536, byte);
    for (long long left = count; left > 0; left -= static_cast<long long>(block.size())) {
      WriteBlock(file.Get(), block.data(), static_cast<DWORD>(std::min<long long>(left, 65536)), path);
    }
  }
}

std::string Utf8(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

ScopedHandle Start(const std::wstring& exe, const std::wstring& arguments) {
  std::wstring commandLine = L"\"" + exe + L"\"";
  if (!arguments.empty()) commandLine += L" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    Fail(L"cannot start", exe);
  }
  ScopedHandle thread(process.hThread);
  return ScopedHandle(process.hProcess);
}

// The old version goes back in place for every run. The image of the previous run's process may still be
// mapped for a moment after it was ended, so the copy is retried until it succeeds.
void PutOldVersionInPlace(const std::wstring& standIn, const std::wstring& target) {
  const double deadline = NowMs() + kStepTimeoutMs;
  while (!CopyFileW(standIn.c_str(), target.c_str(), FALSE)) {
    if (NowMs() > deadline) Fail(L"cannot restore", target);
    Sleep(1);
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

struct Timings {
  std::vector<double> ToExit, BeyondExit, SecondNameGone, Whole;
};

// Whether a name of an updater's own (".quiven-tmp") lies beside `target`.
bool OwnNameBeside(const std::wstring& target) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((target + L".*.quiven-tmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

// One timed update by the copy of Quiven in `quivenDir`; the old version is already in place.
void TimeOneUpdate(const std::wstring& quivenDir, const std::wstring& appDir, const std::wstring& target,
                   const std::string& listing, long long newSize, HANDLE ready, Timings& timings) {
  const std::wstring quiven = quivenDir + L"\\Quiven.exe";
  const std::wstring instructions = quivenDir + L"\\Quiven.lst";
  ResetEvent(ready);
  ScopedHandle app = Start(target, kReadyEvent);
  if (WaitForSingleObject(ready, kStepTimeoutMs) != WAIT_OBJECT_0) Fail(L"the stand-in did not start");
  WriteAll(instructions, listing);

  // Armed before Quiven starts, so that no change can go unseen.
  ScopedHandle changes(FindFirstChangeNotificationW(
      appDir.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE));
  if (!changes.IsValid()) Fail(L"cannot watch", appDir);

  double appEnded = 0;
  const double started = NowMs();
  std::thread exitWatcher([&app, &appEnded] {
    if (WaitForSingleObject(app.Get(), kStepTimeoutMs) == WAIT_OBJECT_0) appEnded = NowMs();
  });
  ScopedHandle quivenProcess = Start(quiven, L"");

  // Windows records a change made between a signal and FindNextChangeNotification, and the next wait returns at
  // once; Wine 8 loses it. An updater that writes the target in many pieces could then make its last change in
  // that gap, and the new size would be noticed only when the wait ran out. So the size is looked at again after
  // every re-arming, before the next wait: a change made before the re-arming shows in the size, one made after
  // it signals. A wait that runs out is a failure, never a time: had it been only a change unseen, the figure
  // would be the timeout's.
  double inPlace = 0;
  while (inPlace == 0) {
    const DWORD waited = WaitForSingleObject(changes.Get(), kStepTimeoutMs);
    if (waited != WAIT_OBJECT_0) {
      Fail(FileSize(target) == newSize ? L"the new target's change went unseen"
                                       : L"the target was not replaced in time",
           target);
    }
    if (FileSize(target) == newSize) {
      inPlace = NowMs();
    } else if (!FindNextChangeNotification(changes.Get())) {
      Fail(L"cannot watch", appDir);
    } else if (FileSize(target) == newSize) {
      inPlace = NowMs();
    }
  }
  // Then the old file's last name, where the updater gave it a second one: the same watch, re-armed first.
  double gone = inPlace;
  for (;;) {
    if (!FindNextChangeNotification(changes.Get())) Fail(L"cannot watch", appDir);
    if (!OwnNameBeside(target)) {
      gone = NowMs();
      break;
    }
    if (WaitForSingleObject(changes.Get(), kStepTimeoutMs) != WAIT_OBJECT_0) Fail(L"a name of ours stayed", target);
  }
  exitWatcher.join();
  if (appEnded == 0) Fail(L"the stand-in did not end");

  if (WaitForSingleObject(quivenProcess.Get(), kStepTimeoutMs) != WAIT_OBJECT_0) Fail(L"Quiven did not end");
  const double quivenEnded = NowMs();
  DWORD exitCode = 0;
  GetExitCodeProcess(quivenProcess.Get(), &exitCode);
  if (exitCode != 0) Fail(L"Quiven failed, exit code", std::to_wstring(exitCode));
  if (GetFileAttributesW(instructions.c_str()) != INVALID_FILE_ATTRIBUTES) Fail(L"Quiven.lst was left");

  timings.ToExit.push_back(appEnded - started);
  timings.BeyondExit.push_back(inPlace - appEnded);
  timings.SecondNameGone.push_back(gone - inPlace);
  timings.Whole.push_back(quivenEnded - started);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 6) {
    std::fwprintf(stderr, L"usage: EndToSwap STAND_IN_EXE WORK_DIR RUNS SIZE QUIVEN_EXE...\n");
    return 2;
  }
  const std::wstring standIn = argv[1];
  const std::wstring work = argv[2];
  const int runs = _wtoi(argv[3]);
  const long long size = _wtoi64(argv[4]);
  const std::vector<std::wstring> quivens(argv + 5, argv + argc);

  const std::wstring appDir = work + L"\\app";
  const std::wstring newDir = work + L"\\new";
  for (const std::wstring& dir : {work, appDir, newDir}) CreateDirectoryW(dir.c_str(), nullptr);
  const std::wstring target = appDir + L"\\" + kImageName;
  const std::wstring source = newDir + L"\\" + kImageName;
  const std::wstring oldVersion = work + L"\\old-version.exe";
  std::vector<std::wstring> quivenDirs;
  for (std::size_t i = 0; i < quivens.size(); ++i) {
    quivenDirs.push_back(work + L"\\quiven" + std::to_wstring(i));
    CreateDirectoryW(quivenDirs.back().c_str(), nullptr);
    if (!CopyFileW(quivens[i].c_str(), (quivenDirs.back() + L"\\Quiven.exe").c_str(), FALSE)) {
      Fail(L"cannot copy", quivens[i]);
    }
  }
  // The running application is the stand-in with data appended (a program may carry any amount after its
  // image), so that its file has the size asked for; the new version is larger still.
  // Written piece by piece: a 32-bit EndToSwap could not hold a large application twice over in memory.
  const std::string image = ReadAll(standIn);
  const long long oldSize = std::max(static_cast<long long>(image.size()), size);
  WritePadded(oldVersion, image, oldSize - static_cast<long long>(image.size()), 0);
  WritePadded(source, image, oldSize - static_cast<long long>(image.size()), static_cast<long long>(kPadding));
  const long long newSize = oldSize + static_cast<long long>(kPadding);
  const std::string listing = "\xEF\xBB\xBF[OR]" + Utf8(source) + "\r\n[DE]" + Utf8(target) + "\r\n[K]\r\n";

  ScopedHandle ready(CreateEventW(nullptr, TRUE, FALSE, kReadyEvent));
  if (!ready.IsValid()) Fail(L"cannot create the ready event");

  std::vector<Timings> timings(quivens.size());
  std::wprintf(L"run  build  start->app ended  app ended->new in place  Quiven whole run  new in place->own names gone  (ms)\n");
  for (int run = 0; run < runs; ++run) {
    for (std::size_t k = 0; k < quivens.size(); ++k) {
      const std::size_t i = run % 2 == 0 ? k : quivens.size() - 1 - k;
      PutOldVersionInPlace(oldVersion, target);
      TimeOneUpdate(quivenDirs[i], appDir, target, listing, newSize, ready.Get(), timings[i]);
      std::wprintf(L"%3d  %5zu  %16.1f  %23.1f  %16.1f  %28.1f\n", run + 1, i, timings[i].ToExit.back(),
                   timings[i].BeyondExit.back(), timings[i].Whole.back(), timings[i].SecondNameGone.back());
    }
  }
  for (std::size_t i = 0; i < quivens.size(); ++i) {
    const std::vector<double>& beyond = timings[i].BeyondExit;
    std::wprintf(L"summary %zu %.2f %.2f %.2f %.2f %.2f\n", i, Median(beyond),
                 *std::min_element(beyond.begin(), beyond.end()), *std::max_element(beyond.begin(), beyond.end()),
                 Median(timings[i].Whole), Median(timings[i].SecondNameGone));
  }
  return 0;
}
