// CopyFloor SOURCE TARGET [swap]: the least work that leaves a durable copy of SOURCE at TARGET. Exit code 0 on
// success.
//   without "swap": CopyFileW onto TARGET (overwriting it when it exists), then FlushFileBuffers on the copy;
//   with "swap":    the same onto TARGET.tmp, then MoveFileExW over TARGET, written through: what Quiven does
//                   to replace a file, with none of Quiven's reading, checking or retrying.
//   with "steps FILE": as "swap", the old TARGET given a second name (TARGET.old) before the rename and that name
//                   removed after it, as Quiven does; the milliseconds of the copy, the flush, the rename and the
//                   second name's removal (the old file's release) are appended to FILE as one line.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/win32/ScopedHandle.h"

namespace {

double NowMs() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

int TimedSteps(const wchar_t* source, const wchar_t* target, const wchar_t* report) {
  const std::wstring temporary = std::wstring(target) + L".tmp";
  const std::wstring second = std::wstring(target) + L".old";
  const double start = NowMs();
  if (!CopyFileW(source, temporary.c_str(), FALSE)) return 1;
  const double copied = NowMs();
  {
    quiven::ScopedHandle copy(
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!copy.IsValid() || !FlushFileBuffers(copy.Get())) return 1;
  }
  const double flushed = NowMs();
  if (!CreateHardLinkW(second.c_str(), target, nullptr)) return 1;
  const double linked = NowMs();
  if (!MoveFileExW(temporary.c_str(), target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 1;
  const double swapped = NowMs();
  if (!DeleteFileW(second.c_str())) return 1;
  const double released = NowMs();
  FILE* out = _wfopen(report, L"a");
  if (out == nullptr) return 1;
  std::fprintf(out, "%.2f %.2f %.2f %.2f\n", copied - start, flushed - copied, swapped - linked, released - swapped);
  std::fclose(out);
  return 0;
}

bool CopyAndFlush(const wchar_t* source, const wchar_t* target) {
  if (!CopyFileW(source, target, FALSE)) return false;
  quiven::ScopedHandle copy(
      CreateFileW(target, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return copy.IsValid() && FlushFileBuffers(copy.Get());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3) return CopyAndFlush(argv[1], argv[2]) ? 0 : 1;
  if (argc == 5 && std::wcscmp(argv[3], L"steps") == 0) return TimedSteps(argv[1], argv[2], argv[4]);
  if (argc != 4 || std::wcscmp(argv[3], L"swap") != 0) return 2;
  const std::wstring temporary = std::wstring(argv[2]) + L".tmp";
  if (!CopyAndFlush(argv[1], temporary.c_str())) return 1;
  return MoveFileExW(temporary.c_str(), argv[2], MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : 1;
}
