#pragma once
// How the local origin answers a request: which file of the embedded table, with which type.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace shell {

struct ServedFile {
  std::string key;           // the table key that was served, e.g. "/docs/index.html"
  Bytes bytes;               // decompressed content
  std::string content_type;  // e.g. "text/html"
};

// The table key a request starts from: the URL's path (scheme, host, query and fragment
// dropped), one trailing "/" removed, percent-escapes decoded, leading "/"s folded into one;
// "/index.html" when nothing is left. Accepts a full URL ("pelmora://localhost/docs/?x") or a
// path ("/docs/?x").
std::string request_key(std::string_view url);

// The type of a served file: ".svg" by name, otherwise by content (fonts as
// "application/font-woff"), falling back to the extension when the content tells nothing.
std::string content_type_for(std::string_view key, std::span<const std::uint8_t> bytes);

// Looks up key, key + ".html", key + "/index.html", then "/index.html", and serves the first one
// found. Nothing only when not even "/index.html" can be served.
std::optional<ServedFile> serve(const FileTable& files, std::string_view url);

}  // namespace shell
