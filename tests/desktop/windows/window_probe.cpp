// Reports what Windows knows of the program's window "main", one "name=value" line each, for
// tests/desktop/windows/runtime_dialog.sh: the window found by its class, its title, client
// size, frame, icon and DPI awareness, and the title of the dialog it owns.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string narrow(const wchar_t* s) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

struct Owned {
  HWND owner;
  HWND found = nullptr;
};

}  // namespace

int main() {
  HWND hwnd = FindWindowW(L"PelmoraFormsWindow", nullptr);
  if (!hwnd) {
    std::puts("found=0");
    return 1;
  }
  wchar_t text[256] = {};
  GetWindowTextW(hwnd, text, 256);
  RECT client{};
  GetClientRect(hwnd, &client);
  const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  const bool icon = SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0) && SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0);
  std::printf("found=1\ntitle=%s\nclient=%ldx%ld\nresizable=%d\nmaximizable=%d\nminimizable=%d\nvisible=%d\nicon=%d\n",
              narrow(text).c_str(), client.right - client.left, client.bottom - client.top,
              (style & WS_THICKFRAME) ? 1 : 0, (style & WS_MAXIMIZEBOX) ? 1 : 0, (style & WS_MINIMIZEBOX) ? 1 : 0,
              IsWindowVisible(hwnd) ? 1 : 0, icon ? 1 : 0);
  std::printf("dpi_awareness=%d\n",
              static_cast<int>(GetAwarenessFromDpiAwarenessContext(GetWindowDpiAwarenessContext(hwnd))));
  Owned owned{hwnd};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* o = reinterpret_cast<Owned*>(p);
        if (GetWindow(w, GW_OWNER) != o->owner || !IsWindowVisible(w)) return TRUE;
        o->found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&owned));
  if (owned.found) {
    GetWindowTextW(owned.found, text, 256);
    std::printf("dialog=%s\n", narrow(text).c_str());
  } else {
    std::puts("dialog=");
  }
  return 0;
}
