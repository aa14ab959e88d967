#pragma once
// The access check for service calls.
#include "shell/context.hpp"
#include "shell/ipc.hpp"

namespace shell {

// True when the grants let this call through to its service.
bool acl_allows(const ResolvedGrants& grants, const CommandCall& call);

}  // namespace shell
