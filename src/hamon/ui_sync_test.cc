#include "hamon/ui_sync.h"

#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/journal.h"
#include "fixtures/fake_runner.h"
#include "fixtures/temp_dir.h"

namespace nvx::hamon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeRunner;

std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

std::vector<std::string> Messages(const ScopedJournalCapture& journal) {
  std::vector<std::string> out;
  for (const auto& e : journal.entries()) out.push_back(e.message);
  return out;
}

TEST(UiSyncCommands, RsyncLineQuotesEveryValueAndBracketsIPv6) {
  struct Case {
    std::string dir, peer;
    bool update;
    std::string want;
  } cases[] = {
      {"/home/nimvex/nimvex-ui/public/theme//", "198.51.100.12", true,
       "/usr/bin/rsync --delete -rtogzu -e 'ssh -o BatchMode=yes' "
       "'/home/nimvex/nimvex-ui/public/theme/' 'root@198.51.100.12:/home/nimvex/nimvex-ui/public/theme/'"},
      {"/srv/ui", "[fd00:5ee::12]", false,
       "/usr/bin/rsync --delete -rtogz -e 'ssh -o BatchMode=yes' '/srv/ui/' 'root@[fd00:5ee::12]:/srv/ui/'"},
      {"/srv/it's; rm -rf /", "fd00:5ee::12", false,
       "/usr/bin/rsync --delete -rtogz -e 'ssh -o BatchMode=yes' '/srv/it'\\''s; rm -rf /' "
       "'root@[fd00:5ee::12]:/srv/it'\\''s; rm -rf /'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildRsyncToRemoteCommand(c.dir, c.peer, c.update), c.want) << c.dir;
  }
  EXPECT_EQ(formatRsyncTarget("root", " fd00:5ee::12 ", "/x/"), "root@[fd00:5ee::12]:/x/");
  EXPECT_EQ(formatRsyncTarget("root", "peer-b", "/x/"), "root@peer-b:/x/");
}

TEST(UiSyncCommands, FailuresAreLoggedAndLaterCommandsStillRun) {
  FakeRunner runner;
  runner.On("nginx", 1, "out", "nginx: bad config");
  runner.On("rsync", 23, "", "rsync error: some files could not be transferred");
  ScopedSystem scoped({&runner, nullptr, nullptr, nullptr});
  ScopedJournalCapture journal;
  syncDirAndRunCmds("/srv/proxy", "198.51.100.12", {"sudo nginx -s reload", "sudo iptables-save > f"},
                    false, {"echo after"});
  std::vector<std::string> lines = runner.command_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("sudo nginx -s reload"));
  EXPECT_THAT(lines[1], HasSubstr("sudo iptables-save > f"));
  EXPECT_THAT(lines[2], HasSubstr("/usr/bin/rsync"));
  EXPECT_THAT(lines[3], HasSubstr("echo after"));
  EXPECT_THAT(Messages(journal),
              ElementsAre("run cmd: sudo nginx -s reload failed: outnginx: bad config",
                          "rsync /srv/proxy failed: rsync error: some files could not be transferred"));
}

TEST(UiSyncPathsTest, DirectoriesThatExistAndCommandsAroundTheProxyCopy) {
  testing::TempDir home;
  home.Write("nimvex-ui/public/theme/a.css", "");
  home.Write("nimvex-ui/public/custom-config/b.json", "");
  ScopedJournalCapture journal;
  UiSyncPaths paths = LoadUiSyncPaths({home.path(), true});
  EXPECT_THAT(paths.ui_dirs, ElementsAre(home.Join("nimvex-ui/public/theme"),
                                         home.Join("nimvex-ui/public/custom-config")));
  EXPECT_EQ(paths.proxy_dir, home.Join("nimvex-ui/configs/proxy"));
  EXPECT_EQ(paths.rules_dir, home.Join("nimvex-ui/configs/iptables"));
  EXPECT_THAT(paths.proxy_cmds,
              ElementsAre("sudo /usr/sbin/nginx -c ~nimvex/nimvex-ui/configs/nginx.conf -s reload",
                          "sudo iptables-save > '" + home.Join("nimvex-ui/configs/iptables/iptables.rules") + "'"));
  EXPECT_THAT(paths.rules_cmds,
              ElementsAre("sudo iptables-restore < '" + home.Join("nimvex-ui/configs/iptables/iptables.rules") + "'"));

  // Without a home only the product-info directory is left.
  EXPECT_THAT(getEffectiveUiCfgDir({"~nimvex", false}), ElementsAre("/var/lib/nimvex/ui/product-info/"));
}

TEST(UiSyncPathsTest, HomeOfTheNimvexUser) {
  FakeRunner runner;
  runner.On("echo ~nimvex", 0, "/var/lib/nimvex\n");
  ScopedSystem scoped({&runner, nullptr, nullptr, nullptr});
  NimvexHome home = getNimvexDir();
  EXPECT_TRUE(home.found);
  EXPECT_EQ(home.dir, "/var/lib/nimvex");

  runner.On("echo ~nimvex", 0, "~nimvex\n");
  ScopedJournalCapture journal;
  home = getNimvexDir();
  EXPECT_FALSE(home.found);
  EXPECT_THAT(Messages(journal),
              ElementsAre("error to get nimvex home dir, stdout: ~nimvex, stderr: , error: <nil>"));
}

TEST(UiReload, TargetFollowsTheUiConfiguration) {
  struct Case {
    std::string port, ssl, timeout;
    std::string scheme;
    int want_port;
    int want_timeout;
  } cases[] = {
      {"", "", "", "http", 5000, 20},
      {"5000", "True", "7", "https", 5443, 7},
      {"5000", "yes", "", "http", 5000, 20},
      {"8443", "1", "x", "http", 8443, 20},
      {"port", "", "", "http", -1, 20},
  };
  for (const Case& c : cases) {
    FakeRunner runner;
    runner.On("/server_port/", 0, c.port);
    runner.On("/enable_ssl/", 0, c.ssl);
    runner.On("/sync_timeout/", 0, c.timeout);
    ScopedSystem scoped({&runner, nullptr, nullptr, nullptr});
    ScopedJournalCapture journal;
    UiReloadTarget t = ResolveUiReloadTarget();
    EXPECT_EQ(t.scheme, c.scheme) << c.port << "/" << c.ssl;
    EXPECT_EQ(t.port, c.want_port) << c.port << "/" << c.ssl;
    EXPECT_EQ(t.timeout, std::chrono::seconds(c.want_timeout)) << c.timeout;
  }
}

// A stand-in for the local UI that counts reload requests.
class FakeUi {
 public:
  FakeUi() {
    server_.Get("/api/plugin/sync", [this](const httplib::Request&, httplib::Response& res) {
      ++reloads;
      res.set_content("ok", "text/plain");
    });
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~FakeUi() {
    server_.stop();
    thread_.join();
  }
  int port = 0;
  std::atomic<int> reloads{0};

 private:
  httplib::Server server_;
  std::thread thread_;
};

// Copies and reloads run in the calling thread; the fake UI answers.
struct SyncFixture {
  FakeRunner runner;
  FakeUi ui;
  ScopedJournalCapture journal;
  SyncFixture() { runner.On("/server_port/", 0, std::to_string(ui.port)); }
  int rsyncs() const { return static_cast<int>(Matching(runner.command_lines(), "/usr/bin/rsync").size()); }
};

WatchContext Inline(std::function<bool()> stopped) {
  return {std::move(stopped), [](std::function<void()> task) { task(); }, 50ms};
}

TEST(UiEvents, WhatEachChangeCallsFor) {
  testing::TempDir dir;
  struct Case {
    std::string path;
    uint32_t ops;
    int rsyncs;
    bool rewatch;
  } cases[] = {
      {"theme/menu.db~", FsEvent::kWrite, 0, false},
      {"plugin/nedb/plugins.db", FsEvent::kWrite, 0, false},
      {"plugin/nedb/menu.db", FsEvent::kWrite, 1, false},
      {"plugin/nedb/menu.db", FsEvent::kCreate, 0, true},
      {"theme/new.css", FsEvent::kCreate, 1, true},
      {"theme/old.css", FsEvent::kRemove, 1, false},
      {"theme/old.css", FsEvent::kRename, 1, false},
      {"theme/old.css", FsEvent::kChmod, 0, false},
      {"theme/both.css", FsEvent::kCreate | FsEvent::kWrite, 2, true},
      // A copy from the peer under way: only its final rename counts.
      {"theme/.both.css.q7Xz0A", FsEvent::kCreate, 0, false},
      {"theme/.both.css.q7Xz0A", FsEvent::kWrite | FsEvent::kRename, 0, false},
  };
  for (const Case& c : cases) {
    SyncFixture f;
    ScopedSystem scoped({&f.runner, nullptr, nullptr, nullptr});
    auto watcher = RecursiveWatcher::Create();
    ASSERT_TRUE(watcher);
    dir.Write(c.path, "");
    SerialCopies copies;
    HandleUiEvent(dir.path(), "198.51.100.12", {dir.Join(c.path), c.ops}, **watcher,
                  Inline([] { return true; }), copies);
    EXPECT_EQ(f.rsyncs(), c.rsyncs) << c.path;
    EXPECT_EQ(f.ui.reloads, c.rsyncs) << c.path;
    EXPECT_EQ((*watcher)->watch_count() > 0, c.rewatch) << c.path;
  }
}

TEST(UiEvents, RsyncTempFilesAreToldFromOrdinaryNames) {
  for (const char* temp : {"/d/.menu.json.a1B2c3", "/d/.x.ZZZZZZ", ".iptables.rules.0aB9zQ"}) {
    EXPECT_TRUE(IsRsyncTempFile(temp)) << temp;
  }
  for (const char* name : {"/d/menu.json.a1B2c3", "/d/.menu.json", "/d/.menu.json.a1B2c", "/d/..a1B2c3",
                           "/d/.menu.json.a1-2c3", "/.d.a1B2c3/file", "/d/.hidden"}) {
    EXPECT_FALSE(IsRsyncTempFile(name)) << name;
  }
}

TEST(UiStartup, OnlyTheVipHolderCopiesAndWithTheUpdateFlag) {
  UiSyncPaths paths;
  paths.ui_dirs = {"/srv/theme", "/srv/plugin"};
  FakeRunner runner;
  ScopedSystem scoped({&runner, nullptr, nullptr, nullptr});
  auto holds = [](bool answer) {
    return [answer](const std::string& iface, const std::string& vip) -> Result<bool> {
      EXPECT_EQ(iface, "eth0");
      EXPECT_EQ(vip, "198.51.100.100");
      return answer;
    };
  };
  ASSERT_TRUE(trySyncUiConfig("198.51.100.12", "198.51.100.100", "eth0", paths, holds(false)));
  EXPECT_TRUE(runner.command_lines().empty());
  ASSERT_TRUE(trySyncUiConfig("198.51.100.12", "198.51.100.100", "eth0", paths, holds(true)));
  std::vector<std::string> rsyncs = Matching(runner.command_lines(), "/usr/bin/rsync --delete -rtogzu ");
  ASSERT_EQ(rsyncs.size(), 2u);
  EXPECT_THAT(rsyncs[0], HasSubstr("'root@198.51.100.12:/srv/theme/'"));
  Status failed = trySyncUiConfig("198.51.100.12", "198.51.100.100", "eth0", paths,
                                  [](const std::string&, const std::string&) -> Result<bool> {
                                    return Failf("interface down: eth0");
                                  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "interface down: eth0");
}

TEST(UiStartup, ProxyChainCopiesOnEitherNodeAfterSavingTheRules) {
  testing::TempDir home;
  UiSyncPaths paths = LoadUiSyncPaths({home.path(), true});
  FakeRunner runner;
  ScopedSystem scoped({&runner, nullptr, nullptr, nullptr});
  ScopedJournalCapture journal;
  int watches = 0;
  WatchContext ctx{[] { return true; }, [&](std::function<void()> task) {
                     ++watches;
                     task();
                   },
                   10ms};
  uiProxyMonitor("198.51.100.12", paths, ctx);
  struct stat st;
  ASSERT_EQ(stat(paths.rules_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::vector<std::string> lines = runner.command_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("nginx"));
  EXPECT_THAT(lines[1], HasSubstr("iptables-save"));
  EXPECT_THAT(lines[2], HasSubstr("/usr/bin/rsync --delete -rtogzu "));
  EXPECT_THAT(lines[2], HasSubstr(paths.proxy_dir + "/"));
  EXPECT_EQ(watches, 2);
}

// The real watch loop over a temporary directory.
TEST(UiWatch, ChangeIsCopiedTildeFileIgnoredNewSubdirectoryWatched) {
  testing::TempDir dir;
  SyncFixture f;
  ScopedSystem scoped({&f.runner, nullptr, nullptr, nullptr});
  std::atomic<bool> stop{false};
  std::thread watch([&] { uiConfigureMonitorPerDirectory(dir.path(), "198.51.100.12", Inline([&] { return stop.load(); })); });
  // The watch is in place once a probe file is seen; count from there.
  for (int i = 0; i < 400 && f.rsyncs() == 0; ++i) {
    dir.Write("probe.txt", "x");
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_GT(f.rsyncs(), 0);
  std::this_thread::sleep_for(200ms);
  const int base = f.rsyncs();
  auto wait_rsyncs = [&](int n) {
    for (int i = 0; i < 200 && f.rsyncs() - base < n; ++i) std::this_thread::sleep_for(25ms);
    return f.rsyncs() - base;
  };
  dir.Write("menu.db~", "scratch");
  dir.Write("theme.css", "body{}");
  // Created, then written and closed: two copies.
  EXPECT_EQ(wait_rsyncs(2), 2);
  ASSERT_EQ(mkdir(dir.Join("sub").c_str(), 0755), 0);
  EXPECT_EQ(wait_rsyncs(3), 3);
  EXPECT_THAT(Matching(Messages(f.journal), "watch[" + dir.Join("sub") + "]"), ::testing::SizeIs(1));
  dir.Write("sub/inner.css", "x");
  EXPECT_EQ(wait_rsyncs(5), 5);
  stop = true;
  watch.join();
  EXPECT_EQ(f.ui.reloads, f.rsyncs());
  for (const std::string& m : Messages(f.journal)) EXPECT_THAT(m, ::testing::Not(HasSubstr("menu.db~")));
  EXPECT_THAT(Matching(Messages(f.journal), ".css] and syncing"),
              ElementsAre("new create event, watch[" + dir.Join("theme.css") + "] and syncing to 198.51.100.12",
                          "new create event, watch[" + dir.Join("sub/inner.css") + "] and syncing to 198.51.100.12"));
}

}  // namespace
}  // namespace nvx::hamon
