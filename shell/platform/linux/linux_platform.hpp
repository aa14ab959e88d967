#pragma once
#include <memory>

#include "shell/platform.hpp"

namespace shell::linux_backend {

// The Linux platform services: GTK file chooser, Secret Service.
std::unique_ptr<Platform> make_platform();

}  // namespace shell::linux_backend
