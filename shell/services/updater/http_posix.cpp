#include "http.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace shell::updater {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  Bytes body;
  std::size_t received = 0;
  std::size_t max_body = 0;
  const HttpProgress* progress = nullptr;
  const HttpControl* control = nullptr;
  bool started = false;
  bool too_large = false;
  std::optional<std::string> sink_error;

  bool success_status() const {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
  }
  void start() {
    if (started || !progress || !success_status()) return;
    started = true;
    curl_off_t len = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (progress->started) progress->started(len >= 0 ? std::optional<std::uint64_t>(len) : std::nullopt);
  }
};

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->received + len > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->start();
  t->received += len;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (t->control->sink && t->success_status()) {
    if (auto r = t->control->sink({bytes, len}); !r) {
      t->sink_error = r.error();
      return 0;
    }
  } else {
    t->body.insert(t->body.end(), bytes, bytes + len);
  }
  if (t->started && t->progress->chunk) t->progress->chunk(len);
  return len;
}

// Called about once a second and on every piece: a non-zero answer ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->control->stop && t->control->stop->requested() ? 1 : 0;
}

}  // namespace

bool is_https_url(const std::string& url) {
  global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  bool ok = std::string_view(scheme) == "https";
  curl_free(scheme);
  return ok;
}

Result<HttpResponse> https_get(const std::string& url, const std::string& accept, const std::string& user_agent,
                               const std::string& roots_pem, std::size_t max_body, const HttpProgress* progress,
                               const HttpControl& control) {
  if (!is_https_url(url)) return err("refusing " + url + ": only https URLs are allowed");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return err("failed to start an HTTP transfer");
  Transfer t;
  t.curl = curl.get();
  t.max_body = max_body;
  t.progress = progress;
  t.control = &control;

  std::string accept_header = "Accept: " + accept;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, accept_header.c_str()), curl_slist_free_all);

  curl_blob roots{const_cast<char*>(roots_pem.data()), roots_pem.size(), CURL_BLOB_COPY};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Only the given roots: no system bundle, no system folder, no native store.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that stalls (under 1 byte/s for a minute) counts as no answer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // A declared length over the cap is refused before the body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (control.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*control.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return err("request to " + url + " failed: timed out");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  CURLcode rc = curl_easy_perform(c);
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return err("the answer from " + url + " is too large");
  if (t.sink_error) return err(*t.sink_error);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return err("request to " + url + " was stopped");
  if (rc == CURLE_OPERATION_TIMEDOUT) return err("request to " + url + " failed: timed out");
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return err("request to " + url + " failed: " + detail);
  }
  t.start();  // an empty 2xx body
  HttpResponse r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(t.body);
  return r;
}

}  // namespace shell::updater
