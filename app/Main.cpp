// Quiven's entry point: applies the update that Quiven.lst beside the executable asks for, then ends.

#include <windows.h>

#include "app/ExitCodes.h"
#include "app/MainForm.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // Before anything can load a library: Quiven runs from folders that other programs write to, and a DLL planted
  // beside it must never be loaded in place of the system's own (the shell loads many on demand).
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);

  if (!quiven::foQuiven.CreateForm(instance)) {
    return quiven::ExitCodes::NoWindow;
  }
  return quiven::foQuiven.Run();
}
