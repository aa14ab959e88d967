// The updater service: check the feed, download and verify, hand over to the installer.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "http.hpp"
#include "installer.hpp"
#include "shell/args.hpp"
#include "shell/json_io.hpp"
#include "shell/resources.hpp"
#include "shell/router.hpp"
#include "shell/services/updater.hpp"

namespace shell {
namespace {

using updater::Release;
using updater::ReleaseEntry;
using updater::Version;

constexpr std::size_t kMaxRecord = std::size_t(16) << 20;

// Kept in the shared resource table, so that its id is never one of another service's and the
// page can end it with "plugin:resources|close".
struct PendingUpdate final : Resource {
  Release release;
  ReleaseEntry entry;
  std::optional<Bytes> verified;  // set by `download`
};

struct State {
  ServiceHost* host = nullptr;
  UpdaterOptions options;
  std::vector<std::string> endpoints;
  std::string pubkey_b64;
  Version current;
  std::string current_text;
  std::string user_agent;

  std::mutex mu;

  const std::string& roots() const {
    static const std::string compiled(updater::compiled_root_certificates());
    return options.root_certificates ? *options.root_certificates : compiled;
  }
};

Result<std::optional<Json>> run_check(State& s) {
  std::string last_error = "no update endpoint is configured";
  for (const auto& endpoint : s.endpoints) {
    auto resp = updater::https_get(endpoint, "application/json", s.user_agent, s.roots(), kMaxRecord, nullptr);
    if (!resp) {
      last_error = resp.error();
      continue;
    }
    if (resp->status == 204) return std::optional<Json>();
    if (resp->status < 200 || resp->status > 299) {
      last_error = "the update endpoint " + endpoint + " answered with status " + std::to_string(resp->status);
      continue;
    }
    auto body = parse_json(std::string_view(reinterpret_cast<const char*>(resp->body.data()), resp->body.size()));
    if (!body) {
      last_error = "invalid release record: the answer from " + endpoint + " is " + body.error();
      continue;
    }
    auto release = updater::parse_release(std::move(*body));
    if (!release) {
      last_error = release.error();
      continue;
    }
    if (updater::compare(release->version, s.current) <= 0) return std::optional<Json>();
    auto entry = updater::entry_for(*release, s.options.target);
    if (!entry) return err(entry.error());

    auto p = std::make_shared<PendingUpdate>();
    Json handle = {{"currentVersion", s.current_text},
                   {"version", release->version.to_string()},
                   {"date", release->pub_date ? Json(*release->pub_date) : Json(nullptr)},
                   {"body", release->notes ? Json(*release->notes) : Json(nullptr)}};
    handle["rawJson"] = std::move(release->raw);
    p->release = std::move(*release);
    p->entry = std::move(*entry);
    auto rid = ResourceTable::global().add(std::move(p));
    if (!rid) return err(rid.error());
    handle["rid"] = *rid;
    return std::optional<Json>(std::move(handle));
  }
  return err(last_error);
}

// Downloads the entry's installer with progress on the channel and verifies its signature.
Result<Bytes> run_download(State& s, const PendingUpdate& u, std::optional<std::uint32_t> channel) {
  auto send = [&s, channel](Json msg) {
    if (!channel) return;
    ServiceHost* host = s.host;
    std::uint32_t id = *channel;
    host->post_main([host, id, msg = std::move(msg)] { host->send_channel(id, msg); });
  };
  updater::HttpProgress progress;
  progress.started = [&](std::optional<std::uint64_t> len) {
    send({{"event", "Started"}, {"data", {{"contentLength", len ? Json(*len) : Json(nullptr)}}}});
  };
  progress.chunk = [&](std::size_t n) { send({{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };

  auto resp = updater::https_get(u.entry.url, "application/octet-stream", s.user_agent, s.roots(), updater::kMaxInstallerSize,
                                 &progress);
  if (!resp) return err(resp.error());
  if (resp->status < 200 || resp->status > 299)
    return err("the download " + u.entry.url + " answered with status " + std::to_string(resp->status));
  send({{"event", "Finished"}});

  auto key = updater::base64_decode(s.pubkey_b64);
  if (!key) return err("invalid public key: not Base64");
  auto sig = updater::base64_decode(u.entry.signature);
  if (!sig) return err("invalid signature: not Base64");
  if (auto v = updater::verify_minisign(resp->body, *sig, *key); !v) return err(v.error());
  return std::move(resp->body);
}

// Never returns once the installer is written: the program ends with exit code 0.
Result<void> run_install(State& s, const PendingUpdate& u, Bytes verified) {
  auto installer = updater::prepare_installer(std::move(verified), u.entry.url);
  if (!installer) return err(installer.error());
  std::vector<std::string> args;
  const auto& all = s.host->args();
  if (all.size() > 1) args.assign(all.begin() + 1, all.end());
  auto started = updater::launch_installer(*installer, s.options.temp_dir, args);
  if (!started) std::fprintf(stderr, "updater: %s\n", started.error().c_str());
  s.host->exit(0);
  std::abort();  // exit() does not return
}

Result<std::uint32_t> read_rid(const Json& args) {
  auto it = args.is_object() ? args.find("rid") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
    return err("invalid args `rid`: expected a resource id");
  return it->get<std::uint32_t>();
}

Result<std::uint32_t> read_channel(const Json& args) {
  auto it = args.find("onEvent");
  auto id = it == args.end() ? std::nullopt : channel_id(*it);
  if (!id) return err("invalid args `onEvent`: expected a channel");
  return *id;
}

class UpdaterService final : public Service {
 public:
  explicit UpdaterService(UpdaterOptions options) : state_(std::make_shared<State>()) {
    if (options.target.empty()) options.target = updater::platform_key();
    state_->options = std::move(options);
  }

  std::string_view name() const override { return "updater"; }

  Result<void> init(ServiceHost& host, const Json& settings) override {
    State& s = *state_;
    s.host = &host;
    if (!settings.is_object()) return err("updater: no settings in the configuration");
    auto eps = settings.find("endpoints");
    if (eps == settings.end() || !eps->is_array() || eps->empty())
      return err("updater: `endpoints` must be a list of addresses");
    for (const auto& e : *eps) {
      if (!e.is_string()) return err("updater: `endpoints` must be a list of addresses");
      s.endpoints.push_back(e.get<std::string>());
    }
    auto key = settings.find("pubkey");
    if (key == settings.end() || !key->is_string()) return err("updater: `pubkey` is missing");
    s.pubkey_b64 = key->get<std::string>();
    s.current_text = host.context().config.version;
    auto v = updater::parse_version(s.current_text);
    if (!v) return err("updater: the program's version: " + v.error());
    s.current = std::move(*v);
    s.user_agent = "pelmora-updater/" + s.current_text;
    return {};
  }

  void call(std::string_view operation, CommandCall call) override {
    auto state = state_;
    if (!state->host) {
      call.reject("updater is not initialised");
      return;
    }
    const Json* args = std::get_if<Json>(&call.args);
    static const Json empty = Json::object();
    if (!args || args->is_null()) args = &empty;

    if (operation == "check") {
      std::thread([state, call = std::move(call)] {
        auto r = run_check(*state);
        if (!r) call.reject(r.error());
        else call.resolve(r->has_value() ? std::move(**r) : Json(nullptr));
      }).detach();
      return;
    }

    bool download = operation == "download" || operation == "download_and_install";
    bool install = operation == "install" || operation == "download_and_install";
    if (!download && !install) {
      call.reject(command_not_found("plugin:updater|" + std::string(operation)));
      return;
    }
    auto rid = read_rid(*args);
    if (!rid) return call.reject(rid.error());
    std::optional<std::uint32_t> channel;
    if (download) {
      auto ch = read_channel(*args);
      if (!ch) return call.reject(ch.error());
      channel = *ch;
    }
    std::shared_ptr<PendingUpdate> update = ResourceTable::global().get<PendingUpdate>(*rid);
    if (!update) return call.reject("resource id " + std::to_string(*rid) + " is invalid");

    std::thread([state, update, download, install, channel, call = std::move(call)] {
      Bytes bytes;
      if (download) {
        auto d = run_download(*state, *update, channel);
        if (!d) return call.reject(d.error());
        bytes = std::move(*d);
      } else {
        std::lock_guard lock(state->mu);
        if (!update->verified) return call.reject("the update has not been downloaded");
        bytes = *update->verified;
      }
      if (!install) {
        {
          std::lock_guard lock(state->mu);
          update->verified = std::move(bytes);
        }
        return call.resolve(nullptr);
      }
      auto r = run_install(*state, *update, std::move(bytes));
      call.reject(r.error());
    }).detach();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

namespace updater {

std::string platform_key() {
  std::string os = SHELL_PLATFORM_OS;
#if defined(__x86_64__) || defined(_M_X64)
  return os + "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return os + "-aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return os + "-i686";
#else
  return os + "-unknown";
#endif
}

}  // namespace updater

std::unique_ptr<Service> make_updater_service() { return make_updater_service(UpdaterOptions{}); }
std::unique_ptr<Service> make_updater_service(UpdaterOptions options) {
  return std::make_unique<UpdaterService>(std::move(options));
}

}  // namespace shell
