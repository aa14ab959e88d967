#pragma once
// Small COM helpers for the WebView2 back-end: text conversion, owned COM strings and event
// handlers made from lambdas.
#include <windows.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include <wrl/client.h>

#include "shell/win32_text.hpp"

namespace shell::windows_backend {

using Microsoft::WRL::ComPtr;

using win32::narrow;
using win32::widen;

// Takes a string that a COM call allocated with CoTaskMemAlloc: its UTF-8 text, memory freed.
inline std::string take_co_string(LPWSTR s) {
  std::string out = s ? narrow(s) : std::string();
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
  std::string text = win32::error_text(static_cast<unsigned long>(hr));
  if (const auto at = text.rfind(" (os error "); at != std::string::npos) text.erase(at);
  char code[16];
  wsprintfA(code, "0x%08lX", static_cast<unsigned long>(hr));
  return text + " (" + code + ")";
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
