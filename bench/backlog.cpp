// One hour of both tracks (240 chunks of 30 s) waiting on disk, drained to the stand-in service
// over loopback HTTPS by the uploader (with kept connections, and with a fresh connection per
// request), and the same files sent by curl: one process with every upload in its config (over
// one connection), and one process per file, in the same run. The service runs in a child
// process so that each side's CPU time is its own. A floor goes with them: the same bytes
// sealed in 16 KiB AES-256-GCM records and written over loopback TCP to a reader in a child,
// what any TLS client must spend at the least.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/process_heap.hpp"
#include "service_child.hpp"
#include "core/api/client.hpp"
#include "core/base/fs.hpp"
#include "core/net/transport.hpp"
#include "core/recorder/chunk_writer.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/session_store.hpp"
#include "platform/folder_links.hpp"
#include "core/uploader/session_uploader.hpp"
#include "core/uploader/upload_loop.hpp"
#include "support/test_pki.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace vornu;

constexpr std::uint32_t chunks_per_track = 120;
const std::string ours_id = "0b0b0b0b-0000-4000-8000-000000000001";
const std::string curl_id = "0b0b0b0b-0000-4000-8000-000000000002";

// No webview here: the bench signs in with a key.
class NoCookies final : public api::CookieReader {
 public:
  boost::asio::awaitable<api::CookieRead> read_cookies() override { co_return api::CookieRead{}; }
};

double children_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The chunk files, the CA and the service child, made once before any thread exists.
struct Backlog {
  testing::TestPki pki;
  stdfs::path root;
  std::shared_ptr<SessionStore> store;
  SessionRecord record;
  std::vector<stdfs::path> files;
  std::uint64_t bytes = 0;
  std::string base_url;
  std::optional<bench::ServiceChild> service;
  std::string error;

  Backlog() {
    pki = testing::make_test_pki();
    std::string tmpl = (stdfs::temp_directory_path() / "vornu-backlog-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      error = "mkdtemp failed";
      return;
    }
    root = tmpl;
    stdfs::create_directories(root / "recordings");
    store = std::make_shared<SessionStore>(root / "recordings", platform::local_folder_links());
    record.id = ours_id;
    // A few distinct 30-second chunks of tones and noise, cycled over the hour.
    std::vector<std::string> variants;
    std::uint32_t seed = 7;
    for (int v = 0; v < 4; ++v) {
      std::vector<std::int16_t> pcm(480000);
      for (std::size_t i = 0; i < pcm.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        double t = static_cast<double>(i) / 16000.0;
        double x = 0.25 * std::sin(2 * M_PI * (180.0 + 35 * v) * t) + 0.1 * std::sin(2 * M_PI * 1210.0 * t) +
                   static_cast<double>(static_cast<std::int32_t>(seed) >> 8) / 8388608.0 * 0.03;
        pcm[i] = static_cast<std::int16_t>(std::lround(x * 32767.0));
      }
      variants.push_back(*encode_flac_chunk(pcm));
    }
    for (Track t : all_tracks)
      for (std::uint32_t n = 0; n < chunks_per_track; ++n) {
        auto path = *chunk_path(*store, ours_id, t, n);
        stdfs::create_directories(path.parent_path());
        const auto& b = variants[(n + (t == Track::Theirs ? 2 : 0)) % variants.size()];
        if (!fs::write_file_synced(path, b)) error = "cannot write chunks";
        files.push_back(path);
        bytes += b.size();
        session_mark_chunk(record, t, n, 0);
      }
    if (!store_save_session(*store, record)) error = "cannot save the record";

    service.emplace(pki, [](testing::ServiceModel& model) {
      model.add_recording(ours_id);
      model.add_recording(curl_id);
    });
    if (!service->error.empty()) error = service->error;
    base_url = service->base_url;
  }

  ~Backlog() {
    service.reset();
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

Backlog& backlog() {
  static Backlog b;
  return b;
}

void set_counters(benchmark::State& st, double wall, double cpu, const Backlog& b) {
  st.counters["chunks"] = static_cast<double>(b.files.size());
  st.counters["MB"] = static_cast<double>(b.bytes) / 1e6;
  st.counters["wall_s"] = wall;
  st.counters["cpu_s"] = cpu;
  st.counters["cpu_ms_per_chunk"] = 1000.0 * cpu / static_cast<double>(b.files.size());
}

void run_uploader(benchmark::State& st, bool keep_alive, bool on_board = true, std::size_t workers = 0) {
  auto& b = backlog();
  if (!b.error.empty()) {
    st.SkipWithError(b.error.c_str());
    return;
  }
  for (auto _ : st) {
    rt::Runtime::Options ro;
    ro.workers = workers;
    rt::Runtime runtime(ro);
    net::TransportOptions o;
    o.proxy = net::ProxyEnv{};
    o.extra_ca_file = b.pki.ca_file.string();
    if (!keep_alive) o.idle_per_origin = 0;
    auto transport = net::make_beast_transport(runtime, std::move(o));
    if (!transport) {
      st.SkipWithError(transport.error().c_str());
      return;
    }
    auto creds = std::make_shared<api::CredentialSource>(std::make_shared<NoCookies>(), std::optional<std::string>("vk_bench"));
    auto client = std::make_shared<api::ApiClient>(api::default_client_config(b.base_url, "windows 10", "PC"),
                                                   *transport, creds);
    // Every run starts from the same backlog.
    auto record = b.record;
    const double cpu0 = bench::cpu_seconds(), wall0 = bench::wall_seconds();
    auto status = runtime.block_on([&]() -> rt::Task<UploadStatus> {
      auto u = uploader_start(client, b.store, record, UploaderConfig{});
      auto rx = u->subscribe();
      uploader_kick(u);
      for (;;) {
        auto s = rx.borrow();
        if (!s.running && (s.queued == 0 || s.wait_reason)) co_return s;
        if (!co_await wait_status_change(rx)) co_return rx.borrow();
      }
    }());
    const double wall = bench::wall_seconds() - wall0, cpu = bench::cpu_seconds() - cpu0;
    if (status.uploaded != b.files.size() || status.wait_reason) {
      st.SkipWithError("not every chunk was accepted");
      return;
    }
    st.SetIterationTime(wall);
    set_counters(st, wall, cpu, b);
    if (keep_alive && on_board) {
      bench::board()["uploader_wall"] = wall;
      bench::board()["uploader_cpu"] = cpu;
    }
  }
}

// Runs first: the heap as glibc sets it, before the program's own setting below is made. The
// threads' heaps it makes stay, so the cap on their number shows in BM_BacklogUploader only when
// that one runs alone (--benchmark_filter=BM_BacklogUploader/).
void BM_BacklogUploaderUntunedHeap(benchmark::State& st) { run_uploader(st, true, false); }
void BM_BacklogUploader(benchmark::State& st) {
  platform::tune_process_heap();
  run_uploader(st, true);
}
void BM_BacklogUploaderNoKeepAlive(benchmark::State& st) { run_uploader(st, false); }
// The same on a runtime of two workers instead of one per core: what the hand-offs between
// worker threads cost.
void BM_BacklogUploaderTwoWorkers(benchmark::State& st) { run_uploader(st, true, false, 2); }

void compare_with_uploader(benchmark::State& st, double cpu, double wall) {
  auto& board = bench::board();
  if (board.contains("uploader_cpu") && cpu > 0) {
    st.counters["uploader_cpu_vs_curl"] = board["uploader_cpu"] / cpu;
    st.counters["uploader_wall_vs_curl"] = board["uploader_wall"] / wall;
  }
}

// Runs a program to its end, its output into `out_file` when one is named; false when it
// could not be started or failed.
bool run_program(std::vector<std::string> args, const std::string& out_file = "/dev/null") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int rc = 0;
  waitpid(pid, &rc, 0);
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// One curl process for every file: each upload is one URL of the config, and curl keeps its
// connection between them (it prints how many it opened).
void BM_BacklogCurlOneProcess(benchmark::State& st) {
  auto& b = backlog();
  if (!b.error.empty()) {
    st.SkipWithError(b.error.c_str());
    return;
  }
  const auto config = b.root / "curl.config";
  const auto connects = b.root / "curl.connects";
  {
    std::ofstream out(config);
    out << "silent\nshow-error\nfail\n";
    out << "cacert = \"" << b.pki.ca_file.string() << "\"\n";
    out << "header = \"Authorization: Bearer vk_bench\"\n";
    out << "header = \"Content-Type: application/octet-stream\"\n";
    out << "header = \"Expect:\"\n";  // the service sends no 100 Continue
    out << "write-out = \"%{num_connects}\\n\"\n";
    std::size_t i = 0;
    for (Track t : all_tracks)
      for (std::uint32_t n = 0; n < chunks_per_track; ++n, ++i) {
        out << "upload-file = \"" << b.files[i].string() << "\"\n";
        out << "output = \"/dev/null\"\n";
        out << fmt::format("url = \"{}/api/recordings/{}/chunks/{}/{}\"\n", b.base_url, curl_id, track_word(t), n);
      }
  }
  for (auto _ : st) {
    const double cpu0 = children_cpu_seconds(), wall0 = bench::wall_seconds();
    if (!run_program({"curl", "-K", config.string()}, connects.string())) {
      st.SkipWithError("curl failed");
      return;
    }
    const double wall = bench::wall_seconds() - wall0, cpu = children_cpu_seconds() - cpu0;
    std::ifstream in(connects);
    double opened = 0;
    for (double n; in >> n;) opened += n;
    st.SetIterationTime(wall);
    set_counters(st, wall, cpu, b);
    st.counters["connections"] = opened;
    compare_with_uploader(st, cpu, wall);
  }
}

void BM_BacklogCurl(benchmark::State& st) {
  auto& b = backlog();
  if (!b.error.empty()) {
    st.SkipWithError(b.error.c_str());
    return;
  }
  const std::string ca = b.pki.ca_file.string();
  for (auto _ : st) {
    const double cpu0 = children_cpu_seconds(), wall0 = bench::wall_seconds();
    std::size_t i = 0;
    for (Track t : all_tracks)
      for (std::uint32_t n = 0; n < chunks_per_track; ++n, ++i) {
        std::string url = fmt::format("{}/api/recordings/{}/chunks/{}/{}", b.base_url, curl_id, track_word(t), n);
        std::string data = "@" + b.files[i].string();
        std::vector<std::string> args{"curl", "-sS", "-o", "/dev/null", "-f", "--cacert", ca,
                                      "-H", "Authorization: Bearer vk_bench",
                                      "-H", "Content-Type: application/octet-stream",
                                      "-X", "PUT", "--data-binary", data, url};
        if (!run_program(std::move(args))) {
          st.SkipWithError("curl failed");
          return;
        }
      }
    const double wall = bench::wall_seconds() - wall0, cpu = children_cpu_seconds() - cpu0;
    st.SetIterationTime(wall);
    set_counters(st, wall, cpu, b);
    compare_with_uploader(st, cpu, wall);
  }
}

// The floor: the chunks' bytes (read beforehand) sealed as TLS 1.3 records are, with AES-256-GCM
// in 16 KiB pieces, and written 256 KiB at a time to a loopback socket a child process drains.
void BM_BacklogFloor(benchmark::State& st) {
  auto& b = backlog();
  if (!b.error.empty()) {
    st.SkipWithError(b.error.c_str());
    return;
  }
  std::vector<std::string> chunks;
  for (const auto& f : b.files) {
    auto bytes = fs::read_file(f);
    if (!bytes) {
      st.SkipWithError("cannot read a chunk");
      return;
    }
    chunks.push_back(std::move(*bytes));
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    st.SkipWithError("cannot listen on loopback");
    return;
  }
  // The reader only reads: nothing in the child but system calls, so forking with threads is safe.
  const pid_t reader = fork();
  if (reader == 0) {
    const int c = ::accept(listener, nullptr, nullptr);
    static char sink[1 << 18];
    while (c >= 0 && ::read(c, sink, sizeof sink) > 0) {
    }
    _exit(0);
  }
  ::close(listener);
  const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    st.SkipWithError("cannot connect on loopback");
    return;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char key[32] = {1, 2, 3};
  unsigned char iv[12] = {4, 5, 6};
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
  constexpr std::size_t record = 16384, flush_at = 256 * 1024;
  std::vector<unsigned char> wire(flush_at + record + 64);
  for (auto _ : st) {
    const double cpu0 = bench::cpu_seconds(), wall0 = bench::wall_seconds();
    std::size_t held = 0;
    std::uint64_t seq = 0;
    auto send_held = [&] {
      for (std::size_t sent = 0; sent < held;) {
        const ssize_t n = ::write(out, wire.data() + sent, held - sent);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
      }
      held = 0;
      return true;
    };
    bool ok = true;
    for (const auto& c : chunks)
      for (std::size_t at = 0; at < c.size() && ok; at += record) {
        const std::size_t n = std::min(record, c.size() - at);
        unsigned char* rec = wire.data() + held;
        rec[0] = 23, rec[1] = 3, rec[2] = 3, rec[3] = static_cast<unsigned char>((n + 17) >> 8),
        rec[4] = static_cast<unsigned char>(n + 17);
        std::memcpy(iv + 4, &++seq, sizeof seq);
        int outl = 0, finl = 0;
        ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
             EVP_EncryptUpdate(ctx, nullptr, &outl, rec, 5) == 1 &&
             EVP_EncryptUpdate(ctx, rec + 5, &outl, reinterpret_cast<const unsigned char*>(c.data() + at),
                               static_cast<int>(n)) == 1;
        rec[5 + outl] = 23;  // the record's inner content type
        ok = ok && EVP_EncryptUpdate(ctx, rec + 5 + outl, &finl, rec + 5 + outl, 1) == 1 &&
             EVP_EncryptFinal_ex(ctx, rec + 6 + outl, &finl) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, rec + 6 + outl) == 1;
        held += 5 + n + 1 + 16;
        if (held >= flush_at) ok = ok && send_held();
      }
    ok = ok && send_held();
    const double wall = bench::wall_seconds() - wall0, cpu = bench::cpu_seconds() - cpu0;
    if (!ok) {
      st.SkipWithError("sealing or writing failed");
      break;
    }
    st.SetIterationTime(wall);
    set_counters(st, wall, cpu, b);
    if (auto& board = bench::board(); board.contains("uploader_cpu") && cpu > 0)
      st.counters["uploader_cpu_vs_floor"] = board["uploader_cpu"] / cpu;
  }
  EVP_CIPHER_CTX_free(ctx);
  ::close(out);
  waitpid(reader, nullptr, 0);
}

BENCHMARK(BM_BacklogUploaderUntunedHeap)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BacklogUploader)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BacklogUploaderTwoWorkers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BacklogUploaderNoKeepAlive)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BacklogCurlOneProcess)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BacklogCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BacklogFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The backlog (files and service child) is made before Google Benchmark starts any thread.
[[maybe_unused]] const bool made_early = (backlog(), true);

}  // namespace
