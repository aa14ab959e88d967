// The shell's standard services. They answer the few operations the pages may need of them and
// refuse the rest with a clear error.
#include "shell/app.hpp"

namespace shell {
namespace {

class StandardService : public Service {
 public:
  explicit StandardService(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }
  Result<void> init(ServiceHost& host, const Json&) override {
    host_ = &host;
    return {};
  }
  void call(std::string_view operation, CommandCall call) override {
    if (auto value = answer(operation)) return call.resolve(*value);
    call.reject("operation " + std::string(operation) + " of the " + std::string(name_) +
                " service is not available");
  }

 protected:
  virtual std::optional<Json> answer(std::string_view) { return std::nullopt; }
  ServiceHost* host_ = nullptr;

 private:
  std::string_view name_;
};

class AppInfoService final : public StandardService {
 public:
  AppInfoService() : StandardService("app") {}

 protected:
  std::optional<Json> answer(std::string_view op) override {
    const auto& config = host_->context().config;
    if (op == "version") return Json(config.version);
    if (op == "name") return Json(config.product_name);
    if (op == "identifier") return Json(config.identifier);
    return std::nullopt;
  }
};

}  // namespace

const std::vector<std::string_view>& standard_service_names() {
  static const std::vector<std::string_view> names = {
      "path", "event", "window", "webview", "app", "resources", "image", "menu", "channel"};
  return names;
}

std::vector<std::unique_ptr<Service>> make_standard_services() {
  std::vector<std::unique_ptr<Service>> out;
  for (auto name : standard_service_names()) {
    if (name == "app")
      out.push_back(std::make_unique<AppInfoService>());
    else
      out.push_back(std::make_unique<StandardService>(name));
  }
  return out;
}

}  // namespace shell
