// The Linux back-end of the application: GTK 3 event loop and window, WebKitGTK web view, the
// local origin and the command transport.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "linux_platform.hpp"
#include "local_origin.hpp"
#include "main_thread.hpp"
#include "shell/app.hpp"
#include "shell/router.hpp"
#include "shell/services/token.hpp"

namespace shell::linux_backend {
namespace {

// True when GL could only be drawn in software (llvmpipe, softpipe) or not at all: no render node
// of a real GPU, or Mesa told to render in software.
bool software_gl() {
  const char* always = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (always && *always && std::string_view(always) != "0") return true;
  if (const char* gallium = std::getenv("GALLIUM_DRIVER")) {
    std::string_view g = gallium;
    if (g == "llvmpipe" || g == "softpipe" || g == "swr") return true;
  }
  std::error_code ec;
  for (const auto& node : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = node.path().filename();
    if (name.rfind("renderD", 0) != 0 || ::access(node.path().c_str(), R_OK | W_OK) != 0) continue;
    // Virtual devices without a GPU behind them.
    auto driver = std::filesystem::read_symlink("/sys/class/drm/" + name + "/device/driver", ec).filename();
    if (ec || (driver != "vgem" && driver != "vkms")) return false;
  }
  return true;
}

std::vector<std::string> read_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(std::move(cur));
  return args;
}

void show_webview_error_dialog() {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "The web view could not be created.");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      "The WebKitGTK web view runtime (libwebkit2gtk-4.1) is missing or broken. Install it and start "
      "the program again.");
  gtk_window_set_title(GTK_WINDOW(dialog), "Error");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void show_web_process_dialog() {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "The page stopped working too often.");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      "The web view's process ended several times within a minute. The program closes now; start it again.");
  gtk_window_set_title(GTK_WINDOW(dialog), "Error");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

class LinuxApp final : public App {
 public:
  LinuxApp(Builder&& builder, AppContext context)
      : App(std::move(builder), std::move(context)),
        router_(this->context().grants),
        origin_(this->context().files, random_invoke_key(),
                [this](CommandCall call) { router_.route(std::move(call)); },
                [this](WebKitWebView* view, std::string& window, std::string& webview) {
                  if (view != view_) return false;
                  window = window_label_;
                  webview = window_label_;
                  return true;
                }) {
    set_args(read_command_line());
  }

  Result<void> start() {
    software_gl_ = software_gl();
    // Where GL is software the web view draws without it (see create_window), and every load of
    // the GL driver only delays the window: GTK's, to pick visuals, is turned off for GTK's start
    // (children do not inherit that), and the web view's own switch keeps the web context from
    // opening the driver to see what it could share with a GPU. Set before any thread starts.
    const bool quiet_gl = software_gl_ && !std::getenv("GDK_GL");
    if (quiet_gl) g_setenv("GDK_GL", "disable", TRUE);
    if (software_gl_) g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    const bool opened = gtk_init_check(nullptr, nullptr);
    if (quiet_gl) g_unsetenv("GDK_GL");
    if (!opened) return err("failed to initialize GTK: cannot open a display");
    platform_ = make_platform(context().config.identifier);
    return init_routes(router_, token_);
  }

  [[noreturn]] void run(RunCallback on_event) override {
    on_event_ = std::move(on_event);
    g_idle_add(
        [](gpointer self) -> gboolean {
          static_cast<LinuxApp*>(self)->ready();
          return G_SOURCE_REMOVE;
        },
        this);
    gtk_main();
    if (on_event_) on_event_(*this, RunEvent::Exit);
    exit(0);
  }

  Platform& platform() override { return *platform_; }
  void post_main(std::function<void()> fn) override { on_main_thread(std::move(fn)); }

  void send_channel(std::uint32_t channel_id, const Json& message) override {
    std::string script = channel_script(channel_id, message);
    on_main_thread([this, script = std::move(script)] {
      if (view_)
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
  }

  [[noreturn]] void exit(int code) override { end_process(code); }

 private:
  void ready() {
    if (on_event_) on_event_(*this, RunEvent::Ready);
    if (auto r = setup(); !r) fatal("Failed to setup app: " + r.error());
  }

  Result<void> setup() {
    const WindowConfig* main = startup_window();
    if (!main) return run_setup_hook();
    window_label_ = main->label;
    if (auto r = create_web_context(); !r) return r;
    if (auto r = create_window(*main); !r) return r;
    return run_setup_hook();
  }

  Result<void> create_web_context() {
    const std::string& id = data_name();
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                     "base-cache-directory", cache_dir, nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(data);
    g_free(data_dir);
    g_free(cache_dir);
    if (!web_context_) return err("failed to create the web context");
    origin_.install(web_context_);
#ifdef SHELL_AUTOMATION
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(&LinuxApp::on_automation_started), this);
#endif
    return {};
  }

  Result<void> create_window(const WindowConfig& config) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allow = std::string(kOrigin) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    const std::string source = origin_.bridge_script();
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    // Compositing through software GL paints the first frame seconds late and costs memory.
    if (software_gl_) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                "user-content-manager", content, "settings", settings,
#ifdef SHELL_AUTOMATION
                                                "is-controlled-by-automation", TRUE,
#endif
                                                nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    if (!widget || !WEBKIT_IS_WEB_VIEW(widget)) {
      show_webview_error_dialog();
      return err("the web view could not be created");
    }
    view_ = WEBKIT_WEB_VIEW(widget);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&LinuxApp::on_decide_policy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&LinuxApp::on_web_process_terminated), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&LinuxApp::on_load_changed), this);
#ifdef SHELL_AUTOMATION
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       auto* app = static_cast<LinuxApp*>(self);
                       if (app->window_) gtk_widget_destroy(app->window_);
                     }),
                     this);
#endif

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, config.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(config.width), static_cast<int>(config.height));
    gtk_window_set_resizable(win, config.resizable);
    gtk_window_set_decorated(win, config.decorations);
    gtk_window_set_deletable(win, config.closable);
    gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
    gtk_window_set_keep_above(win, config.always_on_top);
    gtk_window_set_keep_below(win, config.always_on_bottom);
    gtk_window_set_accept_focus(win, config.focusable);
    gtk_window_set_position(win, config.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    const Icon& icon = context().window_icon;
    if (!icon.rgba.empty() && icon.rgba.size() >= static_cast<std::size_t>(icon.width) * icon.height * 4) {
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                   static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                   static_cast<int>(icon.width * 4), nullptr, nullptr);
      gtk_window_set_icon(win, pixbuf);
      g_object_unref(pixbuf);
    }
    gtk_container_add(GTK_CONTAINER(window_), widget);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* app = static_cast<LinuxApp*>(self);
                       app->window_ = nullptr;
                       app->view_ = nullptr;
                       gtk_main_quit();
                     }),
                     this);
    if (config.maximized) gtk_window_maximize(win);
    if (config.fullscreen) gtk_window_fullscreen(win);
    start_page_ = start_page(kOrigin, config.url);
    webkit_web_view_load_uri(view_, start_page_.c_str());
    if (config.visible) {
      gtk_widget_show_all(window_);
      if (config.focus) {
        gtk_widget_grab_focus(widget);
        gtk_window_present(win);
      }
    }
    return {};
  }

  // Keeps the web view on the local origin: other navigations and new windows are refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         uri && (on_local_origin(uri) || std::string_view(uri) == "about:blank");
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<LinuxApp*>(self)->loaded_once_ = true;
  }

  // A web process that ends before the first page has loaded means the web view could not be
  // created. One that ends later (it crashed, or was ended for its memory) is replaced by loading
  // the start page again, the sign-in kept in the protected store; one that keeps ending is fatal.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* app = static_cast<LinuxApp*>(self);
    if (!app->loaded_once_) {
      show_webview_error_dialog();
      fatal("Failed to setup app: the web view could not be created: its web process ended");
    }
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const auto now = std::chrono::steady_clock::now();
    auto& ends = app->web_process_ends_;
    ends.push_back(now);
    while (!ends.empty() && now - ends.front() > kRestartWindow) ends.pop_front();
    if (ends.size() > kMaxRestarts) {
      show_web_process_dialog();
      fatal("the web view's web process ended " + std::to_string(ends.size()) + " times within a minute");
    }
    webkit_web_view_load_uri(view, app->start_page_.c_str());
  }

#ifdef SHELL_AUTOMATION
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* app = static_cast<LinuxApp*>(self);
    const auto& config = app->context().config;
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, config.product_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) {
                       return static_cast<LinuxApp*>(self)->view_;
                     }),
                     app);
  }
#endif

  Router router_;
  LocalOrigin origin_;
  std::unique_ptr<Platform> platform_;
  TokenService token_;
  RunCallback on_event_;
  WebKitWebContext* web_context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string window_label_ = "main";
  bool loaded_once_ = false;
  bool software_gl_ = false;
  std::string start_page_;
  // When the web process ended lately; more than kMaxRestarts in kRestartWindow is fatal.
  static constexpr std::size_t kMaxRestarts = 3;
  static constexpr std::chrono::seconds kRestartWindow{60};
  std::deque<std::chrono::steady_clock::time_point> web_process_ends_;
};

}  // namespace
}  // namespace shell::linux_backend

namespace shell {

namespace {

// The page may hold 1,024 resources (ResourceTable::kLimit), most of them a descriptor each; the
// usual soft limit of 1,024 descriptors would run out first, so it is raised to the hard limit.
void raise_open_files_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

Result<std::unique_ptr<App>> Builder::build(AppContext context) {
  raise_open_files_limit();
  auto dir = resource_dir();
  if (auto r = apply_webview_runtime_folder(context.config, dir ? std::optional(dir.value()) : std::nullopt); !r)
    return err(r.error());
  auto app = std::make_unique<linux_backend::LinuxApp>(std::move(*this), std::move(context));
  if (auto r = app->start(); !r) return err(r.error());
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace shell
