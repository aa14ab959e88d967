// The base folders on Windows. Only the executable's folder so far; the application and
// download folders are not resolved yet and admit nothing.
#include "shell/app.hpp"
#include "shell/services/fs.hpp"

namespace shell {

BaseDirs resolve_base_dirs(std::string_view) {
  BaseDirs d;
  if (auto dir = resource_dir()) d.resource = dir->generic_string();
  return d;
}

}  // namespace shell
