#include "windows_platform.hpp"

#include <windows.h>
#include <dpapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <commctrl.h>

#include <cstdio>
#include <vector>

#include "modal.hpp"
#include "shell/win32_process.hpp"
#include "shell/win32_text.hpp"

namespace shell::windows_backend {

std::wstring filter_spec(const DialogFilter& filter) {
  std::wstring spec;
  for (const auto& ext : filter.extensions) {
    if (!spec.empty()) spec += L';';
    spec += ext == "*" ? L"*.*" : L"*." + win32::widen(ext);
  }
  return spec.empty() ? L"*.*" : spec;
}

namespace {

using Done = std::function<void(std::optional<std::vector<std::string>>)>;

Error secret_error(const char* what, DWORD code) {
  return err(std::string("protected storage unavailable: could not ") + what + " the secret: " +
             win32::error_text(code));
}

// A key names a file of its own: letters, digits, "-", "_" and "." only, never a path.
bool valid_key(const std::string& key) {
  if (key.empty() || key.size() > 64 || key.front() == '.') return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

std::filesystem::path local_app_data() {
  PWSTR path = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &path))) out = path;
  CoTaskMemFree(path);
  return out;
}

template <class T>
struct ComRelease {
  T* p = nullptr;
  ~ComRelease() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

std::optional<std::string> item_path(IShellItem* item) {
  PWSTR name = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) || !name) return std::nullopt;
  std::string out = win32::narrow(name);
  CoTaskMemFree(name);
  return out;
}

// Title, filters and the starting folder and name of an open or save dialog.
void prepare(IFileDialog* dialog, const std::string& title, const std::string& default_path,
             const std::vector<DialogFilter>& filters, bool folders) {
  if (!title.empty()) dialog->SetTitle(win32::widen(title).c_str());
  std::vector<std::wstring> names, specs;
  if (!folders) {
    for (const auto& f : filters) {
      names.push_back(win32::widen(f.name));
      specs.push_back(filter_spec(f));
    }
    std::vector<COMDLG_FILTERSPEC> types;
    for (size_t i = 0; i < names.size(); ++i) types.push_back({names[i].c_str(), specs[i].c_str()});
    if (!types.empty()) dialog->SetFileTypes(UINT(types.size()), types.data());
  }
  if (default_path.empty()) return;
  std::wstring path = win32::widen(default_path);
  for (auto& c : path)
    if (c == L'/') c = L'\\';
  const DWORD attrs = GetFileAttributesW(path.c_str());
  const bool is_dir = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  std::wstring folder = path;
  if (!is_dir && !folders) {
    const auto cut = path.find_last_of(L'\\');
    folder = cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
    dialog->SetFileName(path.substr(cut == std::wstring::npos ? 0 : cut + 1).c_str());
  }
  ComRelease<IShellItem> item;
  if (!folder.empty() && SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_PPV_ARGS(item.out()))))
    dialog->SetFolder(item.p);
}

// Shows the dialog modally over `owner`; nothing when it was cancelled or failed.
std::optional<std::vector<std::string>> show_open_dialog(const OpenDialogOptions& options, HWND owner) {
  if (!enter_modal("open dialog", owner)) return std::nullopt;
  ComRelease<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.out()))))
    return std::nullopt;
  FILEOPENDIALOGOPTIONS flags = 0;
  dialog->GetOptions(&flags);
  flags |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR;
  if (options.directory) flags |= FOS_PICKFOLDERS;
  else flags |= FOS_FILEMUSTEXIST;
  if (options.multiple) flags |= FOS_ALLOWMULTISELECT;
  dialog->SetOptions(flags);
  prepare(dialog.p, options.title, options.default_path, options.filters, options.directory);
  if (FAILED(dialog->Show(owner))) return std::nullopt;  // cancelled, or no dialog

  std::vector<std::string> paths;
  ComRelease<IShellItemArray> items;
  if (FAILED(dialog->GetResults(items.out()))) return std::nullopt;
  DWORD count = 0;
  items->GetCount(&count);
  for (DWORD i = 0; i < count; ++i) {
    ComRelease<IShellItem> item;
    if (FAILED(items->GetItemAt(i, item.out()))) continue;
    if (auto p = item_path(item.p)) paths.push_back(std::move(*p));
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

Result<std::optional<std::string>> show_save_dialog(const SaveDialogOptions& options, HWND owner) {
  if (!enter_modal("save dialog", owner)) return std::optional<std::string>();
  ComRelease<IFileSaveDialog> dialog;
  HRESULT hr = CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.out()));
  if (FAILED(hr)) return err("the save dialog could not be shown: " + win32::error_text(DWORD(hr)));
  FILEOPENDIALOGOPTIONS flags = 0;
  dialog->GetOptions(&flags);
  dialog->SetOptions(flags | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_OVERWRITEPROMPT | FOS_NOCHANGEDIR);
  prepare(dialog.p, options.title, options.default_path, options.filters, false);
  hr = dialog->Show(owner);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::string>();
  if (FAILED(hr)) return err("the save dialog could not be shown: " + win32::error_text(DWORD(hr)));
  ComRelease<IShellItem> item;
  if (FAILED(dialog->GetResult(item.out()))) return std::optional<std::string>();
  return item_path(item.p);
}

// TaskDialogIndirect where the common controls offer it (custom button labels), else MessageBoxW.
Result<bool> show_message(const MessageDialogOptions& o, HWND owner) {
  if (!enter_modal("message dialog", owner)) return false;
  const std::wstring title = win32::widen(o.title), text = win32::widen(o.message);
  const std::wstring ok = win32::widen(o.ok_label), cancel = win32::widen(o.cancel_label);
  using TaskDialogFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
  static const auto task_dialog = reinterpret_cast<TaskDialogFn>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"comctl32.dll"), "TaskDialogIndirect")));
  if (task_dialog) {
    TASKDIALOGCONFIG c{};
    c.cbSize = sizeof c;
    c.hwndParent = owner;
    c.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    c.pszWindowTitle = title.c_str();
    c.pszContent = text.c_str();
    c.pszMainIcon = o.kind == MessageDialogOptions::Kind::Error     ? TD_ERROR_ICON
                    : o.kind == MessageDialogOptions::Kind::Warning ? TD_WARNING_ICON
                                                                    : TD_INFORMATION_ICON;
    std::vector<TASKDIALOG_BUTTON> buttons;
    if (!ok.empty()) buttons.push_back({IDOK, ok.c_str()});
    else c.dwCommonButtons |= TDCBF_OK_BUTTON;
    if (!cancel.empty()) buttons.push_back({IDCANCEL, cancel.c_str()});
    c.cButtons = UINT(buttons.size());
    c.pButtons = buttons.empty() ? nullptr : buttons.data();
    c.nDefaultButton = IDOK;
    int pressed = 0;
    if (SUCCEEDED(task_dialog(&c, &pressed, nullptr, nullptr))) return pressed == IDOK;
  }
  UINT type = o.cancel_label.empty() ? MB_OK : MB_OKCANCEL;
  type |= o.kind == MessageDialogOptions::Kind::Error     ? MB_ICONERROR
          : o.kind == MessageDialogOptions::Kind::Warning ? MB_ICONWARNING
                                                          : MB_ICONINFORMATION;
  const int pressed = MessageBoxW(owner, text.c_str(), title.c_str(), type | MB_SETFOREGROUND);
  if (pressed == 0) return err("the message dialog could not be shown: " + win32::last_error_text());
  return pressed == IDOK;
}

// COM on the calling (main) thread for one dialog: it is a single-threaded apartment already,
// and this only balances the count.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }

 private:
  HRESULT hr_;
};

class WindowsPlatform final : public Platform {
 public:
  WindowsPlatform(std::string app, std::filesystem::path folder, std::function<HWND()> owner)
      : app_(std::move(app)), folder_(std::move(folder)), owner_(std::move(owner)) {}

  void open_dialog(const OpenDialogOptions& options, Done done) override {
    std::optional<std::vector<std::string>> picked;
    {
      ComScope com;
      picked = show_open_dialog(options, owner());
    }
    done(std::move(picked));
  }

  void message_dialog(const MessageDialogOptions& options, std::function<void(Result<bool>)> done) override {
    done(show_message(options, owner()));
  }

  void save_dialog(const SaveDialogOptions& options,
                   std::function<void(Result<std::optional<std::string>>)> done) override {
    Result<std::optional<std::string>> chosen = std::optional<std::string>();
    {
      ComScope com;
      chosen = show_save_dialog(options, owner());
    }
    done(std::move(chosen));
  }

  Result<std::optional<std::string>> secret_load(const std::string& key) override {
    auto file = file_of(key);
    if (!file) return err(file.error());
    win32::UniqueHandle h = win32::own(CreateFileW(file->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
      return secret_error("read", code);
    }
    std::vector<BYTE> sealed;
    BYTE buf[4096];
    DWORD n = 0;
    while (ReadFile(h.get(), buf, sizeof buf, &n, nullptr) && n > 0) sealed.insert(sealed.end(), buf, buf + n);
    DATA_BLOB in{DWORD(sealed.size()), sealed.data()}, out{}, extra = entropy();
    if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      // Sealed for a key this user no longer has (a password reset by an administrator, a profile
      // moved to another machine): it can never be read again, so it goes and counts as none.
      const DWORD code = GetLastError();
      h.reset();
      if (!DeleteFileW(file->c_str())) return secret_error("read", code);
      std::fprintf(stderr, "protected storage: the stored %s could not be decrypted (%s) and was removed\n",
                   key.c_str(), win32::error_text(code).c_str());
      return std::optional<std::string>();
    }
    std::optional<std::string> value(std::string(reinterpret_cast<char*>(out.pbData), out.cbData));
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return value;
  }

  Result<void> secret_save(const std::string& key, const std::string& value) override {
    auto file = file_of(key);
    if (!file) return err(file.error());
    DATA_BLOB in{DWORD(value.size()), reinterpret_cast<BYTE*>(const_cast<char*>(value.data()))}, out{};
    DATA_BLOB extra = entropy();
    if (!CryptProtectData(&in, L"", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return secret_error("store", GetLastError());
    std::vector<BYTE> sealed(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);

    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return secret_error("store", DWORD(ec.value()));
    // Written beside the file and moved over it, so a failed write never loses the old secret.
    const std::wstring temp = file->wstring() + L".new";
    DeleteFileW(temp.c_str());
    {
      win32::UniqueHandle h = win32::own(
          CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!h) return secret_error("store", GetLastError());
      DWORD wrote = 0;
      if (!WriteFile(h.get(), sealed.data(), DWORD(sealed.size()), &wrote, nullptr) || wrote != sealed.size() ||
          !FlushFileBuffers(h.get())) {
        const DWORD code = GetLastError();
        h.reset();
        DeleteFileW(temp.c_str());
        return secret_error("store", code);
      }
    }
    if (!MoveFileExW(temp.c_str(), file->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const DWORD code = GetLastError();
      DeleteFileW(temp.c_str());
      return secret_error("store", code);
    }
    return {};
  }

  Result<void> secret_clear(const std::string& key) override {
    auto file = file_of(key);
    if (!file) return err(file.error());
    if (!DeleteFileW(file->c_str())) {
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return secret_error("remove", code);
    }
    return {};
  }

 private:
  HWND owner() const { return owner_ ? owner_() : nullptr; }

  Result<std::filesystem::path> file_of(const std::string& key) const {
    if (!valid_key(key)) return err("protected storage: invalid key");
    if (folder_.empty()) return err("protected storage unavailable: the user's local application-data folder is unknown");
    return folder_ / (win32::widen(key) + L".dat");
  }

  // Binds the protected data to this program as well as to the user.
  DATA_BLOB entropy() const {
    return DATA_BLOB{DWORD(app_.size()), reinterpret_cast<BYTE*>(const_cast<char*>(app_.data()))};
  }

  std::string app_;
  std::filesystem::path folder_;
  std::function<HWND()> owner_;
};

}  // namespace

std::unique_ptr<Platform> make_platform(std::string app_identifier, std::filesystem::path secrets_folder,
                                        std::function<HWND()> owner) {
  return std::make_unique<WindowsPlatform>(std::move(app_identifier), std::move(secrets_folder), std::move(owner));
}

std::unique_ptr<Platform> make_platform(std::string app_identifier, std::function<HWND()> owner) {
  std::filesystem::path base = local_app_data();
  std::filesystem::path folder = base.empty() ? base : base / win32::widen(app_identifier) / L"protected";
  return make_platform(std::move(app_identifier), std::move(folder), std::move(owner));
}

}  // namespace shell::windows_backend
