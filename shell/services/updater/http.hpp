#pragma once
// HTTPS GET that trusts only the given root certificates (libcurl on Linux, WinHTTP on Windows).
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "shell/ipc.hpp"
#include "shell/result.hpp"

namespace shell::updater {

struct HttpResponse {
  long status = 0;
  Bytes body;
};

struct HttpProgress {
  // Once, when a 2xx answer's body begins (or ends empty): its length when announced.
  std::function<void(std::optional<std::uint64_t>)> started;
  // Once per received piece of a 2xx body.
  std::function<void(std::size_t)> chunk;
};

// Asks a transfer on another thread to stop; it ends soon after with an error.
class StopFlag {
 public:
  void request() {
    std::lock_guard lock(mu_);
    requested_ = true;
  }
  bool requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  mutable std::mutex mu_;
  bool requested_ = false;
};

struct HttpControl {
  // The whole transfer, redirects included, ends by then ("... timed out").
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // When set, the body of a 2xx answer goes here piece by piece instead of into the response;
  // an error stops the transfer and is the answer.
  std::function<Result<void>(std::span<const std::uint8_t>)> sink;
  const StopFlag* stop = nullptr;
};

// True when the URL parses and its scheme is https.
bool is_https_url(const std::string& url);

// An answer longer than max_body is refused ("the answer from URL is too large"); one whose
// declared length (Content-Length) is longer is refused before any of its body is read.
Result<HttpResponse> https_get(const std::string& url, const std::string& accept, const std::string& user_agent,
                               const std::string& roots_pem, std::size_t max_body, const HttpProgress* progress,
                               const HttpControl& control = {});

}  // namespace shell::updater
