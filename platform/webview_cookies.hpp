#pragma once
// The main webview's cookie store, as the credential source reads it. The stand-in keeps a
// list per process; the Windows backend asks WebView2 on the main thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/api/credential.hpp"

namespace vornu::platform {

class WebviewCookieStore {
 public:
  virtual ~WebviewCookieStore() = default;
  // Blocking. None when there is no main window or the query fails.
  virtual std::optional<std::vector<api::WebviewCookie>> cookies_for(const std::string& url) = 0;
};

class MemoryWebviewCookies final : public WebviewCookieStore {
 public:
  std::optional<std::vector<api::WebviewCookie>> cookies_for(const std::string& url) override;
  void set_cookies(std::vector<api::WebviewCookie> cookies);
  void set_no_window(bool missing);
  int reads() const;

 private:
  mutable std::mutex mutex_;
  std::vector<api::WebviewCookie> cookies_;
  bool no_window_ = false;
  int reads_ = 0;
};

// Runs the blocking cookie query on `blocking` and resumes on the caller's executor.
class BlockingCookieReader final : public api::CookieReader {
 public:
  BlockingCookieReader(std::shared_ptr<WebviewCookieStore> store, std::string server_url,
                       boost::asio::any_io_executor blocking);
  boost::asio::awaitable<api::CookieRead> read_cookies() override;

 private:
  std::shared_ptr<WebviewCookieStore> store_;
  std::string server_url_;
  boost::asio::any_io_executor blocking_;
};

}  // namespace vornu::platform
