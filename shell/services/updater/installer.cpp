// The part of the hand-over that every platform shares: the installer out of the download.
#include "installer.hpp"

namespace shell::updater {
namespace {

bool safe_name(const std::string& n) {
  if (n.empty() || n.front() == '.' || n.size() > 128) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

}  // namespace

std::string url_file_name(const std::string& url) {
  auto path = url.substr(0, url.find_first_of("?#"));
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

SignedData signed_data(Staging& staging) {
  SignedData d;
  d.pieces = [&staging](const std::function<void(std::span<const std::uint8_t>)>& piece) -> Result<void> {
    Bytes buf(std::size_t(1) << 16);
    for (std::uint64_t at = 0; at < staging.size();) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), staging.size() - at));
      if (auto r = staging.read(at, {buf.data(), n}); !r) return r;
      piece({buf.data(), n});
      at += n;
    }
    return {};
  };
  d.whole = [&staging](const std::function<void(std::span<const std::uint8_t>)>& use) { return staging.whole(use); };
  return d;
}

Result<std::string> install(Staging& staging, const std::string& url, const std::vector<std::string>& args,
                            const LaunchHooks& hooks) {
  std::uint8_t head[4] = {};
  const auto head_size = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, staging.size()));
  if (auto r = staging.read(0, {head, head_size}); !r) return err(r.error());
  std::string name;
  bool unpacked = looks_like_zip({head, head_size});
  if (unpacked) {
    ZipSource zip{staging.size(), [&staging](std::uint64_t at, std::span<std::uint8_t> out) { return staging.read(at, out); }};
    auto member = unzip_first_file(zip, [&staging](std::span<const std::uint8_t> p) { return staging.write_unpacked(p); });
    if (!member) return err(member.error());
    name = std::move(*member);
  } else {
    name = url_file_name(url);
  }
  if (!safe_name(name)) name = "installer";
  return staging.start(name, unpacked, args, hooks);
}

Result<std::string> launch_installer(Bytes downloaded, const std::string& url, const std::string& temp_dir,
                                     const std::vector<std::string>& args, const LaunchHooks& hooks) {
  auto staging = Staging::create(temp_dir);
  if (!staging) return err(staging.error());
  if (auto r = (*staging)->write(downloaded); !r) return err(r.error());
  return install(**staging, url, args, hooks);
}

}  // namespace shell::updater
