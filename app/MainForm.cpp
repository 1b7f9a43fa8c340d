#include "app/MainForm.h"

#include <string_view>

#include "app/ExitCodes.h"
#include "engine/UpdatePlan.h"
#include "engine/UpdateRun.h"
#include "platform/win32/Win32Platform.h"

namespace quiven {

TfoQuiven foQuiven;

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows texts are UTF-16 on every target");

std::wstring ToWide(std::u16string_view text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

constexpr int DesignDpi = 96;

int Scale(int value, UINT dpi) { return MulDiv(value, static_cast<int>(dpi), DesignDpi); }

// The DPI of the screen the window opens on. With per-monitor awareness the system gives the primary monitor's;
// should the window land on another one, WM_DPICHANGED follows with that monitor's DPI. (GetDpiForWindow would
// be exact, but it does not exist before Windows 10 and Quiven must load on Windows 7.)
UINT ScreenDpi() {
  const HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
  if (screen != nullptr) {
    ReleaseDC(nullptr, screen);
  }
  return dpi > 0 ? static_cast<UINT>(dpi) : DesignDpi;
}

// The window's font: Tahoma of the design height, for `dpi`.
UniqueFont MakeFont(UINT dpi) {
  return UniqueFont(CreateFontW(Scale(TfoQuiven::FontHeight, dpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                DEFAULT_PITCH | FF_DONTCARE, L"Tahoma"));
}

// WM_DPICHANGED: sent from Windows 8.1 on, when the window moves to a monitor of another DPI; older systems
// never send it. Named here because the Vista headers Quiven is built against do not know it.
constexpr UINT WmDpiChanged = 0x02E0;

constexpr DWORD WindowStyle = WS_OVERLAPPEDWINDOW;
// Its own taskbar button: the window is the application's face while an error keeps it open.
constexpr DWORD WindowExStyle = WS_EX_APPWINDOW;

}  // namespace

UniqueFont& UniqueFont::operator=(UniqueFont&& other) noexcept {
  if (this != &other) {
    Reset();
    font_ = other.font_;
    other.font_ = nullptr;
  }
  return *this;
}

void UniqueFont::Reset() {
  if (font_ != nullptr) {
    DeleteObject(font_);
    font_ = nullptr;
  }
}

bool TfoQuiven::CreateForm(HINSTANCE instance) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = &TfoQuiven::WindowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  windowClass.lpszClassName = ClassName;
  if (RegisterClassExW(&windowClass) == 0) {
    return false;
  }

  const UINT dpi = ScreenDpi();
  RECT frame{0, 0, Scale(ClientWidth, dpi), Scale(ClientHeight, dpi)};
  AdjustWindowRectEx(&frame, WindowStyle, FALSE, WindowExStyle);
  // Created hidden: a normal run ends before the message loop would ever show it.
  if (CreateWindowExW(WindowExStyle, ClassName, Caption, WindowStyle, 0, 0, frame.right - frame.left,
                      frame.bottom - frame.top, nullptr, nullptr, instance, this) == nullptr) {
    return false;
  }
  font_ = MakeFont(dpi);

  // The handler runs once the window fully exists, as its creation handler, and before the message loop.
  FormCreate();
  return true;
}

int TfoQuiven::Run() {
  if (window_ != nullptr) {
    // Still here only because the instruction file could not be read: show the empty window until it is closed.
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
  }
  MSG message{};
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // Not the quit message's own code: anyone may post a quit message, and only the run knows how it went.
  return exitCode_;
}

void TfoQuiven::FormCreate() {
  Win32Platform platform;
  runInProgress_ = true;
  const ReadResult read = ReadUpdatePlan(platform);
  if (!read.Plan) {
    exitCode_ = ExitCodes::InstructionFileUnreadable;
    runInProgress_ = false;
    if (!platform.CanShowBoxes()) {
      // No one would see the box, nor the window kept open for it: both would wait for ever. The exit code tells.
      DestroyWindow(window_);
      return;
    }
    ReportUnreadableInstructionFile(platform, read);
    return;
  }
  exitCode_ = ExitCodeFor(RunUpdate(*read.Plan, read.Digest, platform).Outcome);
  runInProgress_ = false;
  // Closing the main window ends the program: WM_DESTROY posts the quit message with the exit code, which the
  // message loop finds as soon as it starts.
  DestroyWindow(window_);
}

void TfoQuiven::ReportUnreadableInstructionFile(Win32Platform& platform, const ReadResult& read) {
  const std::wstring text = L"Cannot open file \"" + ToWide(read.Path) + L"\". " +
                            ToWide(platform.ErrorText(read.Error));
  const std::wstring title = ToWide(platform.ApplicationTitle());
  // No owner: the main window is still hidden, and a box owned by a hidden window may open behind others.
  MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND);
}

LRESULT CALLBACK TfoQuiven::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  TfoQuiven* self = nullptr;
  if (message == WM_NCCREATE) {
    // The first message that carries the instance; every later one finds it in the window.
    self = static_cast<TfoQuiven*>(reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  } else {
    self = reinterpret_cast<TfoQuiven*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  }
  if (self == nullptr) {
    return DefWindowProcW(window, message, wParam, lParam);
  }
  return self->HandleMessage(message, wParam, lParam);
}

LRESULT TfoQuiven::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      OnClose();
      return 0;
    case WmDpiChanged:
      OnDpiChanged(HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(font_.Get());
    case WM_DESTROY:
      OnDestroy();
      return 0;
    case WM_NCDESTROY: {
      const HWND window = window_;
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      window_ = nullptr;
      return DefWindowProcW(window, message, wParam, lParam);
    }
    default:
      return DefWindowProcW(window_, message, wParam, lParam);
  }
}

void TfoQuiven::OnClose() {
  // A close request (the title bar, taskkill without /F, a program that closes windows) while the update is
  // under way would destroy the window, whose quit message would also end the notice's loop: the notice would
  // vanish unanswered and the files be touched without the user's OK. The run finishes first; it closes the
  // window itself.
  if (runInProgress_) {
    return;
  }
  DestroyWindow(window_);
}

void TfoQuiven::OnDpiChanged(UINT dpi, const RECT& suggested) {
  // Moved to a monitor of another DPI: take the size Windows suggests (the same client area, scaled) and a font
  // of the same design height for the new DPI.
  SetWindowPos(window_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
               suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
  font_ = MakeFont(dpi);
}

void TfoQuiven::OnDestroy() { PostQuitMessage(exitCode_); }

}  // namespace quiven
