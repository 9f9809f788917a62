#pragma once
// The stand-in service model over loopback HTTPS in a child process, so that the benchmark's
// own CPU time and memory are the client's alone. Fork it before any thread exists.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/service_model.hpp"
#include "support/stand_in_server.hpp"
#include "support/test_pki.hpp"

namespace vornu::bench {

class ServiceChild {
 public:
  // `arrange` prepares the model in the child before it serves.
  ServiceChild(const testing::TestPki& pki, std::function<void(testing::ServiceModel&)> arrange) {
    int to_parent[2], from_parent[2];
    if (pipe(to_parent) != 0 || pipe(from_parent) != 0) {
      error = "pipe failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(to_parent[0]);
      close(from_parent[1]);
      {
        testing::ServiceModel model;
        if (arrange) arrange(model);
        testing::StandInServer srv(pki);
        srv.set_model(model.hook());
        std::string url = srv.base_url() + "\n";
        (void)!write(to_parent[1], url.data(), url.size());
        // Serves until the parent closes its end.
        char c;
        while (read(from_parent[0], &c, 1) > 0) {
        }
        srv.stop();
      }
      _exit(0);
    }
    close(to_parent[1]);
    close(from_parent[0]);
    keep_alive_ = from_parent[1];
    char buf[128];
    ssize_t n = read(to_parent[0], buf, sizeof buf);
    close(to_parent[0]);
    if (n <= 1) {
      error = "the service did not start";
      return;
    }
    base_url.assign(buf, static_cast<std::size_t>(n - 1));
  }
  ~ServiceChild() {
    if (keep_alive_ >= 0) close(keep_alive_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  ServiceChild(const ServiceChild&) = delete;
  ServiceChild& operator=(const ServiceChild&) = delete;

  std::string base_url;
  std::string error;

 private:
  pid_t pid_ = -1;
  int keep_alive_ = -1;
};

}  // namespace vornu::bench
