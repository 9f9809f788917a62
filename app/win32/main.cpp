// The program's entry on Windows: the wide command line, made UTF-8 once, to the same app_main.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "app/app_main.hpp"
#include "core/system/windows/wide_text.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  if (argv) {
    for (int i = 0; i < argc; ++i) args.push_back(vornu::system::narrow(argv[i]));
    LocalFree(argv);
  }
  return vornu::app::app_main(std::move(args));
}
