#include "linux_platform.hpp"

#include <gtk/gtk.h>
#include <libsecret/secret.h>

#include <cctype>
#include <memory>

namespace shell::linux_backend {

std::string case_insensitive_pattern(const std::string& extension) {
  std::string p = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      p += '[';
      p += char(std::tolower(c));
      p += char(std::toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      p += '[';
      p += char(c);
      p += ']';
    } else {
      p += char(c);
    }
  }
  return p;
}

namespace {

using Done = std::function<void(std::optional<std::vector<std::string>>)>;

const SecretSchema* secret_schema() {
  static const SecretSchema schema = {
      "org.pelmora.shell.Secret",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

Error secret_error(GError* error, const char* what) {
  std::string text = std::string("protected storage unavailable: could not ") + what + " the secret";
  if (error) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return err(text);
}

GtkWindow* active_window() {
  GtkWindow* fallback = nullptr;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(w)) || gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL) continue;
    if (gtk_window_is_active(w)) {
      fallback = w;
      break;
    }
    if (!fallback) fallback = w;
  }
  g_list_free(list);
  return fallback;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<Done*>(data);
  std::optional<std::vector<std::string>> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    if (!paths.empty()) picked = std::move(paths);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  Done callback = std::move(*done);
  delete done;
  callback(std::move(picked));
}

void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      if (ext == "*") gtk_file_filter_add_pattern(filter, "*");
      else gtk_file_filter_add_pattern(filter, case_insensitive_pattern(ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

using SaveDone = std::function<void(Result<std::optional<std::string>>)>;
using MessageDone = std::function<void(Result<bool>)>;

void on_save_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<SaveDone> done(static_cast<SaveDone*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::string(name);
      g_free(name);
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  (*done)(std::move(chosen));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageDone> done(static_cast<MessageDone*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  (*done)(response == GTK_RESPONSE_OK);
}

class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(std::string app) : app_(std::move(app)) {}

  void open_dialog(const OpenDialogOptions& options, Done done) override {
    const GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* title = options.title.empty() ? (options.directory ? "Open Folder" : "Open File") : options.title.c_str();
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title, active_window(), action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    if (!options.default_path.empty()) {
      if (options.directory || g_file_test(options.default_path.c_str(), G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
      else
        gtk_file_chooser_set_filename(chooser, options.default_path.c_str());
    }
    if (!options.directory) add_filters(chooser, options.filters);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Done(std::move(done)));
    gtk_widget_show(dialog);
  }

  void save_dialog(const SaveDialogOptions& options, SaveDone done) override {
    const char* title = options.title.empty() ? "Save File" : options.title.c_str();
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title, active_window(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    const std::string& d = options.default_path;
    if (!d.empty()) {
      if (g_file_test(d.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, d.c_str());
      } else {
        const size_t slash = d.rfind('/');
        if (slash != std::string::npos && slash > 0) gtk_file_chooser_set_current_folder(chooser, d.substr(0, slash).c_str());
        else if (slash == 0) gtk_file_chooser_set_current_folder(chooser, "/");
        gtk_file_chooser_set_current_name(chooser, d.substr(slash == std::string::npos ? 0 : slash + 1).c_str());
      }
    }
    add_filters(chooser, options.filters);
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), new SaveDone(std::move(done)));
    gtk_widget_show(dialog);
  }

  void message_dialog(const MessageDialogOptions& options, MessageDone done) override {
    const GtkMessageType type = options.kind == MessageDialogOptions::Kind::Error     ? GTK_MESSAGE_ERROR
                                : options.kind == MessageDialogOptions::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                                       : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(active_window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               GTK_BUTTONS_NONE, "%s", options.message.c_str());
    if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    if (!options.cancel_label.empty())
      gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.empty() ? "_OK" : options.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new MessageDone(std::move(done)));
    gtk_widget_show(dialog);
  }

  Result<std::optional<std::string>> secret_load(const std::string& key) override {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(secret_schema(), nullptr, &error, "application", app_.c_str(), "key",
                                               key.c_str(), nullptr);
    if (error) return secret_error(error, "read");
    if (!value) return std::optional<std::string>();
    std::optional<std::string> out(value);
    secret_password_free(value);
    return out;
  }

  Result<void> secret_save(const std::string& key, const std::string& value) override {
    GError* error = nullptr;
    // Without a default keyring the store would ask for a new one and wait for an answer that
    // may never come (no session, a headless display); fail instead.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) return secret_error(error, "store");
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    g_object_unref(service);
    if (!collection) {
      if (error) return secret_error(error, "store");
      return err("protected storage unavailable: could not store the secret: the secret store has no default keyring");
    }
    g_object_unref(collection);
    const std::string label = app_ + " " + key;
    const gboolean ok = secret_password_store_sync(secret_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                   value.c_str(), nullptr, &error, "application", app_.c_str(), "key",
                                                   key.c_str(), nullptr);
    if (error || !ok) return secret_error(error, "store");
    return {};
  }

  Result<void> secret_clear(const std::string& key) override {
    GError* error = nullptr;
    secret_password_clear_sync(secret_schema(), nullptr, &error, "application", app_.c_str(), "key", key.c_str(),
                               nullptr);
    if (error) return secret_error(error, "remove");
    return {};
  }

 private:
  std::string app_;
};

}  // namespace

std::unique_ptr<Platform> make_platform(std::string app_identifier) {
  return std::make_unique<LinuxPlatform>(std::move(app_identifier));
}

std::unique_ptr<Platform> make_platform() { return make_platform("pelmora"); }

}  // namespace shell::linux_backend
