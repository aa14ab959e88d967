// The update feed's answer: the release record as the updater reads it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/json_io.hpp"
#include "shell/services/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = shell::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record.ok()) return 0;
  auto release = shell::updater::parse_release(std::move(*record));
  if (!release.ok()) return 0;
  // A leading "v" is no semantic version.
  const auto& raw = release->raw;
  const auto version = raw.contains("version") ? raw["version"] : raw["name"];
  if (version.get_ref<const std::string&>().starts_with('v')) std::abort();
  auto entry = shell::updater::entry_for(*release, "linux-x86_64");
  if (release->direct && !entry.ok()) std::abort();
  if (release->pub_date && !shell::updater::is_rfc3339(*release->pub_date)) std::abort();
  (void)shell::to_json_text(release->raw);
  return 0;
}
