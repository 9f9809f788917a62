#pragma once
// What both window backends do alike around their main thread and their windows: a call run
// there with its result waited for, a window's request handed there, the table of open windows
// and the application's managed state.
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/shell/shell.hpp"

namespace vornu::shell {

// Runs `f` on the main thread of `loop` (a queue with on_main() and post(), which refuses posts
// once it has ended) and waits for its result.
template <class Loop, class F>
auto call_on_main(Loop& loop, F f) -> Result<decltype(f())> {
  using T = decltype(f());
  if (loop.on_main()) {
    if constexpr (std::is_void_v<T>) {
      f();
      return {};
    } else {
      return f();
    }
  }
  // The task holds the only reference to the promise, so a task the ended loop drops breaks it.
  auto p = std::make_shared<std::promise<T>>();
  auto fut = p->get_future();
  bool posted = loop.post([p = std::move(p), f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        f();
        p->set_value();
      } else {
        p->set_value(f());
      }
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  });
  if (!posted) return std::unexpected(std::string("the application has ended"));
  // No time limit: the closure may hold references to the caller's frame. The wait ends when
  // the main thread has run it or the loop has ended and dropped it (a broken promise).
  fut.wait();
  try {
    if constexpr (std::is_void_v<T>) {
      fut.get();
      return {};
    } else {
      return fut.get();
    }
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the application has ended"));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the main thread failed: ") + e.what());
  }
}

// Runs `f` with the window now when on the main thread, else hands it there; there it runs
// only while `gone` does not say the window was destroyed meanwhile.
template <class Loop, class W, class Gone>
Result<> request_on_main(Loop& loop, std::shared_ptr<W> self, Gone gone, std::function<void(W&)> f) {
  if (loop.on_main()) {
    f(*self);
    return {};
  }
  if (!loop.post([self = std::move(self), gone = std::move(gone), f = std::move(f)] {
        if (!gone(*self)) f(*self);
      }))
    return std::unexpected(std::string("the application has ended"));
  return {};
}

// The open windows by label.
template <class W>
class WindowTable {
 public:
  std::shared_ptr<W> find(std::string_view label) const {
    std::lock_guard lock(m_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  // The first window `pred` holds for.
  template <class P>
  std::shared_ptr<W> find_if(P pred) const {
    std::lock_guard lock(m_);
    for (const auto& [label, w] : windows_)
      if (pred(*w)) return w;
    return nullptr;
  }
  std::vector<std::string> labels() const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }
  void put(const std::shared_ptr<W>& w) {
    std::lock_guard lock(m_);
    windows_[w->label()] = w;
  }
  void erase(const std::string& label) {
    std::lock_guard lock(m_);
    windows_.erase(label);
  }
  // Takes `w` out when it is the one under its label: whether that left the table empty; none
  // when it was not there.
  std::optional<bool> remove(const std::shared_ptr<W>& w) {
    std::lock_guard lock(m_);
    auto it = windows_.find(w->label());
    if (it == windows_.end() || it->second != w) return std::nullopt;
    windows_.erase(it);
    return windows_.empty();
  }
  std::vector<std::shared_ptr<W>> take_all() {
    std::lock_guard lock(m_);
    std::vector<std::shared_ptr<W>> out;
    for (auto& [label, w] : windows_) out.push_back(std::move(w));
    windows_.clear();
    return out;
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<W>, std::less<>> windows_;
};

// The application's managed state: one value a type, the first kept.
class ManagedStates {
 public:
  bool add(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(m_);
    return states_.emplace(type, std::move(value)).second;
  }
  std::shared_ptr<void> find(std::type_index type) const {
    std::lock_guard lock(m_);
    auto it = states_.find(type);
    return it == states_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex m_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace vornu::shell
