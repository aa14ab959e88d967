// The bridge object injected into the top frame of the local origin's pages.
#include <string>

#include "local_origin.hpp"

namespace shell::linux_backend {

std::string LocalOrigin::bridge_script() const {
  std::string s = R"JS((() => {
  if (window.__PELMORA__ || window.top !== window) return;
  if (location.protocol !== 'pelmora:' || location.host !== 'localhost') return;
  const KEY = '@KEY@';
  const IPC = 'pelmora://localhost@IPC@';
  const callbacks = new Map();
  let nextId = 1;
  const registerCallback = (fn, once = false) => {
    const id = nextId++;
    callbacks.set(id, { fn, once: !!once });
    return id;
  };
  const __callback = (id, message) => {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(message);
  };
  const invoke = async (cmd, args = {}) => {
    const raw = args instanceof Uint8Array || args instanceof ArrayBuffer;
    let res;
    try {
      res = await fetch(IPC, {
        method: 'POST',
        cache: 'no-store',
        body: raw ? args : JSON.stringify(args === undefined ? {} : args),
        headers: {
          'Content-Type': raw ? 'application/octet-stream' : 'application/json',
          '@CMDH@': encodeURIComponent(String(cmd)),
          '@KEYH@': KEY,
        },
      });
    } catch (e) {
      throw String((e && e.message) || e);
    }
    const kind = res.headers.get('@REPLYH@');
    if (kind === 'bytes') return new Uint8Array(await res.arrayBuffer());
    const text = await res.text();
    if (kind === 'json') return text === '' ? null : JSON.parse(text);
    if (kind === 'error') throw JSON.parse(text);
    throw text || 'IPC request failed with status ' + res.status;
  };
  Object.defineProperty(window, '__PELMORA__', {
    value: Object.freeze({ invoke, registerCallback, __callback }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";
  auto replace = [&](std::string_view what, std::string_view with) {
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
      s.replace(pos, what.size(), with);
  };
  replace("@KEY@", invoke_key_);
  replace("@IPC@", kIpcPath);
  replace("@CMDH@", kCommandHeader);
  replace("@KEYH@", kKeyHeader);
  replace("@REPLYH@", kReplyHeader);
  return s;
}

}  // namespace shell::linux_backend
