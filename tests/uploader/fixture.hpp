/*
 * Gives each upload test a temporary recordings folder, a local HTTPS server driven by a service
 * model, and an API client that talks to it. A test usually builds a session with make_session,
 * scripts the model or a route, calls start, then runs the step under test with runtime.block_on
 * and checks the requests, the model and the saved record. The model must know a session before it
 * is used, which make_session takes care of. Started uploaders are held until TearDown, which
 * releases them before it stops the runtime and the server.
 */
#pragma once
// The uploader against the stand-in service over loopback HTTPS, with real session folders
// and real FLAC chunk files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "api/fake_transport.hpp"
#include "core/net/transport.hpp"
#include "core/recorder/chunk_writer.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/session_store.hpp"
#include "platform/folder_links.hpp"
#include "core/uploader/session_uploader.hpp"
#include "core/uploader/upload_loop.hpp"
#include "support/service_model.hpp"
#include "support/stand_in_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_pki.hpp"

namespace vornu::uploader_test {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened gives an empty
// string, not an error.
inline std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the session folder when needed and replaces a file that already exists.
inline void spit(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A short chunk whose samples depend on the track and number, so every chunk's bytes differ.
inline std::string chunk_bytes(Track t, std::uint32_t n, std::size_t samples = 1600) {
  std::vector<std::int16_t> pcm(samples);
  // Numbers 0 to 15 give tones from 200 to 950 Hz in steps of 50, and theirs sits 25 Hz higher,
  // between the steps. Example: theirs 3 is 200 + 150 + 25 = 375 Hz.
  const double f = 200.0 + 50.0 * static_cast<double>(n % 16) + (t == Track::Theirs ? 25.0 : 0.0);
  for (std::size_t i = 0; i < samples; ++i)
    pcm[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * f * static_cast<double>(i) / 16000.0));
  auto bytes = encode_flac_chunk(pcm);
  // A non-fatal check, because the fatal ASSERT form cannot be used in a function that returns a
  // value. On failure the caller gets an empty string.
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::string();
}

// STREAMINFO's total samples.
inline std::uint64_t total_samples(std::string_view b) {
  // The "fLaC" marker takes 4 bytes, the block header 4 and STREAMINFO 34, so anything under 42
  // bytes cannot hold the field.
  if (b.size() < 42) return 0;
  auto u = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])); };
  // The count is 36 bits wide: the low half of byte 21, then bytes 22 to 25, highest first. For
  // 1600 samples, byte 24 is 6 and byte 25 is 64: 6 * 256 + 64. The cast through unsigned char
  // stops high bytes from turning negative.
  return (u(21) & 0x0f) << 32 | u(22) << 24 | u(23) << 16 | u(24) << 8 | u(25);
}

// Waits are cut to milliseconds so that retries and polls finish quickly; backoff returns as many
// milliseconds as the attempt number. Tests that need other limits change their copy before
// passing it to start.
inline UploaderConfig fast_config() {
  UploaderConfig c;
  c.retry_wait = 40ms;
  c.status_poll = 5ms;
  c.processing_limit = 10s;
  c.backoff = [](std::uint32_t attempt) -> rt::Duration { return std::chrono::milliseconds(attempt); };
  c.chunk_samples = 8000;
  c.request_timeout = 1500ms;
  return c;
}

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "vornu-upload-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real folder name only after
    // this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    recordings = root / "recordings";
    stdfs::create_directories(recordings);
    store = std::make_shared<SessionStore>(recordings, platform::local_folder_links());
    server.set_model(model.hook());
    net::TransportOptions o;
    o.proxy = net::ProxyEnv{};
    // The server's certificate comes from the test's own authority, which the client has to be
    // told about for the TLS handshake to succeed.
    o.extra_ca_file = pki.ca_file.string();
    auto transport = net::make_beast_transport(runtime, std::move(o));
    ASSERT_TRUE(transport) << transport.error();
    auto creds = std::make_shared<api::CredentialSource>(std::make_shared<testing::ScriptedCookieReader>(),
                                                         std::optional<std::string>("vk_test"));
    api = std::make_shared<api::ApiClient>(api::default_client_config(server.base_url(), "windows 10", "PC"),
                                           *transport, creds);
  }
  void TearDown() override {
    // The order matters: uploaders go first, then the runtime that runs their tasks, then the
    // server they talk to, and the folder last, once nothing should be writing to it.
    uploaders.clear();
    runtime.shutdown();
    server.stop();
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of TearDown.
    stdfs::remove_all(root, ec);
  }

  // Pads the number to 12 digits, so 7 ends in 000000000007 and the text keeps the shape of a
  // UUID.
  static std::string session_id(int n = 1) { return fmt::format("0a1b2c3d-0000-4000-8000-{:012}", n); }

  // A stored session whose chunks are written to disk and listed as pending.
  SessionRecord make_session(const std::string& id, std::vector<ChunkRef> chunks, bool write_files = true) {
    SessionRecord rec;
    rec.id = id;
    rec.server_base = server.base_url();
    rec.phase = SessionPhase::Recording;
    for (auto [t, n] : chunks) {
      session_mark_chunk(rec, t, n, 0);
      // With write_files false the record lists chunks that have no file on disk.
      if (write_files) spit(path_of(id, t, n), chunk_bytes(t, n));
    }
    // Saved before it is returned, so fields a test sets afterwards exist only in its own copy,
    // which it passes on through start.
    EXPECT_TRUE(store_save_session(*store, rec));
    model.add_recording(id);
    return rec;
  }

  stdfs::path path_of(const std::string& id, Track t, std::uint32_t n) { return *chunk_path(*store, id, t, n); }

  std::shared_ptr<SessionUploader> start(const SessionRecord& rec, UploaderConfig cfg = fast_config()) {
    // The lambda captures by reference and its coroutine uses those captures while it runs. This
    // holds because block_on finishes within the same expression; keeping the task for later would
    // leave it with a destroyed lambda.
    auto u = runtime.block_on([&]() -> rt::Task<std::shared_ptr<SessionUploader>> {
      co_return uploader_start(api, store, rec, cfg);
    }());
    uploaders.push_back(u);
    return u;
  }

  // Waits, without a fixed sleep, until the status satisfies `pred`; false on time-out.
  bool wait_status(const std::shared_ptr<SessionUploader>& u, std::function<bool(const UploadStatus&)> pred,
                   std::chrono::milliseconds limit = 20s) {
    auto rx = u->subscribe();
    auto r = runtime.block_on(rt::with_timeout(limit, [&]() -> rt::Task<bool> {
      for (;;) {
        // Tests the current status before waiting, so a condition that already holds is not
        // missed. When no further change can come, the last status decides.
        if (pred(rx.borrow())) co_return true;
        if (!co_await wait_status_change(rx)) co_return pred(rx.borrow());
      }
    }()));
    // An empty result means the time limit passed, and that is reported as false.
    return r.has_value() && *r;
  }

  // The loop ran to an empty queue or stopped with a wait reason.
  bool wait_loop_end(const std::shared_ptr<SessionUploader>& u, std::chrono::milliseconds limit = 20s) {
    // Not running is not enough on its own: with chunks still queued and no wait reason, the loop
    // has not ended but has yet to start.
    return wait_status(u, [](const UploadStatus& s) { return !s.running && (s.queued == 0 || s.wait_reason); },
                       limit);
  }

  // Members are destroyed in reverse order, so the runtime declared first outlives the server,
  // client and uploaders, and the certificates outlive the server built from them.
  rt::Runtime runtime{rt::Runtime::Options{4, 2}};
  testing::TestPki pki = testing::make_test_pki();
  testing::StandInServer server{pki};
  testing::ServiceModel model;
  std::shared_ptr<api::ApiClient> api;
  stdfs::path root, recordings;
  std::shared_ptr<SessionStore> store;
  std::vector<std::shared_ptr<SessionUploader>> uploaders;
};

}  // namespace vornu::uploader_test

#include "core/uploader/upload_driver.hpp"

namespace vornu::uploader_test {

// Records the states the upload sets.
class FakeRecorder final : public UploadRecorder {
 public:
  void publish_status(const std::string& id, UploadPhase phase) override {
    std::lock_guard lk(mu);
    phases.emplace_back(id, phase);
  }
  // Read without the lock, so a test has to set keep before the upload starts.
  bool keep_originals() const override { return keep; }
  // Returns a copy made under the lock, so a test can compare it while the upload may still
  // publish.
  std::vector<std::pair<std::string, UploadPhase>> seen() const {
    std::lock_guard lk(mu);
    return phases;
  }
  bool keep = false;

 private:
  mutable std::mutex mu;
  std::vector<std::pair<std::string, UploadPhase>> phases;
};

// Keeps the order in which the server lists its requests, so tests can pick the first or second
// finish by index.
inline std::vector<testing::RecordedRequest> requests_to(const testing::StandInServer& server, testing::Endpoint e) {
  std::vector<testing::RecordedRequest> out;
  for (auto& r : server.requests())
    if (testing::endpoint_of(r) == e) out.push_back(std::move(r));
  return out;
}

}  // namespace vornu::uploader_test
