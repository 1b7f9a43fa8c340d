// A program that fails inside itself the ways Quiven could, with Quiven's own handler of the failure linked in
// (app/TerminateHandler.cpp). Its one argument says how it fails:
//   exception   an exception that nothing catches
//   memory      an allocation that cannot be satisfied
//   window      an exception thrown in a window procedure, under a message sent by the system's own code
// Whatever ran after the failure would leave a file beside the program: "<its path>.after" where the program
// would have carried on, "<its path>.unwound" where the stack would have been unwound through it.

#include <windows.h>

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

std::wstring OwnPath() {
  wchar_t path[MAX_PATH * 4] = {};
  GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  return path;
}

void Leave(const wchar_t* suffix) {
  const HANDLE file =
      CreateFileW((OwnPath() + suffix).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

// Stands for any owner of a resource whose release touches a file.
struct LeavesAFileWhenUnwound {
  LeavesAFileWhenUnwound() = default;
  LeavesAFileWhenUnwound(const LeavesAFileWhenUnwound&) = delete;
  LeavesAFileWhenUnwound& operator=(const LeavesAFileWhenUnwound&) = delete;
  ~LeavesAFileWhenUnwound() { Leave(L".unwound"); }
};

// Volatile, so that the compiler cannot see that the allocation must fail.
volatile std::size_t g_impossibleSize = std::numeric_limits<std::size_t>::max() / 2;

LRESULT CALLBACK ThrowingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_APP) throw std::runtime_error("failure inside a window procedure");
  return DefWindowProcW(window, message, wParam, lParam);
}

void FailInAWindowProcedure(HINSTANCE instance) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = &ThrowingProcedure;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = L"QuivenFailingProgram";
  RegisterClassW(&windowClass);
  const HWND window = CreateWindowW(windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                                    nullptr);
  SendMessageW(window, WM_APP, 0, 0);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR arguments, int) {
  const std::wstring how(arguments);
  {
    const LeavesAFileWhenUnwound owner;
    if (how == L"exception") {
      throw std::runtime_error("failure in the program's own code");
    } else if (how == L"memory") {
      char* const block = new char[g_impossibleSize];
      block[0] = 1;
      delete[] block;
    } else if (how == L"window") {
      FailInAWindowProcedure(instance);
    } else {
      return 100;  // not a way to fail that this program knows
    }
    Leave(L".after");
  }
  return 0;
}
