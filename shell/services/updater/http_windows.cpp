// HTTPS GET through WinHTTP. The server certificate of every hop is checked against the given
// roots only (a chain engine whose one root store they are), never against the system's store,
// once the connection is made and before anything of the request is sent; redirects are
// followed here, each one to an https URL.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "http.hpp"
#include "shell/win32_text.hpp"

namespace shell::updater {
namespace {

constexpr int kMaxRedirects = 10;

struct InternetCloser {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

struct StoreCloser {
  void operator()(HCERTSTORE s) const { ::CertCloseStore(s, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

struct EngineCloser {
  void operator()(HCERTCHAINENGINE e) const { ::CertFreeCertificateChainEngine(e); }
};
using Engine = std::unique_ptr<void, EngineCloser>;

struct CertCloser {
  void operator()(PCCERT_CONTEXT c) const { ::CertFreeCertificateContext(c); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertCloser>;

struct ChainCloser {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { ::CertFreeCertificateChain(c); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainCloser>;

// WinHTTP's own codes have no system message.
std::string error_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out (os error 12002)";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved (os error 12007)";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect to the server (os error 12029)";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset (os error 12030)";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the secure connection failed: the server certificate is invalid (os error 12175)";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "the secure connection failed (os error 12157)";
    default: return win32::error_text(code);
  }
}
std::string last_error_text() { return error_text(::GetLastError()); }

// The certificates of a PEM text in a memory store.
Result<Store> root_store(const std::string& pem) {
  Store store(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) return err("cannot create a certificate store: " + win32::last_error_text());
  static const std::string begin = "-----BEGIN CERTIFICATE-----";
  static const std::string end = "-----END CERTIFICATE-----";
  std::size_t pos = 0, count = 0;
  while ((pos = pem.find(begin, pos)) != std::string::npos) {
    const std::size_t stop = pem.find(end, pos);
    if (stop == std::string::npos) break;
    const std::string block = pem.substr(pos, stop + end.size() - pos);
    pos = stop + end.size();
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block.data(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                                nullptr))
      continue;
    std::string der(size, '\0');
    if (!::CryptStringToBinaryA(block.data(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER,
                                reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
      continue;
    if (::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                           size, CERT_STORE_ADD_USE_EXISTING, nullptr))
      ++count;
  }
  if (count == 0) return err("no trusted root certificate");
  return store;
}

// A chain engine whose only trusted roots are `roots`. Layouts of the configuration without the
// last field are tried too; one without the exclusive root never is.
Result<Engine> exclusive_engine(HCERTSTORE roots) {
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.hExclusiveRoot = roots;
  for (DWORD size : {DWORD(sizeof config), DWORD(offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags))}) {
    config.cbSize = size;
    HCERTCHAINENGINE engine = nullptr;
    if (::CertCreateCertificateChainEngine(&config, &engine)) return Engine(engine);
  }
  return err("cannot check the server certificate: " + win32::last_error_text());
}

// The request's server certificate chains up to one of `roots`, is valid now for server
// authentication, and names `host`.
Result<void> check_server_certificate(HINTERNET request, HCERTSTORE roots, const std::wstring& host) {
  PCCERT_CONTEXT raw = nullptr;
  DWORD size = sizeof raw;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || !raw)
    return err("the server sent no certificate");
  Cert cert(raw);

  auto engine = exclusive_engine(roots);
  if (!engine) return err(engine.error());

  LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
  PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
  // The intermediates the server sent are in the certificate's own store; nothing is fetched.
  if (!::CertGetCertificateChain(engine->get(), cert.get(), nullptr, cert->hCertStore, &para,
                                 CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &raw_chain))
    return err("cannot check the server certificate: " + win32::last_error_text());
  Chain chain(raw_chain);

  std::wstring name = host;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status))
    return err("cannot check the server certificate: " + win32::last_error_text());
  if (status.dwError != 0) return err("the server certificate is not trusted: " + win32::error_text(status.dwError));
  if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR)
    return err("the server certificate is not trusted (chain status " + std::to_string(chain->TrustStatus.dwErrorStatus) +
               ")");
  // The chain ends in one of ours, whatever the engine made of it.
  const CERT_SIMPLE_CHAIN* simple = chain->cChain ? chain->rgpChain[0] : nullptr;
  if (!simple || simple->cElement == 0) return err("the server certificate is not trusted: no chain");
  PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
  Cert ours(::CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, top, nullptr));
  if (!ours) return err("the server certificate is not trusted: its root is not one of the updater's");
  return {};
}

std::optional<std::wstring> query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

std::optional<std::uint64_t> parse_length(const std::wstring& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    n = n * 10 + std::uint64_t(c - L'0');
  }
  return n;
}

// A redirect target against the URL it came from: absolute, or a path on the same origin.
std::string resolve_location(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const std::size_t authority = base.find("://") + 3;
  const std::size_t path = base.find('/', authority);
  const std::string origin = base.substr(0, path);
  if (location.starts_with("//")) return base.substr(0, authority - 2) + location;
  if (location.starts_with("/")) return origin + location;
  std::string dir = path == std::string::npos ? "/" : base.substr(path, base.find_first_of("?#", path) - path);
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + location;
}

struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

std::optional<Target> crack(const std::string& url) {
  const std::wstring wide = win32::widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = DWORD(-1);
  parts.dwHostNameLength = DWORD(-1);
  parts.dwUrlPathLength = DWORD(-1);
  parts.dwExtraInfoLength = DWORD(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), DWORD(wide.size()), 0, &parts)) return std::nullopt;
  if (parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwHostNameLength == 0) return std::nullopt;
  Target t;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) {
    std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    t.path += extra.substr(0, extra.find(L'#'));
  }
  if (t.path.empty()) t.path = L"/";
  return t;
}

Internet open_session(const std::string& user_agent) {
  const std::wstring agent = win32::widen(user_agent);
  Internet session(::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session)
    session.reset(::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return session;
  // Connect within 30 s; a transfer silent for a minute counts as no answer.
  ::WinHttpSetTimeouts(session.get(), 0, 30000, 60000, 60000);
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  return session;
}

// Per-operation limits of WinHTTP, none longer than what is left until the deadline.
bool limit_to(HINTERNET request, const HttpControl& control) {
  int connect = 30000, io = 60000;
  if (control.deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*control.deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    connect = int(std::min<long long>(connect, left));
    io = int(std::min<long long>(io, left));
  }
  ::WinHttpSetTimeouts(request, connect, connect, io, io);
  return true;
}

// The certificate check, run by WinHTTP once the connection is made and before the request is
// sent: a failure closes the request there, so nothing of it reaches the peer.
struct SendCheck {
  HCERTSTORE roots = nullptr;
  std::wstring host;
  std::optional<std::string> refusal;
  bool checked = false;
  bool closed = false;
};

void CALLBACK on_status(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !context) return;
  auto* check = reinterpret_cast<SendCheck*>(context);
  if (check->checked) return;
  check->checked = true;
  if (auto trusted = check_server_certificate(request, check->roots, check->host); !trusted) {
    check->refusal = trusted.error() + " (checked as the request was about to be sent)";
    check->closed = true;
    ::WinHttpCloseHandle(request);
  }
}

}  // namespace

bool is_https_url(const std::string& url) { return crack(url).has_value(); }

Result<HttpResponse> https_get(const std::string& url, const std::string& accept, const std::string& user_agent,
                               const std::string& roots_pem, std::size_t max_body, const HttpProgress* progress,
                               const HttpControl& control) {
  if (!is_https_url(url)) return err("refusing " + url + ": only https URLs are allowed");
  auto failed = [&](const std::string& detail) { return err("request to " + url + " failed: " + detail); };
  // A WinHTTP call that failed: the stop or the deadline, when they caused it, else its error.
  auto call_failed = [&]() {
    const DWORD code = ::GetLastError();
    if (control.stop && control.stop->requested()) return err("request to " + url + " was stopped");
    if (code == ERROR_WINHTTP_TIMEOUT || (control.deadline && std::chrono::steady_clock::now() >= *control.deadline))
      return failed("timed out");
    return failed(error_text(code));
  };
  auto roots = root_store(roots_pem);
  if (!roots) return failed(roots.error());
  Internet session = open_session(user_agent);
  if (!session) return failed(last_error_text());
  const std::wstring headers = win32::widen("Accept: " + accept);

  std::string current = url;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    const auto target = crack(current);
    if (!target) return failed("redirected to " + current + ", which is not an https URL");
    Internet connection(::WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
    if (!connection) return failed(last_error_text());
    SendCheck check{roots->get(), target->host, std::nullopt};
    Internet request(::WinHttpOpenRequest(connection.get(), L"GET", target->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request) return failed(last_error_text());
    // Closed by the certificate check: not closed here again.
    struct Release {
      Internet& request;
      SendCheck& check;
      ~Release() {
        if (check.closed) (void)request.release();
      }
    } release{request, check};
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
    // The system's root store does not decide: an unknown root passes the handshake and the
    // chain is then checked against ours. Name and validity are checked by both.
    DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security);
    if (::WinHttpSetStatusCallback(request.get(), on_status, WINHTTP_CALLBACK_STATUS_SENDING_REQUEST, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK)
      return failed(last_error_text());
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&check);
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context))
      return failed(last_error_text());
    if (!limit_to(request.get(), control)) return failed("timed out");
    const BOOL sent = ::WinHttpSendRequest(request.get(), headers.c_str(), DWORD(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, context);
    if (check.refusal) return failed(*check.refusal);
    if (!sent) return call_failed();
    // A WinHTTP that did not report the sending: the check all the same, before any answer is read.
    if (!check.checked) {
      if (auto trusted = check_server_certificate(request.get(), roots->get(), target->host); !trusted)
        return failed(trusted.error());
    }
    if (!limit_to(request.get(), control)) return failed("timed out");
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) return call_failed();

    DWORD status = 0, size = sizeof status;
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return failed(last_error_text());
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      const auto location = query_text(request.get(), WINHTTP_QUERY_LOCATION);
      if (!location) return failed("a redirect without a location");
      current = resolve_location(current, win32::narrow(*location));
      continue;
    }

    const bool success = status >= 200 && status < 300;
    const auto length_text = query_text(request.get(), WINHTTP_QUERY_CONTENT_LENGTH);
    const auto length = length_text ? parse_length(*length_text) : std::nullopt;
    if (length && *length > max_body) return err("the answer from " + url + " is too large");
    bool started = false;
    auto start = [&] {
      if (started || !success || !progress) return;
      started = true;
      if (progress->started) progress->started(length);
    };

    HttpResponse response;
    response.status = long(status);
    std::uint8_t buf[65536];
    std::size_t received = 0;
    for (;;) {
      if (control.stop && control.stop->requested()) return err("request to " + url + " was stopped");
      if (!limit_to(request.get(), control)) return failed("timed out");
      DWORD n = 0;
      if (!::WinHttpReadData(request.get(), buf, sizeof buf, &n)) return call_failed();
      if (n == 0) break;
      if (received + n > max_body) return err("the answer from " + url + " is too large");
      start();
      received += n;
      if (control.sink && success) {
        if (auto r = control.sink({buf, n}); !r) return err(r.error());
      } else {
        response.body.insert(response.body.end(), buf, buf + n);
      }
      if (started && progress->chunk) progress->chunk(n);
    }
    start();  // an empty 2xx body
    return response;
  }
  return failed("more than " + std::to_string(kMaxRedirects) + " redirects");
}

}  // namespace shell::updater
