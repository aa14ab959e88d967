#pragma once
// Pieces of the application context that the build generates (tools/).
#include <string_view>

#include "shell/context.hpp"

namespace pelmora::generated {

shell::AppConfig app_config();
const shell::FileTable& embedded_files();
shell::ResolvedGrants resolved_grants();
std::string_view permission_manifests();
shell::Icon window_icon();

}  // namespace pelmora::generated
