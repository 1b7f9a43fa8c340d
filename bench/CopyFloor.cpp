// CopyFloor SOURCE TARGET: the least work that leaves a durable copy of SOURCE at TARGET, which is what Quiven
// does when it replaces a file (it also swaps the copy in, which this does not). Exit code 0 on success.
#include <windows.h>

#include "platform/win32/ScopedHandle.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  if (!CopyFileW(argv[1], argv[2], FALSE)) return 1;
  quiven::ScopedHandle copy(
      CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!copy.IsValid()) return 1;
  return FlushFileBuffers(copy.Get()) ? 0 : 1;
}
