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
#include "core/pairing/session_storage.hpp"

namespace vornu::platform {

class WebviewCookieStore {
 public:
  virtual ~WebviewCookieStore() = default;
  // Blocking. None when there is no main window or the query fails.
  virtual std::optional<std::vector<api::WebviewCookie>> cookies_for(const std::string& url) = 0;
};

// A stored cookie (add-or-update by name, domain and path) also shows up in later reads.
class MemoryWebviewCookies final : public WebviewCookieStore, public pairing::WebviewCookieWriter {
 public:
  std::optional<std::vector<api::WebviewCookie>> cookies_for(const std::string& url) override;
  void set_cookies(std::vector<api::WebviewCookie> cookies);
  void set_no_window(bool missing);
  int reads() const;

  bool has_main_window() override;
  bool post_cookie(pairing::StoredCookie cookie) override;
  // The cookies stored through post_cookie, with their attributes.
  std::vector<pairing::StoredCookie> stored() const;
  // Makes post_cookie fail as if the main thread were gone.
  void set_refuse_posts(bool refuse);

 private:
  mutable std::mutex mutex_;
  std::vector<api::WebviewCookie> cookies_;
  std::vector<pairing::StoredCookie> stored_;
  bool no_window_ = false;
  bool refuse_posts_ = false;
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
