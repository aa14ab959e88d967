// The file service's Windows file access below a base folder.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../shell/services/fs/native_fs.hpp"
#include "shell/win32_process.hpp"
#include "windows_support.hpp"

namespace fs = std::filesystem;
using namespace shell::native_fs;
using namespace wintest;
using shell::win32::own;
using shell::win32::UniqueHandle;

namespace {

std::string read_all(File& f) {
  std::string out;
  std::uint8_t buf[7];  // small, so reads take turns
  for (;;) {
    auto n = f.read(buf, sizeof buf);
    EXPECT_TRUE(n.ok()) << n.error();
    if (!n.ok() || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

class WindowsNativeFs : public ::testing::Test {
 protected:
  Location at(const std::string& relative) const { return {temp_.path().string(), relative}; }
  TempDir temp_;
};

TEST_F(WindowsNativeFs, FilesFoldersAndRenames) {
  ASSERT_TRUE(make_dir(at("a/b\\c"), true).ok());
  OpenOptions create;
  create.write = create.create = create.truncate = true;
  auto f = open_file(at("a/b/c/x.txt"), create);
  ASSERT_TRUE(f.ok()) << f.error();
  const std::string text = "first line\nsecond line\n";
  ASSERT_TRUE(f->write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()).ok());
  ASSERT_TRUE(f->close().ok());

  OpenOptions append;
  append.append = append.create = true;
  auto g = open_file(at("a/b/c/x.txt"), append);
  ASSERT_TRUE(g.ok()) << g.error();
  ASSERT_TRUE(g->write(reinterpret_cast<const std::uint8_t*>("end"), 3).ok());
  ASSERT_TRUE(g->close().ok());

  OpenOptions read;
  read.read = true;
  auto r = open_file(at("a\\b\\c\\x.txt"), read);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_all(*r), text + "end");
  auto st = r->stat();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->is_file);
  EXPECT_EQ(st->size, text.size() + 3);
  ASSERT_TRUE(r->seek(6, File::Whence::Start).ok());
  EXPECT_EQ(read_all(*r), "line\nsecond line\nend");
  r->close().ok();

  OpenOptions exclusive;
  exclusive.write = exclusive.create_new = true;
  EXPECT_FALSE(open_file(at("a/b/c/x.txt"), exclusive).ok());
  // A folder is never opened as a file.
  auto dir = open_file(at("a/b"), read);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), kNotRegularFile);

  auto entries = read_dir(at("a/b/c"));
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "x.txt");
  EXPECT_TRUE((*entries)[0].is_file);

  ASSERT_TRUE(rename(at("a/b/c/x.txt"), at("a/y.txt")).ok());
  auto moved = metadata(at("a/y.txt"), false);
  ASSERT_TRUE(moved.ok() && moved->has_value());
  auto gone = metadata(at("a/b/c/x.txt"), false);
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_FALSE(gone->has_value());
  auto deeper = metadata(at("no/such/folder"), false);
  ASSERT_TRUE(deeper.ok()) << deeper.error();
  EXPECT_FALSE(deeper->has_value());

  EXPECT_FALSE(remove(at("a"), false).ok()) << "a folder with entries stays without recursive";
  ASSERT_TRUE(remove(at("a"), true).ok());
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

TEST_F(WindowsNativeFs, NamesWindowsReadAsSomethingElseAreRefused) {
  write_text(temp_.path() / "f.txt", "x");
  OpenOptions create;
  create.write = create.create = true;
  for (const char* rel : {"f.txt:stream", "nul", "sub/CON.txt", "f.txt.", "..\\f.txt"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(open_file(at(rel), create).ok());
  }
  EXPECT_EQ(read_text(temp_.path() / "f.txt"), "x");
  EXPECT_EQ(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()), 1);
}

// Paths past the old 260-character limit, through every kind of call.
TEST_F(WindowsNativeFs, DeepPathsPastTheOldLimit) {
  std::string deep;
  while (deep.size() < 400) deep += std::string(deep.empty() ? "" : "/") + std::string(60, 'p');
  ASSERT_TRUE(make_dir(at(deep), true).ok());
  OpenOptions create;
  create.write = create.create = true;
  auto f = open_file(at(deep + "/file.txt"), create);
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_TRUE(f->write(reinterpret_cast<const std::uint8_t*>("deep"), 4).ok());
  ASSERT_TRUE(f->close().ok());
  auto m = metadata(at(deep + "/file.txt"), false);
  ASSERT_TRUE(m.ok() && m->has_value()) << (m.ok() ? "missing" : m.error());
  EXPECT_EQ((*m)->size, 4u);
  auto entries = read_dir(at(deep));
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  ASSERT_TRUE(rename(at(deep + "/file.txt"), at(deep + "/moved.txt")).ok());
  ASSERT_TRUE(remove(at(deep + "/moved.txt"), false).ok());
  ASSERT_TRUE(remove(at(deep.substr(0, 60)), true).ok());
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

// The stack a call takes at its deepest, found by painting the unused stack below this frame
// first (downwards, page after page, as the stack grows) and seeing how much of it the call wrote.
template <class F>
std::size_t stack_used_by(F&& call) {
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  volatile unsigned char here = 0;
  // Room for the painting loop itself.
  auto* top = reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(&here) - 8192);
  auto* bottom = reinterpret_cast<unsigned char*>(low) + 65536;
  for (volatile unsigned char* p = top; p > bottom; --p) *p = 0xA5;
  call();
  unsigned char* p = bottom + 1;
  while (p < top && *p == 0xA5) ++p;
  return std::size_t(top - p);
}

// Removing a deep tree takes no more stack than a shallow one: no call per level.
TEST_F(WindowsNativeFs, RemovesADeepTreeWithoutRecursion) {
  auto make_tree = [&](const char* name, int depth) {
    std::wstring path = L"\\\\?\\" + (temp_.path() / name).wstring();
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
    for (int i = 0; i < depth; ++i) {
      path += L"\\d";
      ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << i << " " << GetLastError();
      if (i % 100 == 0) {
        UniqueHandle file = own(CreateFileW((path + L"\\f.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_READONLY, nullptr));
        ASSERT_TRUE(file);
      }
    }
  };
  make_tree("shallow", 2);
  make_tree("deep", 300);
  std::size_t shallow = 0, deep = 0;
  std::thread([&] {
    shell::Result<void> r;
    shallow = stack_used_by([&] { r = remove(at("shallow"), true); });
    EXPECT_TRUE(r.ok()) << r.error();
    deep = stack_used_by([&] { r = remove(at("deep"), true); });
    EXPECT_TRUE(r.ok()) << r.error();
  }).join();
  EXPECT_TRUE(fs::is_empty(temp_.path()));
  EXPECT_LT(deep, shallow + 16384) << "shallow tree: " << shallow << " bytes of stack, 300 levels: " << deep;
}

TEST_F(WindowsNativeFs, WatchReportsChanges) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;
  auto w = watch({at("")}, false, [&](const std::string& kind, const std::vector<std::string>& paths) {
    std::lock_guard lock(m);
    events.emplace_back(kind, paths.empty() ? "" : paths[0]);
    cv.notify_all();
  });
  ASSERT_TRUE(w.ok()) << w.error();
  Sleep(200);
  write_text(temp_.path() / "new.txt", "n");
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] {
    for (auto& e : events)
      if (e.first == "create" && e.second.ends_with("\\new.txt")) return true;
    return false;
  }));
}

}  // namespace
