#pragma once
// Process-wide pieces of the operating system that the portable core needs (app_<os>.cpp).
#include <string>

#include "shell/result.hpp"

namespace shell {

// Sets the variable in the process environment; the system's error text when it cannot.
Result<void> set_environment_variable(const std::string& name, const std::string& value);

}  // namespace shell
