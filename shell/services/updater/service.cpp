// The updater service: check the feed, download into the installer's private folder, verify
// from there, hand over to the installer.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "http.hpp"
#include "installer.hpp"
#include "shell/args.hpp"
#include "shell/json_io.hpp"
#include "shell/resources.hpp"
#include "shell/router.hpp"
#include "shell/services/fs.hpp"
#include "shell/services/updater.hpp"

namespace shell {
namespace {

using updater::InstanceLock;
using updater::Release;
using updater::ReleaseEntry;
using updater::Staging;
using updater::StopFlag;
using updater::Version;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxRecord = std::size_t(16) << 20;

// Kept in the shared resource table, so that its id is never one of another service's and the
// page can end it with "plugin:resources|close".
struct PendingUpdate final : Resource {
  Release release;
  ReleaseEntry entry;
  // Guarded by State::mu.
  bool busy = false;                   // a download or an install runs
  std::unique_ptr<Staging> verified;   // set by `download`: the verified download in its folder
};

struct State {
  ServiceHost* host = nullptr;
  UpdaterOptions options;
  std::vector<std::string> endpoints;
  std::string pubkey_b64;
  Version current;
  std::string current_text;
  std::string user_agent;
  std::string lock_dir;

  std::mutex mu;
  // Guarded by mu: the check that runs (a new one stops it); versions whose installer could not
  // be written or started in this run, with why; why this run updates no more.
  std::shared_ptr<StopFlag> running_check;
  std::map<std::string, std::string> failed_versions;
  std::optional<std::string> skip;
  // The instance lock while downloads or installs of this process hold it.
  std::unique_ptr<InstanceLock> lock;
  int lock_users = 0;

  const std::string& roots() const {
    static const std::string compiled(updater::compiled_root_certificates());
    return options.root_certificates ? *options.root_certificates : compiled;
  }
};

constexpr const char* kOtherInstance =
    "another instance of the program is updating it: this one skips the update until it is started again";

// Holds the instance lock for one download or install of this process.
class LockUse {
 public:
  static Result<LockUse> take(State& s) {
    std::lock_guard lock(s.mu);
    if (s.skip) return err(*s.skip);
    if (s.lock_users == 0) {
      auto l = InstanceLock::try_acquire(s.lock_dir);
      if (!l) return err("cannot take the update lock: " + l.error());
      if (!*l) {
        s.skip = kOtherInstance;
        return err(kOtherInstance);
      }
      s.lock = std::move(*l);
    }
    ++s.lock_users;
    return LockUse(s);
  }
  LockUse(LockUse&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  ~LockUse() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    if (--s_->lock_users == 0) s_->lock.reset();
  }

 private:
  explicit LockUse(State& s) : s_(&s) {}
  State* s_;
};

Result<std::optional<Json>> run_check(State& s, const StopFlag& stop) {
  std::string last_error = "no update endpoint is configured";
  updater::HttpControl control;
  control.deadline = Clock::now() + s.options.check_timeout;
  control.stop = &stop;
  for (const auto& endpoint : s.endpoints) {
    auto resp = updater::https_get(endpoint, "application/json", s.user_agent, s.roots(), kMaxRecord, nullptr, control);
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
    {
      std::lock_guard lock(s.mu);
      const auto failed = s.failed_versions.find(release->version.to_string());
      if (failed != s.failed_versions.end())
        return err("the update to " + failed->first + " could not be started in this run: " + failed->second);
    }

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

// Downloads the entry's installer into a new private folder, with progress on the channel, and
// verifies its signature from the written file.
Result<std::unique_ptr<Staging>> run_download(State& s, const PendingUpdate& u, std::optional<std::uint32_t> channel) {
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

  auto key = updater::base64_decode(s.pubkey_b64);
  if (!key) return err("invalid public key: not Base64");
  auto sig = updater::base64_decode(u.entry.signature);
  if (!sig) return err("invalid signature: not Base64");

  auto staging = Staging::create(s.options.temp_dir);
  if (!staging) return err(staging.error());
  updater::HttpControl control;
  control.deadline = Clock::now() + s.options.download_timeout;
  control.sink = [&staging](std::span<const std::uint8_t> piece) { return (*staging)->write(piece); };
  auto resp = updater::https_get(u.entry.url, "application/octet-stream", s.user_agent, s.roots(), updater::kMaxInstallerSize,
                                 &progress, control);
  if (!resp) return err(resp.error());
  if (resp->status < 200 || resp->status > 299)
    return err("the download " + u.entry.url + " answered with status " + std::to_string(resp->status));
  send({{"event", "Finished"}});
  if (auto v = updater::verify_minisign(updater::signed_data(**staging), *sig, *key); !v) return err(v.error());
  return std::move(*staging);
}

// Never returns once the installer has started: the program ends with exit code 0. A failure
// removes what was written, and this version is not tried again in this run.
Result<void> run_install(State& s, const PendingUpdate& u, std::unique_ptr<Staging> verified) {
  std::vector<std::string> args;
  const auto& all = s.host->args();
  if (all.size() > 1) args.assign(all.begin() + 1, all.end());
  updater::LaunchHooks hooks;
  hooks.before_start = s.options.before_start;
  auto started = updater::install(*verified, u.entry.url, args, hooks);
  if (!started) {
    verified.reset();
    std::lock_guard lock(s.mu);
    s.failed_versions[u.release.version.to_string()] = started.error();
    return err(started.error());
  }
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
    s.lock_dir = s.options.lock_dir.empty() ? resolve_base_dirs(host.context().config.identifier).app_local_data
                                            : s.options.lock_dir;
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
      auto stop = std::make_shared<StopFlag>();
      {
        std::lock_guard lock(state->mu);
        if (state->skip) return call.reject(*state->skip);
        if (state->running_check) state->running_check->request();
        state->running_check = stop;
      }
      std::thread([state, stop, call = std::move(call)] {
        auto r = run_check(*state, *stop);
        {
          std::lock_guard lock(state->mu);
          if (state->running_check == stop) state->running_check.reset();
        }
        if (stop->requested()) call.reject("the update check was replaced by a newer check");
        else if (!r) call.reject(r.error());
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

    {
      std::lock_guard lock(state->mu);
      if (update->busy) return call.reject("the update is already being downloaded or installed");
      if (!download && !update->verified) return call.reject("the update has not been downloaded");
      update->busy = true;
    }
    std::thread([state, update, download, install, channel, call = std::move(call)] {
      // The lock and a failed download's folder are gone before the answer.
      auto work = [&]() -> std::optional<std::string> {
        auto lock = LockUse::take(*state);
        if (!lock) return lock.error();
        std::unique_ptr<Staging> verified;
        if (download) {
          auto d = run_download(*state, *update, channel);
          if (!d) return d.error();
          verified = std::move(*d);
        } else {
          std::lock_guard guard(state->mu);
          verified = std::move(update->verified);
        }
        if (install) return run_install(*state, *update, std::move(verified)).error();
        std::lock_guard guard(state->mu);
        update->verified = std::move(verified);
        return std::nullopt;
      };
      const auto error = work();
      {
        std::lock_guard guard(state->mu);
        update->busy = false;
      }
      if (error) call.reject(*error);
      else call.resolve(nullptr);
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
