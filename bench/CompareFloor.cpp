// CompareFloor FIRST SECOND: the least work that tells whether two files hold the same bytes: both opened for
// sequential reading, read in turn, a piece of each, and compared, to their ends (or to the first difference).
// Exit code 0 when they are the same, 1 when they differ (in size or in a byte), 2 when either cannot be read.
// Built twice: as a console program (CompareFloor.exe), and as CompareWindowFloor.exe, a GUI program that first
// creates one hidden window, as Quiven must before it reads its instruction file, and compares from there.
// Nothing is asked beforehand (no size, no attributes) and nothing is written: the floor for a request carried
// out a second time, where Quiven finds the target holding the source's bytes and does nothing else.
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/win32/ScopedHandle.h"

namespace {

// Large pieces: the fewer calls, the less work beside the reading itself. Quiven reads in smaller ones; what that
// costs is part of what the comparison with this floor shows.
constexpr DWORD kPieceSize = 1U << 20;

quiven::ScopedHandle OpenForReading(const wchar_t* path) {
  return quiven::ScopedHandle(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

// Fills `buffer` as far as the file goes; `got` is short only at its end.
bool ReadPiece(HANDLE file, char* buffer, DWORD& got) {
  got = 0;
  while (got < kPieceSize) {
    DWORD piece = 0;
    if (!ReadFile(file, buffer + got, kPieceSize - got, &piece, nullptr)) return false;
    if (piece == 0) break;
    got += piece;
  }
  return true;
}

}  // namespace

#ifdef QUIVEN_BENCH_WINDOW
// The one hidden window, of a class of its own, destroyed again at the end.
class HiddenWindow {
 public:
  HiddenWindow() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"CompareWindowFloor";
    RegisterClassW(&windowClass);
    window_ = CreateWindowExW(0, L"CompareWindowFloor", L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                              windowClass.hInstance, nullptr);
  }
  ~HiddenWindow() {
    if (window_ != nullptr) DestroyWindow(window_);
  }
  HiddenWindow(const HiddenWindow&) = delete;
  HiddenWindow& operator=(const HiddenWindow&) = delete;
  bool Made() const { return window_ != nullptr; }

 private:
  HWND window_ = nullptr;
};
#endif

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
#ifdef QUIVEN_BENCH_WINDOW
  const HiddenWindow window;
  if (!window.Made()) return 2;
#endif
  const quiven::ScopedHandle first = OpenForReading(argv[1]);
  const quiven::ScopedHandle second = OpenForReading(argv[2]);
  if (!first.IsValid() || !second.IsValid()) return 2;
  std::vector<char> firstBytes(kPieceSize);
  std::vector<char> secondBytes(kPieceSize);
  for (;;) {
    DWORD firstGot = 0;
    DWORD secondGot = 0;
    if (!ReadPiece(first.Get(), firstBytes.data(), firstGot) ||
        !ReadPiece(second.Get(), secondBytes.data(), secondGot)) {
      return 2;
    }
    if (firstGot != secondGot || std::memcmp(firstBytes.data(), secondBytes.data(), firstGot) != 0) return 1;
    if (firstGot == 0) return 0;
  }
}
