#include "core/system/version_command.hpp"

#include <algorithm>
#include <string>

#include "core/system/windows/wide_text.hpp"

namespace vornu::system {
namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// `ver` prints one line; anything past this is not its answer.
constexpr DWORD max_output = 64 * 1024;
// It answers at once; a command that hangs must not hold up the start.
constexpr DWORD max_wait_ms = 10'000;

}  // namespace

std::optional<std::string> version_command_output() {
  // The interpreter of the system folder, never one found first on the search path (the
  // program's own folder, the current folder).
  std::wstring cmd(MAX_PATH, L'\0');
  UINT n = GetSystemDirectoryW(cmd.data(), MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  cmd.resize(n);
  cmd += L"\\cmd.exe";

  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  Handle read_end, write_end;
  if (!CreatePipe(&read_end.h, &write_end.h, &inherit, 0)) return std::nullopt;
  SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = write_end.h;
  si.hStdError = write_end.h;
  std::wstring line = L"\"" + cmd + L"\" /C ver";
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return std::nullopt;
  Handle process, thread;
  process.h = pi.hProcess;
  thread.h = pi.hThread;
  write_end.reset();  // the pipe ends when the child's copy closes

  std::string out;
  char buf[4096];
  const ULONGLONG deadline = GetTickCount64() + max_wait_ms;
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(read_end.h, nullptr, 0, nullptr, &avail, nullptr)) break;  // closed: all read
    if (avail == 0) {
      if (GetTickCount64() >= deadline) {
        TerminateProcess(process.h, 1);
        break;
      }
      Sleep(10);
      continue;
    }
    DWORD got = 0;
    if (!ReadFile(read_end.h, buf, std::min<DWORD>(avail, sizeof(buf)), &got, nullptr) || got == 0) break;
    out.append(buf, got);
    if (out.size() >= max_output) break;
  }
  WaitForSingleObject(process.h, 1000);
  return out;
}

}  // namespace vornu::system
