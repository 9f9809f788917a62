#include "core/runtime/thread.hpp"

#include <pthread.h>

#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace vornu::rt {

namespace {
thread_local std::string t_name;
}

void set_thread_name(std::string name) {
  std::string os(text::utf8_cut_bytes(name, 15));
  pthread_setname_np(pthread_self(), os.c_str());
  t_name = std::move(name);
}

const std::string& thread_name() { return t_name; }

std::thread spawn_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    set_thread_name(name);
    try {
      body();
    } catch (const std::exception& e) {
      log::error("vornu_core::runtime", "thread {} failed: {}", name, e.what());
    } catch (...) {
      log::error("vornu_core::runtime", "thread {} failed: unknown exception", name);
    }
  });
}

}  // namespace vornu::rt
