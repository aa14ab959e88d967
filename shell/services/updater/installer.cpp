// The part of the hand-over that every platform shares: the installer out of the download.
#include "installer.hpp"

#include "shell/services/updater.hpp"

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

std::string url_file_name(const std::string& url) {
  auto path = url.substr(0, url.find_first_of("?#"));
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

}  // namespace

Result<Installer> unpack_installer(Bytes downloaded, const std::string& url) {
  Installer inst;
  if (looks_like_zip(downloaded)) {
    auto member = unzip_first_file(downloaded);
    if (!member) return err(member.error());
    inst.file_name = member->name;
    inst.data = std::move(member->data);
  } else {
    inst.file_name = url_file_name(url);
    inst.data = std::move(downloaded);
  }
  if (!safe_name(inst.file_name)) inst.file_name = "installer";
  return inst;
}

}  // namespace shell::updater
