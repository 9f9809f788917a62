#include "platform/webview_cookies.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornu::platform {

std::optional<std::vector<api::WebviewCookie>> MemoryWebviewCookies::cookies_for(const std::string&) {
  std::lock_guard lock(mutex_);
  ++reads_;
  if (no_window_) return std::nullopt;
  return cookies_;
}

void MemoryWebviewCookies::set_cookies(std::vector<api::WebviewCookie> cookies) {
  std::lock_guard lock(mutex_);
  cookies_ = std::move(cookies);
}

void MemoryWebviewCookies::set_no_window(bool missing) {
  std::lock_guard lock(mutex_);
  no_window_ = missing;
}

int MemoryWebviewCookies::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

BlockingCookieReader::BlockingCookieReader(std::shared_ptr<WebviewCookieStore> store, std::string server_url,
                                           boost::asio::any_io_executor blocking)
    : store_(std::move(store)), server_url_(std::move(server_url)), blocking_(std::move(blocking)) {}

boost::asio::awaitable<api::CookieRead> BlockingCookieReader::read_cookies() {
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(blocking_, boost::asio::use_awaitable);
  auto read = api::cookie_read_from(store_->cookies_for(server_url_));
  co_await boost::asio::post(home, boost::asio::use_awaitable);
  co_return read;
}

}  // namespace vornu::platform
