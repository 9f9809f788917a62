#pragma once
// Runs this test program again as a child, with only one (disabled) test of it, so a test can
// watch a fresh process: a second start, a first read of the system's state.
#include <windows.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/system/executable_path.hpp"
#include "core/system/utf8_path.hpp"

namespace vornu::testing {

// Sets `environment` (inherited by the child), runs `test` and waits up to two minutes; the
// child's exit code (0: its test passed), -1 when it could not start, 98 when it was ended.
inline int run_self_test(std::string_view test,
                         std::initializer_list<std::pair<const wchar_t*, std::string>> environment) {
  auto exe = system::executable_path().value();
  std::wstring cmd = L"\"" + exe.native() + L"\" --gtest_also_run_disabled_tests --gtest_filter=" +
                     system::path_from_utf8(test).native();
  for (const auto& [name, value] : environment)
    SetEnvironmentVariableW(name, system::path_from_utf8(value).c_str());
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  DWORD code = 99;
  if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(pi.hProcess, &code);
  } else {
    TerminateProcess(pi.hProcess, 98);
    code = 98;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace vornu::testing
