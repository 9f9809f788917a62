#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "platform/shell/assets.hpp"
#include "support/shell_control.hpp"

namespace vornu::shell {
const AssetTable& fixture_assets();
namespace {

constexpr std::string_view kCsp =
    "default-src 'self'; style-src 'self'; script-src 'self'; img-src 'self' data:; base-uri 'none'";

std::string fixture_file(const std::string& rel) {
  std::ifstream in(std::string(VORNU_SOURCE_DIR) + "/tests/shell/fixture/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string hash_text(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, md, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(AssetTable, HoldsEveryFileCompressedWithScriptHashes) {
  const auto& t = fixture_assets();
  EXPECT_EQ(t.assets.size(), 8u);
  for (const char* rel : {"index.html", "app.js", "app.css", "assets/close.svg", "assets/logo.png"})
    EXPECT_EQ(load_asset(t, std::string("/") + rel), fixture_file(rel)) << rel;
  EXPECT_FALSE(load_asset(t, "/INDEX.html"));
  EXPECT_FALSE(load_asset(t, "index.html"));
  // Scripts in table order (by path): app.js, index.js, settings.js.
  auto hashes = policy_hashes(t, "/index.html");
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(hashes[0], hash_text(fixture_file("app.js")));
  EXPECT_EQ(hashes[0].size(), 53u);
  // The settings page's inline script comes after the script files.
  auto s = policy_hashes(t, "/settings.html");
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[3], hash_text("window.x = 1;"));
}

TEST(AssetAnswer, PathsFallBacksTypesAndPolicy) {
  const auto& t = fixture_assets();
  struct Case {
    const char* request;
    const char* key;
    const char* type;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/settings", "/settings.html", "text/html"},
      {"/settings/", "/settings.html", "text/html"},
      {"/settings.html?waiting=1#detection", "/settings.html", "text/html"},
      {"/assets", "/index.html", "text/html"},
      {"/nothing.js", "/index.html", "text/html"},
      {"/Settings.html", "/index.html", "text/html"},
      {"/index%2Ehtml", "/index.html", "text/html"},
      {"/%ff", "/index.html", "text/html"},
      {"/app.js", "/app.js", "text/javascript"},
      {"/app.css", "/app.css", "text/css"},
      {"/assets/close.svg", "/assets/close.svg", "image/svg+xml"},
      {"/assets/logo.png", "/assets/logo.png", "image/png"},
  };
  for (const auto& c : cases) {
    auto a = answer_asset(t, kCsp, c.request);
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->path, c.key) << c.request;
    EXPECT_EQ(a->content_type, c.type) << c.request;
    EXPECT_EQ(a->content_security_policy.has_value(), std::string_view(c.type) == "text/html") << c.request;
  }
  auto page = answer_asset(t, kCsp, "/index.html");
  auto h = policy_hashes(t, "/index.html");
  EXPECT_EQ(*page->content_security_policy,
            "default-src 'self'; style-src 'self'; script-src 'self' " + h[0] + " " + h[1] + " " + h[2] +
                "; img-src 'self' data:; base-uri 'none'");
  EXPECT_EQ(page->body, fixture_file("index.html"));
}

TEST(AssetAnswer, ServedOverLoopbackHttp) {
  testing::ShellControl shell({}, testing::shell_test_context(&fixture_assets()), headless::Options{});
  ASSERT_TRUE(shell.built());
  auto port = shell->serve_assets_http(0);
  ASSERT_TRUE(port.has_value()) << port.error();
  auto get = [&](std::string_view target) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_GT(::send(fd, req.data(), req.size(), 0), 0);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  };
  auto page = get("/settings?x=1");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(page.find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'self'; script-src 'self' 'sha256-"), std::string::npos);
  EXPECT_TRUE(page.ends_with(fixture_file("settings.html")));
  auto script = get("/app.js");
  EXPECT_NE(script.find("Content-Type: text/javascript\r\n"), std::string::npos);
  EXPECT_EQ(script.find("Content-Security-Policy"), std::string::npos);
}

}  // namespace
}  // namespace vornu::shell
