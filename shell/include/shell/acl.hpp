#pragma once
// The access check for command calls from a page.
//
// A call passes when:
//   - its name is `unchecked_name` (the channel-data fetch), or
//   - its name does not begin with "plugin:" and the grants leave the program's own commands
//     unchecked, or
//   - its name is not denied and one of its allowed entries matches the calling page (local
//     origin, or a remote URL pattern) and the calling web view or window label.
// A refused call is answered with acl_refusal(name); the file service checks paths itself.
#include <string>
#include <string_view>

#include "shell/context.hpp"
#include "shell/ipc.hpp"

namespace shell {

bool acl_allows(const ResolvedGrants& grants, const CommandCall& call, std::string_view unchecked_name = {});

// "Command " + name + " not allowed by ACL"
std::string acl_refusal(std::string_view name);

// Glob match of a label or URL: "*" any run of characters, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace shell
