#pragma once
// Small COM helpers for the WebView2 back-end: text conversion, owned COM strings and event
// handlers made from lambdas.
#include <windows.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include <wrl/client.h>

namespace shell::windows_backend {

using Microsoft::WRL::ComPtr;

inline std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

inline std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Takes a string that a COM call allocated with CoTaskMemAlloc: its UTF-8 text, memory freed.
inline std::string take_co_string(LPWSTR s) {
  std::string out = s ? to_utf8(s) : std::string();
  CoTaskMemFree(s);
  return out;
}

// A copy of `text` in CoTaskMemAlloc memory, as COM out-parameters hand strings over.
inline LPWSTR co_string(std::wstring_view text) {
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!p) return nullptr;
  text.copy(p, text.size());
  p[text.size()] = L'\0';
  return p;
}

// "text (0x80070002)": the system's message for an HRESULT and its number.
inline std::string hresult_text(HRESULT hr) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text = n ? to_utf8(std::wstring_view(buffer, n)) : std::string();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  char code[16];
  wsprintfA(code, "0x%08lX", static_cast<unsigned long>(hr));
  return text.empty() ? std::string(code) : text + " (" + code + ")";
}

// A COM object implementing a two-argument handler interface I (an event handler's
// (sender, args) or a completion handler's (result, value)) with `fn`.
template <class I, class A, class B, class Fn>
class Handler2 final : public I {
 public:
  Handler2(const IID& iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override { return fn_(a, b); }

 private:
  const IID& iid_;
  Fn fn_;
  std::atomic<ULONG> refs_{1};
};

// A new handler object (one reference, owned by the returned pointer).
template <class I, class A, class B, class Fn>
ComPtr<I> make_handler(const IID& iid, Fn fn) {
  ComPtr<I> p;
  p.Attach(new Handler2<I, A, B, Fn>(iid, std::move(fn)));
  return p;
}

}  // namespace shell::windows_backend
