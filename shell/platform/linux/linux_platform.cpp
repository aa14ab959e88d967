#include "linux_platform.hpp"

namespace shell::linux_backend {
namespace {

class StubPlatform final : public Platform {
 public:
  void open_dialog(const OpenDialogOptions&, std::function<void(std::optional<std::vector<std::string>>)> done) override {
    done(std::nullopt);
  }
  Result<std::optional<std::string>> secret_load(const std::string&) override { return err("no secret store"); }
  Result<void> secret_save(const std::string&, const std::string&) override { return err("no secret store"); }
  Result<void> secret_clear(const std::string&) override { return err("no secret store"); }
};

}  // namespace

std::unique_ptr<Platform> make_platform() { return std::make_unique<StubPlatform>(); }

}  // namespace shell::linux_backend
