// HTTPS GET through WinHTTP.
#include <windows.h>
#include <winhttp.h>

#include "http.hpp"
#include "shell/win32_text.hpp"

namespace shell::updater {

bool is_https_url(const std::string& url) {
  const std::wstring wide = win32::widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = DWORD(-1);
  parts.dwHostNameLength = DWORD(-1);
  parts.dwUrlPathLength = DWORD(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), DWORD(wide.size()), 0, &parts)) return false;
  return parts.nScheme == INTERNET_SCHEME_HTTPS && parts.dwHostNameLength > 0;
}

Result<HttpResponse> https_get(const std::string& url, const std::string&, const std::string&, const std::string&,
                               std::size_t, const HttpProgress*) {
  if (!is_https_url(url)) return err("refusing " + url + ": only https URLs are allowed");
  return err("request to " + url + " failed: HTTPS is not available on Windows yet");
}

}  // namespace shell::updater
