// The shell's standard services. They answer the few operations the pages may need of them and
// refuse the rest with a clear error.
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/resources.hpp"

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

// Ends a resource a service handed to the page ({rid}).
class ResourcesService final : public StandardService {
 public:
  ResourcesService() : StandardService("resources") {}
  void call(std::string_view operation, CommandCall call) override {
    if (operation != "close") return StandardService::call(operation, std::move(call));
    auto rid = arg_json(call, "rid");
    if (!rid) return call.reject(rid.error());
    if (!rid->is_number_integer() || rid->get<std::int64_t>() < 0 || rid->get<std::uint64_t>() > UINT32_MAX)
      return call.reject(args_error(call.name, "rid", type_detail(*rid, "a resource id")));
    if (!ResourceTable::global().close(rid->get<std::uint32_t>()))
      return call.reject("resource id " + std::to_string(rid->get<std::uint64_t>()) + " is invalid");
    call.resolve(nullptr);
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
    else if (name == "resources")
      out.push_back(std::make_unique<ResourcesService>());
    else
      out.push_back(std::make_unique<StandardService>(name));
  }
  return out;
}

}  // namespace shell
