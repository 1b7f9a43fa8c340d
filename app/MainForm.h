#pragma once
// Quiven's one window. It is never shown in a normal run: creating it performs the whole update, after which it
// closes itself. Only when the instruction file cannot be read does it stay, empty, until the user closes it,
// so that the error does not vanish with the program; where no one could see it, it closes at once all the same.

#include <windows.h>

namespace quiven {

class Win32Platform;
struct ReadResult;

// Owns a GDI font; gone with its owner.
class UniqueFont {
 public:
  UniqueFont() = default;
  explicit UniqueFont(HFONT font) : font_(font) {}
  UniqueFont(const UniqueFont&) = delete;
  UniqueFont& operator=(const UniqueFont&) = delete;
  UniqueFont(UniqueFont&& other) noexcept : font_(other.font_) { other.font_ = nullptr; }
  UniqueFont& operator=(UniqueFont&& other) noexcept;
  ~UniqueFont() { Reset(); }

  HFONT Get() const { return font_; }
  void Reset();

 private:
  HFONT font_ = nullptr;
};

// The main window. Its procedure only forwards each message to one handler (OnXxx); the work is in FormCreate.
class TfoQuiven {
 public:
  static constexpr const wchar_t* ClassName = L"TfoQuiven";
  static constexpr const wchar_t* Caption = L"Tarvix - Atualizador de Arquivos";
  // The client area at 96 DPI; scaled by the DPI of the monitor the window is on.
  static constexpr int ClientWidth = 447;
  static constexpr int ClientHeight = 125;
  // The window's font: Tahoma of height -11 at 96 DPI, scaled like the client area.
  static constexpr int FontHeight = -11;

  // Registers the window class, creates the window hidden and runs FormCreate once it exists. False when the
  // window could not be made (then nothing was read or run).
  bool CreateForm(HINSTANCE instance);
  // Runs the message loop until the window has gone; returns the program's exit code, which is the outcome of
  // the run (or of the unreadable instruction file) whatever message ended the loop.
  int Run();

  HWND Handle() const { return window_; }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

  void FormCreate();
  void ReportUnreadableInstructionFile(Win32Platform& platform, const ReadResult& read);

  void OnClose();
  void OnDpiChanged(UINT dpi, const RECT& suggested);
  void OnDestroy();

  HWND window_ = nullptr;
  UniqueFont font_;
  int exitCode_ = 0;
  // True while FormCreate reads the instruction file and carries out the update. The notice's modal loop
  // delivers the window's messages meanwhile, and a close request then must neither end the program nor
  // dismiss the notice.
  bool runInProgress_ = false;
};

// The one instance; it already holds the window while FormCreate runs.
extern TfoQuiven foQuiven;

}  // namespace quiven
