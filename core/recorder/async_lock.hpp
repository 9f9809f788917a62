#pragma once
// A lock that tasks await instead of blocking a worker thread; held across awaits.
#include <boost/asio/awaitable.hpp>

#include <mutex>

#include "core/runtime/sync.hpp"

namespace vornu {

class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* l) : lock_(l) {}
    Guard(Guard&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = o.lock_;
        o.lock_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) lock_->unlock();
      lock_ = nullptr;
    }

   private:
    AsyncLock* lock_ = nullptr;
  };

  // Waits until the lock is free and takes it; a cancelled wait takes nothing.
  boost::asio::awaitable<Guard> lock() {
    for (;;) {
      auto epoch = signal_.epoch();
      {
        std::lock_guard lk(mutex_);
        if (!held_) {
          held_ = true;
          co_return Guard(this);
        }
      }
      co_await signal_.wait_past(epoch);
    }
  }
  bool held() const {
    std::lock_guard lk(mutex_);
    return held_;
  }

 private:
  void unlock() {
    {
      std::lock_guard lk(mutex_);
      held_ = false;
    }
    signal_.bump();
  }
  mutable std::mutex mutex_;
  bool held_ = false;
  rt::Signal signal_;
};

}  // namespace vornu
