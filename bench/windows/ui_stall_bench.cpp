// The UI thread while a conversion call carries a large DOCX over the WebView2 bridge (under
// Wine, against the fakes of the tests): the longest time one message kept the thread from its
// loop, from the request event to the delivered reply. Target: under 16 ms for 5 MiB.
//   ui_stall_windows_bench [MiB]      (default 5)
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "../../shell/platform/windows/local_origin.hpp"
#include "../../shell/platform/windows/main_thread.hpp"
#include "../../tests/native/webview_fakes.hpp"
#include "shell/args.hpp"
#include "shell/bridge_bytes.hpp"
#include "shell/router.hpp"
#include "shell/runtime.hpp"

namespace {

using namespace shell;
using namespace shell::windows_backend;
using namespace wv2fake;
using Clock = std::chrono::steady_clock;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const double mib = argc > 1 ? std::atof(argv[1]) : 5.0;
  const auto size = static_cast<std::size_t>(mib * 1024 * 1024);
  if (size == 0) {
    std::fprintf(stderr, "usage: ui_stall_windows_bench [MiB]\n");
    return 2;
  }
  Bytes docx(size);
  std::mt19937_64 gen(1);
  for (auto& b : docx) b = static_cast<std::uint8_t>(gen());
  const std::string body = "{\"docxBytes\":" + write_bridge_bytes(docx) + "}";
  const Bytes pdf(size / 5, 0x25);

  init_main_thread();
  // The task runtime is running by the time a conversion is asked for (every bridge call uses it).
  static_cast<void>(TaskRuntime::global().spawn([] {}).wait());
  // The conversion command as the program hands it on: a job decodes the document and answers
  // with the PDF's bytes.
  ResolvedGrants grants;
  Router router(grants, [&](CommandCall call) {
    if (call.name != "convert_docx_to_pdf") return false;
    TaskRuntime::global().spawn([&pdf, call = std::move(call)] {
      auto bytes = arg_bytes(call, "docxBytes");
      if (!bytes) return call.reject(bytes.error());
      call.responder.send(bridge_bytes_reply(pdf));
    });
    return true;
  });
  LocalOrigin origin(
      nullptr, kKey, [&](CommandCall call) { router.route(std::move(call)); },
      [](std::function<void()> fn) { on_main_thread(std::move(fn)); }, [] { return std::string("http://pelmora.localhost/"); });
  Loop unused;
  auto env = make<FakeEnvironment>(unused);
  env->read_content = false;  // the runtime reads the reply on a thread of its own
  auto view = make<FakeWebView>(unused);
  if (FAILED(origin.install(view.Get(), env.Get()))) return 1;

  auto args = make<FakeResourceArgs>();
  args->request->uri = "http://pelmora.localhost/__pelmora_ipc__";
  args->request->method = "POST";
  args->request->content = stream_of(body);
  args->request->headers->items = fetch_headers("POST", "http://pelmora.localhost/",
                                                {{"Content-Type", "application/json"},
                                                 {"Pelmora-Command", "convert_docx_to_pdf"},
                                                 {"Pelmora-Invoke-Key", kKey}});
  Clock::duration handler{};
  on_main_thread([&] {
    const auto t = Clock::now();
    view->request(args.Get());
    handler = Clock::now() - t;
  });

  // The loop, timing each message it dispatches, until the reply is there.
  Clock::duration longest{};
  const auto start = Clock::now();
  while (!(args->deferral && args->deferral->completed)) {
    if (Clock::now() - start > std::chrono::seconds(120)) {
      std::fprintf(stderr, "ui_stall_windows_bench: no reply within 120 s\n");
      return 1;
    }
    MSG msg;
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
      continue;
    }
    const auto t = Clock::now();
    DispatchMessageW(&msg);
    longest = std::max(longest, Clock::now() - t);
  }
  const auto total = Clock::now() - start;
  STATSTG reply{};
  if (!args->response || args->response->status != 200 || args->response->header("Pelmora-Reply") != "json" ||
      !args->response->content || FAILED(args->response->content->Stat(&reply, STATFLAG_NONAME)) ||
      reply.cbSize.QuadPart < pdf.size() * 2) {
    std::fprintf(stderr, "ui_stall_windows_bench: the call was not answered with the PDF\n");
    return 1;
  }
  std::printf("ui_stall_windows_bench: %.2f MiB DOCX (%.1f MiB of JSON): longest UI-thread stall %.1f ms "
              "(target < 16 ms), of which the request handler %.1f ms; reply after %.0f ms\n",
              mib, body.size() / 1048576.0, ms(longest), ms(handler), ms(total));
  return 0;
}
