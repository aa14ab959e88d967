// Stand-in until the capability is resolved at build time: no service call is granted.
#include "generated.hpp"

namespace pelmora::generated {
shell::ResolvedGrants resolved_grants() { return {}; }
std::string_view permission_manifests() { return "{}"; }
}  // namespace pelmora::generated
