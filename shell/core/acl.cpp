#include "shell/acl.hpp"

namespace shell {

bool acl_allows(const ResolvedGrants& grants, const CommandCall& call) {
  (void)grants;
  (void)call;
  return false;
}

}  // namespace shell
