// The warm converter, and LibreOffice as one.
#include "conversion/warm.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "conversion/os.hpp"
#include "shell/app.hpp"

namespace pelmora {
namespace {

// Programs sharing one work folder each get a converter of their own, with its own profile.
constexpr int kSlots = 4;

// Removes the file when it is a socket of this user (what a converter ended abruptly leaves).
void remove_socket_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.c_str());
}

// What converters still running leave when the program ends: removed on the way out, however the
// program ends (the converters themselves are ended abruptly then, with the program).
class Leftovers {
 public:
  static Leftovers& get() {
    static auto* leftovers = [] {
      auto* l = new Leftovers;  // never destroyed: used until the very end
      shell::at_process_end([l] { l->remove_all(); });
      return l;
    }();
    return *leftovers;
  }
  void add(const std::string& path) {
    std::lock_guard lock(m_);
    paths_.insert(path);
  }
  void remove(const std::string& path) {
    remove_socket_file(path);
    std::lock_guard lock(m_);
    paths_.erase(path);
  }

 private:
  void remove_all() {
    std::unique_lock lock(m_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (const auto& p : paths_) remove_socket_file(p);
  }
  std::mutex m_;
  std::set<std::string> paths_;
};

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::random_device random;
  std::string raw;
  for (std::size_t i = 0; i < bytes; ++i) raw += static_cast<char>(random() & 0xFF);
  return hex(raw);
}

// Takes the first free slot of the work folder; the lock is held while the descriptor is open.
std::optional<std::pair<int, int>> take_slot(const std::filesystem::path& folder) {
  for (int slot = 0; slot < kSlots; ++slot) {
    auto path = folder / ("warm-" + std::to_string(slot) + ".lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::pair{slot, fd};
    ::close(fd);
  }
  return std::nullopt;
}

// Connects to the office through its pipe (a socket in /tmp, created under the owner-only umask
// the converter starts with, checked to be ours before use) and converts one document per line.
// Documents open hidden, with macros and link updates off.
constexpr std::string_view kBridgeScript = R"(import os, stat, subprocess, sys, time
import uno
from com.sun.star.beans import PropertyValue
from com.sun.star.connection import NoConnectException

def prop(name, value):
    p = PropertyValue()
    p.Name, p.Value = name, value
    return p

def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()

name = sys.argv[1]
office = subprocess.Popen(sys.argv[2:] + ["--accept=pipe,name=%s;urp;" % name],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
pipe = "/tmp/OSL_PIPE_%d_%s" % (os.geteuid(), name)
local = uno.getComponentContext()
resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
while True:
    if office.poll() is not None:
        sys.exit(1)
    try:
        st = os.lstat(pipe)
    except FileNotFoundError:
        time.sleep(0.05)
        continue
    if not stat.S_ISSOCK(st.st_mode) or st.st_uid != os.geteuid() or st.st_mode & 0o077:
        sys.exit(2)
    try:
        context = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % name)
        break
    except NoConnectException:
        time.sleep(0.05)
desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)
load = (prop("Hidden", True), prop("MacroExecutionMode", 0), prop("UpdateDocMode", 0))
store = (prop("FilterName", "writer_pdf_Export"),)
say("ready")
for line in sys.stdin:
    docx, pdf = (os.fsdecode(bytes.fromhex(part)) for part in line.split())
    doc = desktop.loadComponentFromURL(uno.systemPathToFileUrl(docx), "_blank", 0, load)
    if doc is None:
        sys.exit(3)
    try:
        doc.storeToURL(uno.systemPathToFileUrl(pdf), store)
    finally:
        doc.close(True)
    say("ok")
)";

}  // namespace

struct WarmConverter::Running {
  std::optional<os::Resident> resident;
  std::filesystem::path folder;
  int slot_fd = -1;
  std::set<std::string> leftovers;

  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  Running(std::filesystem::path f, int fd) : folder(std::move(f)), slot_fd(fd) {}
  void leaves(const std::string& path) {
    if (leftovers.insert(path).second) Leftovers::get().add(path);
  }
  ~Running() {
    resident.reset();  // ends the converter's group
    for (const auto& path : leftovers) Leftovers::get().remove(path);
    ::close(slot_fd);
  }
};

WarmConverter::WarmConverter(Command command) : command_(std::move(command)) {}
WarmConverter::~WarmConverter() = default;

std::unique_ptr<WarmConverter::Running> WarmConverter::start(const WorkFiles& files,
                                                             std::chrono::steady_clock::time_point deadline) {
  auto slot = take_slot(files.folder);
  if (!slot) return nullptr;
  auto running = std::make_unique<Running>(files.folder, slot->second);
  Start how = command_(files, slot->first);
  if (!how.leftover.empty()) running->leaves(how.leftover.string());
  auto resident = os::Resident::start(how.command);
  if (!resident) return nullptr;
  running->resident.emplace(std::move(resident).value());
  auto ready = running->resident->receive(time_left(deadline));
  if (!ready || *ready != "ready") return nullptr;
  // The sockets it listens on by now (its own single-instance one among them) stay behind when it
  // is ended abruptly.
  for (const auto& path : running->resident->socket_files()) running->leaves(path);
  return running;
}

bool WarmConverter::convert(const WorkFiles& files, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::lock_guard lock(m_);
  if (running_ && running_->folder != files.folder) running_.reset();
  if (!running_) running_ = start(files, deadline);
  if (!running_) return false;
  auto& resident = *running_->resident;
  bool done = resident.send(hex(files.docx.native()) + " " + hex(files.pdf.native())).ok();
  if (done) {
    auto answer = resident.receive(time_left(deadline));
    done = answer && *answer == "ok";
  }
  // A converter that failed, went or hung is ended; the next conversion starts another.
  if (!done) running_.reset();
  return done;
}

void WarmConverter::end() {
  std::lock_guard lock(m_);
  running_.reset();
}

std::filesystem::path office_profiles(const std::filesystem::path& work_folder) {
  static constexpr std::string_view kPrefix = "office-";
  const int dir = ::open(work_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) throw std::runtime_error("the work folder cannot be opened: " + os::error_text(errno));
  // The one made before, if it is this user's folder and no one else's to open.
  std::optional<std::string> found;
  if (DIR* d = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0))) {
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (!name.starts_with(kPrefix) || name.size() != kPrefix.size() + 32) continue;
      struct stat st {};
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
          st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
        found = std::string(name);
        break;
      }
    }
    ::closedir(d);
  }
  if (!found) {
    found = std::string(kPrefix) + random_hex(16);
    if (::mkdirat(dir, found->c_str(), 0700) != 0) {
      const int code = errno;
      ::close(dir);
      throw std::runtime_error("the office profiles cannot be made: " + os::error_text(code));
    }
  }
  ::close(dir);
  return work_folder / *found;
}

ConverterCommand libreoffice_warm_command(const std::filesystem::path& profile, const std::string& pipe_name) {
  return {"/usr/bin/python3",
          {"-c", std::string(kBridgeScript), pipe_name, "soffice", "-env:UserInstallation=" + file_url(profile),
           "--headless", "--norestore", "--nolockcheck", "--nologo", "--nodefault"}};
}

std::shared_ptr<WarmConverter> libreoffice_warm_converter() {
  // Never destroyed: a conversion may still use it while the program exits.
  static auto* warm = new std::shared_ptr<WarmConverter>(std::make_shared<WarmConverter>([](const WorkFiles& files, int slot) {
    std::string name = "pelmora-" + random_hex(16);
    return WarmConverter::Start{libreoffice_warm_command(office_profiles(files.folder) / ("kept-" + std::to_string(slot)), name),
                                "/tmp/OSL_PIPE_" + std::to_string(::geteuid()) + "_" + name};
  }));
  return *warm;
}

}  // namespace pelmora
