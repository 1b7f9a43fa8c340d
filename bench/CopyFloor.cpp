// CopyFloor SOURCE TARGET [swap]: the least work that leaves a durable copy of SOURCE at TARGET. Exit code 0 on
// success.
//   without "swap": CopyFileW onto TARGET (overwriting it when it exists), then FlushFileBuffers on the copy;
//   with "swap":    the same onto TARGET.tmp, then MoveFileExW over TARGET, written through: what Quiven does
//                   to replace a file, with none of Quiven's reading, checking or retrying.
#include <windows.h>

#include <cwchar>
#include <string>

#include "platform/win32/ScopedHandle.h"

namespace {

bool CopyAndFlush(const wchar_t* source, const wchar_t* target) {
  if (!CopyFileW(source, target, FALSE)) return false;
  quiven::ScopedHandle copy(
      CreateFileW(target, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return copy.IsValid() && FlushFileBuffers(copy.Get());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3) return CopyAndFlush(argv[1], argv[2]) ? 0 : 1;
  if (argc != 4 || std::wcscmp(argv[3], L"swap") != 0) return 2;
  const std::wstring temporary = std::wstring(argv[2]) + L".tmp";
  if (!CopyAndFlush(argv[1], temporary.c_str())) return 1;
  return MoveFileExW(temporary.c_str(), argv[2], MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : 1;
}
