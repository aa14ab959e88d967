// Memory of a download without a declared length: a 200 MiB installer from a local HTTPS server
// (tests/fixtures/updater/slow-feed.mjs) written to the installer's private folder and verified
// from there, as the updater does. Prints the resident size at rest and at its peak.
// Run: build-automation/bench/updater_download_bench (needs node, openssl and minisign).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../shell/services/updater/http.hpp"
#include "../shell/services/updater/installer.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t(1) << 20;
constexpr std::size_t kSize = 200 * kMiB;
constexpr double kTargetMiB = 64;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void sh(const std::string& cmd) {
  if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return -1;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/pelmora-download-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const std::string d = dir.string();
  sh("cd " + d +
     " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=bench root'"
     " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout root.key -out root.pem"
     " && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > leaf.ext"
     " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout leaf.key -out leaf.csr"
     " && openssl x509 -req -days 2 -in leaf.csr -CA root.pem -CAkey root.key -CAcreateserial -extfile leaf.ext -out leaf.pem"
     " && mkdir www && (printf '#!/bin/sh\\n'; head -c " + std::to_string(kSize - 10) + " /dev/urandom) > www/setup.sh"
     " && minisign -G -W -f -p key.pub -s key.sec && minisign -S -s key.sec -m www/setup.sh -x setup.sig -t bench");

  const pid_t server = fork();
  if (server == 0) {
    const std::string script = std::string(PELMORA_SOURCE_DIR) + "/tests/fixtures/updater/slow-feed.mjs";
    execlp("node", "node", script.c_str(), (d + "/www").c_str(), (d + "/leaf.pem").c_str(), (d + "/leaf.key").c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 250 && read_text(dir / "www" / "port").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string url = "https://127.0.0.1:" + read_text(dir / "www" / "port") + "/pause/setup.sh";
  const std::string roots = read_text(dir / "root.pem"), sig = read_text(dir / "setup.sig"), key = read_text(dir / "key.pub");

  // The peak counts from here.
  std::ofstream("/proc/self/clear_refs") << "5";
  const double rest = status_mib("VmRSS");
  int rc = 0;
  {
    auto staging = shell::updater::Staging::create(d);
    if (!staging) {
      std::fprintf(stderr, "%s\n", staging.error().c_str());
      return 1;
    }
    shell::updater::HttpControl control;
    control.sink = [&](std::span<const std::uint8_t> piece) { return (*staging)->write(piece); };
    auto got = shell::updater::https_get(url, "application/octet-stream", "bench", roots, shell::updater::kMaxInstallerSize,
                                         nullptr, control);
    auto verified = got ? shell::updater::verify_minisign(shell::updater::signed_data(**staging), sig, key)
                        : shell::Result<void>(shell::err(got.error()));
    if (!verified || (*staging)->size() != kSize) {
      std::fprintf(stderr, "download: %s\n", verified ? "wrong size" : verified.error().c_str());
      rc = 1;
    }
  }
  const double peak = status_mib("VmHWM");
  std::printf("download of %zu MiB without a declared length: resident %.1f MiB at rest, %.1f MiB at the peak, "
              "%.1f MiB above rest (target: under %.0f MiB)\n",
              kSize / kMiB, rest, peak, peak - rest, kTargetMiB);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(dir);
  return rc != 0 ? rc : peak - rest < kTargetMiB ? 0 : 2;
}
