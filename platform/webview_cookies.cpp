/*
 * An in-memory cookie store keeps two lists under one mutex: the name and value pairs that reads
 * return, and the full cookies that were posted. A post updates both lists, while set_cookies
 * replaces the first alone. The reader passes a store's answer for its fixed server URL through
 * cookie_read_from.
 */
#include "platform/webview_cookies.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornu::platform {

std::optional<std::vector<api::WebviewCookie>> MemoryWebviewCookies::cookies_for(const std::string&) {
  std::lock_guard lock(mutex_);
  // Counted before the window check, so a read that returns none counts too.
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

bool MemoryWebviewCookies::has_main_window() {
  std::lock_guard lock(mutex_);
  return !no_window_;
}

bool MemoryWebviewCookies::post_cookie(pairing::StoredCookie cookie) {
  std::lock_guard lock(mutex_);
  // A refused post leaves both lists as they were.
  if (refuse_posts_ || no_window_) return false;
  bool replaced = false;
  for (auto& c : stored_)
    if (c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path) {
      c = cookie;
      replaced = true;
    }
  if (!replaced) stored_.push_back(cookie);
  bool listed = false;
  // Reads carry no domain or path, so the name alone decides here. Posting "sid" for "/" and then
  // for "/app" leaves two entries in stored_ but one in cookies_, holding the second value.
  for (auto& c : cookies_)
    if (c.name == cookie.name) {
      c.value = cookie.value;
      listed = true;
    }
  if (!listed) cookies_.push_back({cookie.name, cookie.value});
  return true;
}

std::vector<pairing::StoredCookie> MemoryWebviewCookies::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

void MemoryWebviewCookies::set_refuse_posts(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_posts_ = refuse;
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
