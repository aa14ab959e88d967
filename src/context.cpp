#include "context.hpp"

#include "generated.hpp"

namespace pelmora {

shell::AppContext generate_context() {
  shell::AppConfig config = generated::app_config();
  const shell::FileTable& files = generated::embedded_files();
  shell::PackageInfo package = generated::package_info();
  shell::ResolvedGrants grants = generated::resolved_grants();

  shell::AppContext context;
  context.pattern = config.pattern;
  context.config = std::move(config);
  context.files = &files;
  context.package = std::move(package);
  context.grants = std::move(grants);
  context.permission_manifests = generated::permission_manifests();
  context.window_icon = generated::window_icon();
  return context;
}

}  // namespace pelmora
