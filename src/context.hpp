#pragma once
// The application context, assembled once at start-up on the context thread.
#include "shell/context.hpp"

namespace pelmora {

shell::AppContext generate_context();

}  // namespace pelmora

namespace pelmora::generated {

// The package information compiled from config/app.json (tools/gen_config).
shell::PackageInfo package_info();

}  // namespace pelmora::generated
