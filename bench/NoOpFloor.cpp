// The floor for a run with nothing to do: a GUI program that loads what Quiven loads (user32, shell32, ole32)
// and ends at once. The loader resolves a DLL only when the program calls into it, so each is called once, on
// a branch never taken: the imports stay in the table and no work beyond loading them is measured.
//
// Started with the argument "window" it also creates one hidden top-level window and destroys it, as Quiven's
// shell does in every run; the difference between the two shows what that window costs on its own.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cwchar>

namespace {

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}

void CreateAndDestroyHiddenWindow(HINSTANCE instance) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = &WindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = L"QuivenBenchFloor";
  RegisterClassExW(&windowClass);
  HWND window = CreateWindowExW(WS_EX_APPWINDOW, windowClass.lpszClassName, L"", WS_OVERLAPPEDWINDOW, 0, 0, 463,
                                164, nullptr, nullptr, instance, nullptr);
  if (window != nullptr) DestroyWindow(window);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
  if (commandLine == nullptr) return 0;
  if (commandLine[0] == L'\x7f') {
    MessageBoxW(nullptr, commandLine, nullptr, MB_OK);
    ShellExecuteW(nullptr, L"open", commandLine, nullptr, nullptr, SW_SHOWNORMAL);
    CoUninitialize();
  }
  if (std::wcscmp(commandLine, L"window") == 0) CreateAndDestroyHiddenWindow(instance);
  return 0;
}
