#include "app/setup/dock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Dir {
  Dir() {
    char t[] = "/tmp/vyr-dock-XXXXXX";
    p = mkdtemp(t);
  }
  ~Dir() { fs::remove_all(p); }
  fs::path p;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(DockIcon, StepDecidesByBundleThreadAndIcon) {
  Dir d;
  const std::string log = (d.p / "diag.log").string();
  std::vector<unsigned char> icon(4096, 0xff);
  struct Case {
    const char* exe;
    bool main_thread;
    std::size_t icon_size;
    bool want_set;
    const char* want_log;
  };
  const Case cases[] = {
      {"/opt/VYR Mail.app/Contents/MacOS/vyr-mail", true, 4096, false, ""},
      {"/opt/VYR Mail.app/Contents/MacOS/vyr-mail", false, 4096, false, ""},
      {"/work/build/bin/vyr-mail", true, 4096, true, ""},
      {"/work/build/bin/vyr-mail", false, 4096, false, "[dock] 非主线程，跳过 Dock 图标设置\n"},
      {"/work/build/bin/vyr-mail", true, 17, false, "[dock] 图标解析失败（icns 无效或资源缺失）\n"},
      {"/work/ContentsX/bin/vyr-mail", true, 4096, true, ""},  // a component must be exactly "Contents"
  };
  for (const auto& c : cases) {
    fs::remove(log);
    bool set = false;
    vyr::set_dock_icon(c.exe, c.main_thread, std::span(icon.data(), c.icon_size),
                       [&](std::span<const unsigned char>) { set = true; }, log.c_str());
    EXPECT_EQ(set, c.want_set) << c.exe;
    EXPECT_EQ(slurp(log), c.want_log) << c.exe;
  }
}

TEST(DockIcon, DiagnosticsFileIsPrivateAndNeverFollowsALink) {
  Dir d;
  const fs::path log = d.p / "diag.log";
  vyr::dock_diag_log("one", log.c_str());
  vyr::dock_diag_log("two", log.c_str());
  EXPECT_EQ(slurp(log), "one\ntwo\n");
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at the log's path is not written through.
  const fs::path target = d.p / "victim";
  std::ofstream(target) << "keep";
  const fs::path link = d.p / "link.log";
  fs::create_symlink(target, link);
  vyr::dock_diag_log("attack", link.c_str());
  EXPECT_EQ(slurp(target), "keep");
}
