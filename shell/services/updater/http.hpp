#pragma once
// HTTPS GET through libcurl, trusting only the given root certificates.
#include <cstdint>
#include <functional>
#include <optional>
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

// True when the URL parses and its scheme is https.
bool is_https_url(const std::string& url);

// An answer longer than max_body is refused ("the answer from URL is too large"); one whose
// declared length (Content-Length) is longer is refused before any of its body is read.
Result<HttpResponse> https_get(const std::string& url, const std::string& accept, const std::string& user_agent,
                               const std::string& roots_pem, std::size_t max_body, const HttpProgress* progress);

}  // namespace shell::updater
