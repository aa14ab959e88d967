#pragma once
#include <memory>
#include <string>

#include "shell/platform.hpp"

namespace shell::linux_backend {

// The Linux platform services: the GTK file chooser (open and save), the GTK message box, and the Secret Service (libsecret) as the
// protected secret store, with the secrets filed under `app_identifier`. There is no fallback:
// without a reachable Secret Service every secret operation fails.
std::unique_ptr<Platform> make_platform(std::string app_identifier);
std::unique_ptr<Platform> make_platform();

// The name patterns of an extension for the GTK file chooser, whose matching is case-sensitive:
// "xlsx" -> "*.[xX][lL][sS][xX]".
std::string case_insensitive_pattern(const std::string& extension);

}  // namespace shell::linux_backend
