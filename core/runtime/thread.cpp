#include "core/runtime/thread.hpp"

#include <pthread.h>

#include <cstring>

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

namespace {
struct StackedBody {
  std::string name;
  std::function<void()> body;
  std::string error;
};

void* run_stacked(void* arg) {
  auto* b = static_cast<StackedBody*>(arg);
  set_thread_name(b->name);
  try {
    b->body();
  } catch (const std::exception& e) {
    b->error = e.what();
    log::error("vornu_core::runtime", "thread {} failed: {}", b->name, b->error);
  } catch (...) {
    b->error = "unknown exception";
    log::error("vornu_core::runtime", "thread {} failed: unknown exception", b->name);
  }
  return nullptr;
}
}  // namespace

StackedRun run_with_stack(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  StackedBody b{std::move(name), std::move(body), {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t;
  if (rc == 0) rc = pthread_create(&t, &attr, run_stacked, &b);
  pthread_attr_destroy(&attr);
  if (rc != 0) return StackedRun{false, std::strerror(rc)};
  pthread_join(t, nullptr);
  return StackedRun{true, std::move(b.error)};
}

}  // namespace vornu::rt
