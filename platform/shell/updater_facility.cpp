/*
 * Asks a feed for a newer version, fetches its package, verifies it and writes the installer to
 * disk. The path runs from the facility, which hands out builders, through a builder that collects
 * headers and reads the settings, to an updater that checks, downloads and installs. The update
 * found by check() is passed back in to download() and install(), and the updater keeps no record
 * of it between calls. Both download() and install() run the same signature check, so install()
 * does not depend on an earlier download().
 */
#include "platform/shell/updater_facility.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/base/log.hpp"
#include "core/net/transport.hpp"
#include "core/system/files.hpp"
#include "core/system/utf8_path.hpp"
#include "platform/shell/minisign.hpp"
#include "platform/shell/update_package.hpp"

namespace vornu::shell {

namespace {

struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};

// Cuts the build text before looking for the dash, as that text may hold one. "v1.4.0-beta.2+7"
// gives 1, 4, 0 and the pre-release "beta.2", whose characters are not checked here, unlike in
// is_plain_version.
std::optional<Semver> parse_semver(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != s.npos) s = s.substr(0, plus);
  Semver v;
  if (auto dash = s.find('-'); dash != s.npos) {
    v.pre = std::string(s.substr(dash + 1));
    s = s.substr(0, dash);
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    std::string_view n = s.substr(0, dot);
    if (n.empty() || (n.size() > 1 && n[0] == '0')) return std::nullopt;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), *parts[i]);
    // from_chars stops at the first non-digit and reports a value past 64 bits, so "3x" fails on
    // the pointer and an overflow on the error code.
    if (ec != std::errc() || p != n.data() + n.size()) return std::nullopt;
    if (i < 2) {
      if (dot == s.npos) return std::nullopt;
      s.remove_prefix(dot + 1);
    } else if (dot != s.npos) {
      return std::nullopt;
    }
  }
  return v;
}

// Kept apart from the ordinary headers because it is bound to one origin; make_request decides per
// address whether it is sent.
struct CredentialHeader {
  std::string name, value;
  url::Origin origin;
};

class FeedUpdater final : public Updater {
 public:
  FeedUpdater(const UpdaterParts& parts, std::string endpoint, MinisignKey key, std::string mode,
                  api::Headers headers, std::vector<CredentialHeader> creds)
      : parts_(parts), endpoint_(std::move(endpoint)), key_(key), mode_(std::move(mode)),
        headers_(std::move(headers)), creds_(std::move(creds)) {}

  // Ends in one of three ways: an update, an empty optional when there is nothing newer, or an
  // error. Callers must not read the empty optional as a failure.
  rt::Task<Result<std::optional<Update>>> check() override {
    auto request = make_request(endpoint_);
    if (!request) co_return std::unexpected(request.error());
    auto response = co_await parts_.feed->http_transport_send(std::move(*request));
    if (!response) co_return std::unexpected(response.error());
    if (response->status == 204) co_return std::optional<Update>();
    if (response->status != 200)
      co_return std::unexpected(fmt::format("the update feed answered with status {}", response->status));
    auto feed = json::parse(response->body);
    if (!feed || !feed->is_object()) co_return std::unexpected("the update feed is not valid JSON");
    auto text = [&](const json::Value& obj, std::string_view key) -> std::optional<std::string> {
      if (!obj.is_object()) return std::nullopt;
      const json::Value* v = obj.find_last(key);
      if (!v || !v->is_string()) return std::nullopt;
      return v->as_string();
    };
    Update u;
    auto version = text(*feed, "version");
    if (!version) co_return std::unexpected("the update feed has no version");
    // The installer's file name is made from it: a feed's text with anything but a plain
    // version is refused, and not repeated.
    if (!is_plain_version(*version)) co_return std::unexpected("the update feed's version is not a plain version");
    u.version = *version;
    u.notes = text(*feed, "notes");
    // A flat feed carries the address and signature at its top level; one with a "platforms"
    // object carries them in the entry for this platform. Version and notes come from the top
    // level either way.
    const json::Value* target = &*feed;
    if (const json::Value* platforms = feed->find_last("platforms"); platforms && platforms->is_object()) {
      const json::Value* p = platforms->find_last("windows-x86_64");
      if (!p) co_return std::unexpected("the update feed offers nothing for windows-x86_64");
      target = p;
    }
    auto url_text = text(*target, "url");
    auto signature = text(*target, "signature");
    if (!url_text || !signature) co_return std::unexpected("the update feed has no download address or signature");
    u.download_url = *url_text;
    u.signature = *signature;
    auto cmp = compare_versions(u.version, parts_.running_version);
    if (!cmp) co_return std::unexpected(fmt::format("the update feed's version {} is not a version", u.version));
    // Equal counts as nothing to do: with 1.4.0 running, a feed offering 1.4.0 or 1.3.9 ends here,
    // and so does 1.4.0+7, since build text is not compared.
    if (*cmp <= 0) co_return std::optional<Update>();
    co_return std::optional<Update>(std::move(u));
  }

  rt::Task<Result<std::string>> download(const Update& update) override {
    auto request = make_request(update.download_url);
    if (!request) co_return std::unexpected(request.error());
    request->timeout = std::chrono::minutes(10);
    auto response = co_await parts_.download->http_transport_send(std::move(*request));
    if (!response) co_return std::unexpected(response.error());
    if (response->status != 200)
      co_return std::unexpected(fmt::format("the update download answered with status {}", response->status));
    // Comes before the signature check, so an oversized body is refused without the cost of
    // verifying it.
    if (response->body.size() > kMaxUpdatePackage) co_return std::unexpected("the update package is too large");
    if (auto bad = verify(update, response->body)) co_return std::unexpected(*bad);
    co_return std::move(response->body);
  }

  Result<> install(const Update& update, const std::string& bytes) override {
    // Refused before anything else is looked at: only a plain version names a file.
    auto path = installer_path(parts_.installer_dir, update.version);
    if (!path) return std::unexpected(path.error());
    // Checked again although download() did so: the bytes and the update arrive as arguments, and
    // nothing here ties them to an earlier call. It runs before the disk is touched.
    if (auto bad = verify(update, bytes)) return std::unexpected(*bad);
    std::error_code ec;
    std::filesystem::create_directories(parts_.installer_dir, ec);
    if (ec) return std::unexpected("cannot write the installer: " + ec.message());
    // A link left under that name would carry the write elsewhere: the file is made anew.
    std::filesystem::remove(*path, ec);
    // A missing file is not an error for remove, so a first install passes; a file that cannot be
    // removed stops here.
    if (ec) return std::unexpected("cannot write the installer: " + ec.message());
    // Created, never opened over what is there; a full disk fails the write, and a cut
    // installer is never started.
    if (auto written = system::write_new_file(*path, bytes); !written)
      return std::unexpected(fmt::format("cannot write the installer: {}: {}", system::path_to_utf8(*path),
                                         written.error().message()));
    // Recorded first, because a started installer ends the process. With neither callback set,
    // install() succeeds and leaves the written file in place.
    if (parts_.on_install) parts_.on_install(update, *path, mode_);
    if (parts_.start_installer) return parts_.start_installer(*path, mode_);
    return {};
  }

 private:
  // Returns none when the bytes pass and otherwise the reason. The trusted comment comes out of
  // the minisign step, so its version is only looked at once the signature holds.
  std::optional<std::string> verify(const Update& update, const std::string& bytes) const {
    auto sig_text = base64_decode(update.signature);
    if (!sig_text) return "the update signature is not base64";
    auto ok = verify_minisign(key_, *sig_text, bytes);
    if (!ok) return "the update signature is invalid: " + ok.error();
    // The signature binds the version: an older signed package offered as newer is refused.
    return check_trusted_comment(*ok, update.version);
  }

  // Serves the feed address and the download address alike. The second comes from the feed and may
  // name another server, which is why credentials are matched here for each request.
  Result<api::ApiRequest> make_request(const std::string& target) const {
    auto u = url::Url::parse(target);
    if (!u || (u->scheme() != "https" && u->scheme() != "http"))
      return std::unexpected(fmt::format("invalid update address {}", target));
    api::ApiRequest r;
    r.url = u->href();
    r.headers = headers_;
    // Scheme, host and port must all agree: a credential bound to port 443 is left out of a
    // request to port 8443 on the same host.
    auto o = u->origin();
    // A credential travels only to its own server, and only encrypted.
    for (const auto& c : creds_)
      if (u->scheme() == "https" && !o.opaque && o.scheme == c.origin.scheme && o.host == c.origin.host &&
          o.port == c.origin.port)
        r.headers.emplace_back(c.name, c.value);
    return r;
  }

  UpdaterParts parts_;
  std::string endpoint_;
  MinisignKey key_;
  std::string mode_;
  api::Headers headers_;
  std::vector<CredentialHeader> creds_;
};

class FeedUpdaterBuilder final : public UpdaterBuilder {
 public:
  explicit FeedUpdaterBuilder(const UpdaterParts& parts) : parts_(parts) {}
  Result<> header(std::string name, std::string value) override {
    // Checked on entry, so a bad name or value is reported by this call and is not stored.
    api::Headers h{{name, value}};
    if (auto bad = net::check_headers(h)) return std::unexpected(*bad);
    headers_.emplace_back(std::move(name), std::move(value));
    return {};
  }
  Result<> credential_header(std::string name, std::string value, url::Origin origin) override {
    api::Headers h{{name, value}};
    if (auto bad = net::check_headers(h)) return std::unexpected(*bad);
    // An opaque origin matches no address in make_request, so the credential would silently go
    // nowhere.
    if (origin.opaque) return std::unexpected("a credential needs the origin of its server");
    creds_.push_back({std::move(name), std::move(value), std::move(origin)});
    return {};
  }
  Result<std::unique_ptr<Updater>> build() override {
    const json::Value& s = parts_.settings;
    if (!s.is_object()) return std::unexpected("the updater is not configured");
    const json::Value* endpoints = s.find_last("endpoints");
    const json::Value* pubkey = s.find_last("pubkey");
    std::string endpoint;
    // The first non-empty string wins; later endpoints are not kept as a fallback.
    if (endpoints && endpoints->is_array())
      for (const auto& e : endpoints->as_array())
        if (e.is_string() && !e.as_string().empty()) {
          endpoint = e.as_string();
          break;
        }
    if (endpoint.empty()) return std::unexpected("the updater has no endpoint");
    if (!pubkey || !pubkey->is_string()) return std::unexpected("the updater has no public key");
    auto key_text = base64_decode(pubkey->as_string());
    if (!key_text) return std::unexpected("the updater's public key is not base64");
    auto key = parse_minisign_key(*key_text);
    if (!key) return std::unexpected(key.error());
    std::string mode = "passive";
    if (const json::Value* w = s.find_last("windows"); w && w->is_object())
      if (const json::Value* m = w->find_last("installMode"); m && m->is_string()) mode = m->as_string();
    if (!parts_.feed || !parts_.download) return std::unexpected("the updater has no network transport");
    return std::make_unique<FeedUpdater>(parts_, endpoint, *key, mode, headers_, creds_);
  }

 private:
  UpdaterParts parts_;
  api::Headers headers_;
  std::vector<CredentialHeader> creds_;
};

// Each builder starts from a copy of the parts with no headers, so headers added to one do not
// show up in another. The transports sit behind shared pointers and are common to them.
class FeedUpdaterFacility final : public UpdaterFacility {
 public:
  explicit FeedUpdaterFacility(UpdaterParts parts) : parts_(std::move(parts)) {}
  Result<std::unique_ptr<UpdaterBuilder>> builder() override {
    return std::make_unique<FeedUpdaterBuilder>(parts_);
  }

 private:
  UpdaterParts parts_;
};

}  // namespace

// Gives -1, 0 or 1. Numbers decide first and the pre-release only breaks a tie: 1.10.0 is above
// 1.9.0, and 1.4.0-beta is below 1.4.0.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  auto t = [](const Semver& v) { return std::tie(v.major, v.minor, v.patch); };
  if (t(*x) != t(*y)) return t(*x) < t(*y) ? -1 : 1;
  // A pre-release comes before its release.
  if (x->pre == y->pre) return 0;
  if (x->pre.empty()) return 1;
  if (y->pre.empty()) return -1;
  return x->pre < y->pre ? -1 : 1;
}

UpdaterParts updater_parts(const AppContext& context, std::shared_ptr<api::HttpTransport> feed,
                           std::shared_ptr<api::HttpTransport> download, rt::Runtime* runtime, const Paths& paths) {
  // The backends' own log target: these lines are theirs.
  constexpr std::string_view target = "vornu::shell";
  // on_install and start_installer stay empty here; they are for the backend to set.
  UpdaterParts parts;
  if (context.plugins.is_object())
    if (const json::Value* u = context.plugins.find_last("updater")) parts.settings = *u;
  parts.running_version = context.version;
  parts.feed = std::move(feed);
  parts.download = std::move(download);
  if (runtime && !parts.feed) {
    // A transport that cannot be made is only logged here; the pointer stays null and build()
    // later refuses with its own error.
    if (auto t = net::make_beast_transport(*runtime)) parts.feed = *t;
    else log::warn(target, "the updater has no transport: {}", t.error());
  }
  if (runtime && !parts.download) {
    net::TransportOptions big;
    big.max_body = kMaxUpdatePackage;
    if (auto t = net::make_beast_transport(*runtime, big)) parts.download = *t;
    else log::warn(target, "the updater has no transport: {}", t.error());
  }
  auto dir = paths.app_local_data_dir();
  parts.installer_dir = dir ? *dir / "updates" : std::filesystem::temp_directory_path() / "vornu-updates";
  return parts;
}

std::unique_ptr<UpdaterFacility> make_updater_facility(UpdaterParts parts) {
  return std::make_unique<FeedUpdaterFacility>(std::move(parts));
}

}  // namespace vornu::shell
