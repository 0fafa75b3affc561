/*
 * Checks how one node keeps its UI, proxy and iptables directories in step with its peer, from the
 * text of single commands up to running watch loops. The code under test issues its commands
 * through the FakeRunner that ScopedSystem installs, so the tests compare recorded command lines
 * instead of effects. UI reloads go to a small HTTP server on the loopback address, whose port
 * reaches the code as the scripted answer to its server_port query. The early tests call functions
 * directly. The last three run watch loops on threads over temporary directories, wait for the
 * expected count, then stay quiet long enough for a surplus copy to show.
 */
#include "hamon/ui_sync.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/journal.h"
#include "base/shell.h"
#include "fixtures/fake_runner.h"
#include "fixtures/temp_dir.h"

namespace nvx::hamon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeRunner;

// Keeps order and duplicates, so callers can check either the number of matches or their exact
// sequence.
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

// The wanted strings are compared whole, so option order, spacing and quoting all count.
TEST(UiSyncCommands, RsyncLineQuotesEveryValueAndBracketsIPv6) {
  // The suite's ssh options, and rsync's own limit on a silent transfer.
  const std::string kSsh =
      "ssh -o BatchMode=yes -o ConnectTimeout=5 -o ServerAliveInterval=5 -o ServerAliveCountMax=3";
  // The rows show that a doubled trailing slash becomes one, that a missing one is added, and that
  // the update flag turns -rtogz into -rtogzu. An IPv6 peer ends up in one pair of brackets
  // whether or not it came with them. The quote in it's is written as '\'' so that the rest of the
  // path stays inside the same shell argument.
  struct Case {
    std::string dir, peer;
    bool update;
    std::string want;
  } cases[] = {
      {"/home/nimvex/nimvex-ui/public/theme//", "198.51.100.12", true,
       "/usr/bin/rsync --delete -rtogzu --timeout=30 -e '" + kSsh + "' "
       "'/home/nimvex/nimvex-ui/public/theme/' 'root@198.51.100.12:/home/nimvex/nimvex-ui/public/theme/'"},
      {"/srv/ui", "[fd00:5ee::12]", false,
       "/usr/bin/rsync --delete -rtogz --timeout=30 -e '" + kSsh + "' '/srv/ui/' 'root@[fd00:5ee::12]:/srv/ui/'"},
      {"/srv/it's; rm -rf /", "fd00:5ee::12", false,
       "/usr/bin/rsync --delete -rtogz --timeout=30 -e '" + kSsh + "' '/srv/it'\\''s; rm -rf /' "
       "'root@[fd00:5ee::12]:/srv/it'\\''s; rm -rf /'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildRsyncToRemoteCommand(c.dir, c.peer, c.update), c.want) << c.dir;
  }
  // The target alone carries no shell quotes; those appear only in the full command line. Blanks
  // around the address are dropped, and a name without colons gets no brackets.
  EXPECT_EQ(formatRsyncTarget("root", " fd00:5ee::12 ", "/x/"), "root@[fd00:5ee::12]:/x/");
  EXPECT_EQ(formatRsyncTarget("root", "peer-b", "/x/"), "root@peer-b:/x/");
}

TEST(UiSyncCommands, FailuresAreLoggedAndLaterCommandsStillRun) {
  FakeRunner runner;
  // Exit code 1 with text on both streams: the journal entry joins stdout and stderr with nothing
  // between them, which gives "outnginx: bad config" below.
  runner.On("nginx", 1, "out", "nginx: bad config");
  runner.On("rsync", 23, "", "rsync error: some files could not be transferred");
  ScopedSystem scoped({&runner, nullptr, nullptr, nullptr});
  ScopedJournalCapture journal;
  // The first list runs before the copy and the last list after it. Both nginx and rsync fail
  // here, yet all four commands must be recorded.
  syncDirAndRunCmds("/srv/proxy", "198.51.100.12", {"sudo nginx -s reload", "sudo iptables-save > f"},
                    false, {"echo after"});
  std::vector<std::string> lines = runner.command_lines();
  // An ASSERT, because the lines are indexed right after it.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("sudo nginx -s reload"));
  EXPECT_THAT(lines[1], HasSubstr("sudo iptables-save > f"));
  EXPECT_THAT(lines[2], HasSubstr("/usr/bin/rsync"));
  EXPECT_THAT(lines[3], HasSubstr("echo after"));
  // ElementsAre also proves that the two commands that succeeded left no journal entry.
  EXPECT_THAT(Messages(journal),
              ElementsAre("run cmd: sudo nginx -s reload failed: outnginx: bad config",
                          "rsync /srv/proxy failed: rsync error: some files could not be transferred"));
}

TEST(UiSyncPathsTest, DirectoriesThatExistAndCommandsAroundTheProxyCopy) {
  testing::TempDir home;
  // Only these two UI directories are created, so ui_dirs must hold exactly them, in this order.
  home.Write("nimvex-ui/public/theme/a.css", "");
  home.Write("nimvex-ui/public/custom-config/b.json", "");
  ScopedJournalCapture journal;
  UiSyncPaths paths = LoadUiSyncPaths({home.path(), true});
  EXPECT_THAT(paths.ui_dirs, ElementsAre(home.Join("nimvex-ui/public/theme"),
                                         home.Join("nimvex-ui/public/custom-config")));
  // The proxy and rules directories are filled in although neither exists yet.
  EXPECT_EQ(paths.proxy_dir, home.Join("nimvex-ui/configs/proxy"));
  EXPECT_EQ(paths.rules_dir, home.Join("nimvex-ui/configs/iptables"));
  // The home is written as ~nimvex in the nginx command and left for the shell to expand, while
  // the rules file is an absolute, quoted path. Order matters to ProxyChain below, which expects
  // only the first command when a copy arrives.
  EXPECT_THAT(paths.proxy_cmds,
              ElementsAre("sudo /usr/sbin/nginx -c ~nimvex/nimvex-ui/configs/nginx.conf -s reload",
                          "sudo iptables-save > '" + home.Join("nimvex-ui/configs/iptables/iptables.rules") + "'"));
  // The reverse of the iptables-save above: the same file is read back, so rules copied from the
  // peer take effect.
  EXPECT_THAT(paths.rules_cmds,
              ElementsAre("sudo iptables-restore < '" + home.Join("nimvex-ui/configs/iptables/iptables.rules") + "'"));

  // Without a home only the product-info directory is left.
  EXPECT_THAT(getEffectiveUiCfgDir({"~nimvex", false}), ElementsAre("/var/lib/nimvex/ui/product-info/"));
}

// A shell prints ~name unchanged when it knows no such user, so exit code 0 does not prove that a
// home was found. The output has to differ from the question.
TEST(UiSyncPathsTest, HomeOfTheNimvexUser) {
  FakeRunner runner;
  runner.On("echo ~nimvex", 0, "/var/lib/nimvex\n");
  ScopedSystem scoped({&runner, nullptr, nullptr, nullptr});
  NimvexHome home = getNimvexDir();
  EXPECT_TRUE(home.found);
  EXPECT_EQ(home.dir, "/var/lib/nimvex");

  // Replaces the earlier answer to the same command; it still exits with 0, and only the text says
  // that there is no home.
  runner.On("echo ~nimvex", 0, "~nimvex\n");
  ScopedJournalCapture journal;
  home = getNimvexDir();
  EXPECT_FALSE(home.found);
  // The newline of the output is trimmed before it is logged, and the error reads <nil> because
  // the command itself did not fail.
  EXPECT_THAT(Messages(journal),
              ElementsAre("error to get nimvex home dir, stdout: ~nimvex, stderr: , error: <nil>"));
}

// An empty port means 5000, and with SSL on it becomes 5443. Only "True" switches to https in
// these rows; "yes" and "1" stay on http. A port that is not a number gives -1, while a timeout
// that is empty or not a number falls back to 20 seconds.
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
    // A new runner for each row, so no answer is carried over from the row before.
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
  // The port is bound before the thread starts, so it is known once the constructor returns. The
  // loop then waits up to 5 seconds (1000 times 5 ms) for the server to run, so that neither a
  // request nor stop() comes too early.
  FakeUi() {
    server_.Get("/api/plugin/sync", [this](const httplib::Request&, httplib::Response& res) {
      // Runs on a thread of the HTTP server while the test reads the count, which is why reloads
      // is atomic.
      ++reloads;
      res.set_content("ok", "text/plain");
    });
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~FakeUi() {
    // listen_after_bind() returns only once the server is stopped, so joining first would wait
    // forever.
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
  // Has to come after ui is built, since the port is chosen by the system at that moment.
  SyncFixture() { runner.On("/server_port/", 0, std::to_string(ui.port)); }
  int rsyncs() const { return static_cast<int>(Matching(runner.command_lines(), "/usr/bin/rsync").size()); }
};

// Builds the context shared by the event and watch tests. A started task has finished by the time
// start_task returns, so its commands and reloads can be counted straight away. A batch settles
// after 200 ms, the value that LetQuietPass() is measured against.
WatchContext Inline(std::function<bool()> stopped) {
  WatchContext ctx{std::move(stopped), [](std::function<void()> task) { task(); }, 50ms};
  ctx.batch = {200ms, 5s};
  return ctx;
}

// One event as a batch of its own.
ChangeBatch UiBatchOf(const FsEvent& event) {
  ChangeBatch batch(true);
  batch.Add(event, std::chrono::steady_clock::now());
  return batch;
}

TEST(UiEvents, WhatEachChangeCallsFor) {
  testing::TempDir dir;
  // The columns are the changed path, the event bits, then the expected copies, reloads and
  // whether a watch was added. A plain create of plugin/nedb/menu.db only adds a watch, and a
  // write to it is what copies. A peer's copy is recognised either by a temporary name such as
  // .both.css.q7Xz0A or by the kArrive bit.
  struct Case {
    std::string path;
    uint32_t ops;
    int rsyncs;
    int reloads;
    bool rewatch;
  } cases[] = {
      {"theme/menu.db~", FsEvent::kWrite, 0, 0, false},
      {"plugin/nedb/plugins.db", FsEvent::kWrite, 0, 0, false},
      {"plugin/nedb/menu.db", FsEvent::kWrite, 1, 1, false},
      {"plugin/nedb/menu.db", FsEvent::kCreate, 0, 0, true},
      {"theme/new.css", FsEvent::kCreate, 1, 1, true},
      {"theme/old.css", FsEvent::kRemove, 1, 1, false},
      {"theme/old.css", FsEvent::kRename, 1, 1, false},
      // chown -R and chmod made here are copied like any other change.
      {"theme/old.css", FsEvent::kChmod, 1, 1, false},
      {"theme", FsEvent::kDirTimes, 1, 1, false},
      {"theme/both.css", FsEvent::kCreate | FsEvent::kWrite, 1, 1, true},
      // A copy from the peer: the UI reloads, nothing goes back.
      {"theme/.both.css.q7Xz0A", FsEvent::kCreate, 0, 1, true},
      {"theme/.both.css.q7Xz0A", FsEvent::kWrite | FsEvent::kRename, 0, 1, false},
      {"theme/both.css", FsEvent::kCreate | FsEvent::kArrive, 0, 1, true},
  };
  for (const Case& c : cases) {
    SyncFixture f;
    ScopedSystem scoped({&f.runner, nullptr, nullptr, nullptr});
    auto watcher = RecursiveWatcher::Create();
    ASSERT_TRUE(watcher);
    // The path has to exist before a create event can put a watch on it. The new watcher watches
    // nothing yet, so this write raises no event of its own.
    dir.Write(c.path, "");
    SerialCopies copies;
    // The stop word is already true, yet the batch handed in is still expected to be carried out
    // in full.
    HandleUiBatch(dir.path(), "198.51.100.12", UiBatchOf({dir.Join(c.path), c.ops}), **watcher,
                  Inline([] { return true; }), copies);
    EXPECT_EQ(f.rsyncs(), c.rsyncs) << c.path;
    EXPECT_EQ(f.ui.reloads, c.reloads) << c.path;
    // The watcher starts with no watches, so a count above zero can only come from handling this
    // batch.
    EXPECT_EQ((*watcher)->watch_count() > 0, c.rewatch) << c.path;
  }
}

TEST(UiStartup, OnlyTheVipHolderCopiesAndWithTheUpdateFlag) {
  UiSyncPaths paths;
  paths.ui_dirs = {"/srv/theme", "/srv/plugin"};
  FakeRunner runner;
  ScopedSystem scoped({&runner, nullptr, nullptr, nullptr});
  // Makes a VIP check with a fixed answer that also verifies its arguments, so swapping interface
  // and address would fail the test.
  auto holds = [](bool answer) {
    return [answer](const std::string& iface, const std::string& vip) -> Result<bool> {
      EXPECT_EQ(iface, "eth0");
      EXPECT_EQ(vip, "198.51.100.100");
      return answer;
    };
  };
  // Not holding the VIP counts as success, and no command of any kind may have run.
  ASSERT_TRUE(trySyncUiConfig("198.51.100.12", "198.51.100.100", "eth0", paths, holds(false)));
  EXPECT_TRUE(runner.command_lines().empty());
  ASSERT_TRUE(trySyncUiConfig("198.51.100.12", "198.51.100.100", "eth0", paths, holds(true)));
  // The blank after -rtogzu makes the match cover the whole option group, so a copy without the
  // update flag is not counted. Two directories give two copies.
  std::vector<std::string> rsyncs = Matching(runner.command_lines(), "/usr/bin/rsync --delete -rtogzu ");
  ASSERT_EQ(rsyncs.size(), 2u);
  EXPECT_THAT(rsyncs[0], HasSubstr("'root@198.51.100.12:/srv/theme/'"));
  // A failed VIP check is returned to the caller with its message unchanged instead of being taken
  // as "not held".
  Status failed = trySyncUiConfig("198.51.100.12", "198.51.100.100", "eth0", paths,
                                  [](const std::string&, const std::string&) -> Result<bool> {
                                    return Failf("interface down: eth0");
                                  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "interface down: eth0");
}

// Reloading nginx and saving the rules happen at startup on both nodes. The copy follows only
// where at least one VIP is held, and a failed check counts as not holding it.
TEST(UiStartup, ProxyIsReloadedOnEitherNodeAndCopiedFromTheVipHolderOnly) {
  testing::TempDir home;
  // The home is empty, so the rules directory checked further down can only have been created by
  // uiProxyMonitor.
  UiSyncPaths paths = LoadUiSyncPaths({home.path(), true});
  const std::vector<VipPlace> vips = {{"198.51.100.100", "eth0"}, {"fd00:5ee::100", "eth1"}};
  struct Case {
    const char* what;
    std::set<std::string> held;  // the VIPs this node holds
    bool check_fails;
    std::vector<std::string> want;
  } cases[] = {
      {"holder", {"198.51.100.100", "fd00:5ee::100"}, false, {"nginx", "iptables-save", "rsync"}},
      {"holder of the IPv6 VIP only", {"fd00:5ee::100"}, false, {"nginx", "iptables-save", "rsync"}},
      {"standby", {}, false, {"nginx", "iptables-save"}},
      {"interfaces not readable", {}, true, {"nginx", "iptables-save"}},
  };
  for (const Case& c : cases) {
    FakeRunner runner;
    ScopedSystem scoped({&runner, nullptr, nullptr, nullptr});
    ScopedJournalCapture journal;
    int watches = 0;
    // The tasks are the watch loops and run inline here. The stop word must already be true, or
    // the first loop would never return.
    WatchContext ctx{[] { return true; }, [&](std::function<void()> task) {
                       ++watches;
                       task();
                     },
                     10ms};
    auto holds = [&](const std::string& iface, const std::string& vip) -> Result<bool> {
      if (c.check_fails) return Failf("no such network interface: {}", iface);
      // Each VIP has to be looked up on its own interface, not on that of the first entry.
      EXPECT_EQ(iface, vip == "198.51.100.100" ? "eth0" : "eth1");
      return c.held.count(vip) != 0;
    };
    uiProxyMonitor("198.51.100.12", vips, paths, ctx, holds);
    struct stat st;
    ASSERT_EQ(stat(paths.rules_dir.c_str(), &st), 0);
    // The mask drops the file type bits and leaves only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::vector<std::string> lines = runner.command_lines();
    std::vector<std::string> steps;
    for (const std::string& line : lines) {
      for (const char* step : {"nginx", "iptables-save", "rsync"}) {
        if (line.find(step) != std::string::npos) steps.push_back(step);
      }
    }
    EXPECT_EQ(steps, c.want) << c.what;
    // Only the rows that expect a copy have a third line to look at.
    if (steps.size() == 3) {
      EXPECT_THAT(lines[2], HasSubstr("/usr/bin/rsync --delete -rtogzu "));
      EXPECT_THAT(lines[2], HasSubstr(paths.proxy_dir + "/"));
    }
    if (c.check_fails) {
      // One message for each of the two VIPs: the first failure does not end the search.
      EXPECT_THAT(Matching(Messages(journal), "no such network interface"), ::testing::SizeIs(2)) << c.what;
    }
    // Both watches start in every row, on the standby and after a failed check as well.
    EXPECT_EQ(watches, 2) << c.what;
  }
}

// Polls for up to about 10 seconds (400 times 25 ms) and looks once more at the end. The condition
// runs in the calling thread while watch threads work, so it may read only state that can be
// shared.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return done();
}

// Long enough for a batch that should not come to come anyway: several
// settle times of Inline().
void LetQuietPass() { std::this_thread::sleep_for(700ms); }

// Watch tasks over temporary directories on threads of their own; what a
// task starts runs on its thread.
class WatchThreads {
 public:
  ~WatchThreads() { Stop(); }

  // Starts `watch` and waits until it watches: it looks at the stop word
  // first once its directory is added.
  void Start(std::function<void(const WatchContext&)> watch) {
    size_t before = ready_count();
    threads_.emplace_back([this, watch] { watch(Context()); });
    ASSERT_TRUE(Eventually([&] { return ready_count() > before; })) << "the watch did not start";
  }
  // The context that uiProxyMonitor is given: its tasks become threads.
  WatchContext Context() {
    // The stop check doubles as the signal that a watch is ready: whichever thread asks is noted
    // by its id. Because the ids form a set, repeated polls by one thread count once.
    WatchContext ctx = Inline([this] {
      std::lock_guard<std::mutex> lock(mu_);
      ready_.insert(std::this_thread::get_id());
      return stop_.load();
    });
    ctx.start_task = [this](std::function<void()> task) {
      std::lock_guard<std::mutex> lock(mu_);
      threads_.emplace_back(std::move(task));
    };
    return ctx;
  }
  size_t ready_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return ready_.size();
  }
  // Threads are taken out one at a time under the lock but joined outside it. A watch thread needs
  // the same mutex for its stop check, so joining with it held would deadlock. The loop looks
  // again after each join because a task may have started another in the meantime. A second call
  // finds the list empty and returns.
  void Stop() {
    stop_ = true;
    for (;;) {
      std::thread t;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (threads_.empty()) return;
        t = std::move(threads_.back());
        threads_.pop_back();
      }
      t.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<std::thread::id> ready_;
  std::vector<std::thread> threads_;
};

// What a command line of the proxy chain does.
std::string StepOf(const std::string& line) {
  // The first name found wins. A copy of the iptables directory is still classed as rsync, because
  // its path contains neither iptables-save nor iptables-restore.
  for (const char* step : {"nginx", "iptables-save", "iptables-restore", "rsync"}) {
    if (line.find(step) != std::string::npos) return step;
  }
  // An unknown command is returned whole, so that a failed comparison shows what ran.
  return line;
}

// Takes the number of commands recorded before a change and gives the steps that came after it.
std::vector<std::string> StepsSince(const FakeRunner& runner, size_t from) {
  std::vector<std::string> lines = runner.command_lines();
  std::vector<std::string> steps;
  for (size_t i = from; i < lines.size(); ++i) steps.push_back(StepOf(lines[i]));
  return steps;
}

// Old enough times for a file or directory.
void SetOldTimes(const std::string& path) {
  // Access and modification time both get the same fixed instant. Two files of equal size set this
  // way look unchanged to rsync, which then leaves them alone.
  timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A file received the way rsync receives it: written under a temporary
// name beside its place, its times set, moved into place, and the
// directory's times set after.
void ReceiveLikeRsync(const std::string& dir, const std::string& name, const std::string& content) {
  std::string temp = dir + "/." + name + ".Qi94Hg";
  // The unnamed stream is closed at the end of this statement, so the content is written before
  // the times are set. A later flush would change the modification time again.
  std::ofstream(temp) << content;
  SetOldTimes(temp);
  std::filesystem::rename(temp, dir + "/" + name);
  // The rename changes the directory's own modification time, so this has to come last.
  SetOldTimes(dir);
}

// Runs the real rsync from `from` into `to` as the peer's copy would.
void RsyncLocally(const std::string& from, const std::string& to) {
  // The slash after the source makes rsync copy its contents rather than the directory itself.
  // std::system bypasses the FakeRunner, so these runs never show up in rsyncs().
  std::string line = "/usr/bin/rsync --delete -rt " + ShellQuote(from + "/") + " " + ShellQuote(to + "/");
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

TEST(ProxyChain, ArrivalsRunTheirCommandsOnlyAndLocalChangesAreCopied) {
  testing::TempDir home;
  UiSyncPaths paths = LoadUiSyncPaths({home.path(), true});
  // The proxy directory has to be there before its watch starts; the rules directory is created by
  // uiProxyMonitor.
  ASSERT_TRUE(createDirIfNotExist(paths.proxy_dir));
  FakeRunner runner;
  ScopedSystem scoped({&runner, nullptr, nullptr, nullptr});
  ScopedJournalCapture journal;
  WatchThreads watches;
  uiProxyMonitor("198.51.100.12", {{"198.51.100.100", "eth0"}}, paths, watches.Context(),
                 [](const std::string&, const std::string&) -> Result<bool> { return true; });
  // Both loops must be watching before the first change, or its events could be missed.
  ASSERT_TRUE(Eventually([&] { return watches.ready_count() == 2; }));
  ASSERT_THAT(StepsSince(runner, 0), ElementsAre("nginx", "iptables-save", "rsync"));

  struct Step {
    std::string what;
    std::function<void()> change;
    std::vector<std::string> want;
  };
  // The first two steps imitate the peer's copy and must not lead to an rsync, otherwise the nodes
  // would send the same change back and forth. The last two write in place, as a local edit does,
  // and do end in a copy.
  std::vector<Step> steps = {
      {"proxy copy arriving", [&] { ReceiveLikeRsync(paths.proxy_dir, "site.conf", "location / {}\n"); },
       {"nginx"}},
      {"rules copy arriving", [&] { ReceiveLikeRsync(paths.rules_dir, "iptables.rules", "*filter\nCOMMIT\n"); },
       {"iptables-restore"}},
      {"proxy changed here", [&] { std::ofstream(paths.proxy_dir + "/site.conf") << "location /x {}\n"; },
       {"nginx", "iptables-save", "rsync"}},
      {"rules changed here", [&] { std::ofstream(paths.rules_file) << "*filter\n"; },
       {"iptables-restore", "rsync"}},
  };
  for (const Step& step : steps) {
    size_t from = runner.command_lines().size();
    step.change();
    // Waits for at least the expected number of steps. The exact comparison after the quiet time
    // then catches surplus ones.
    EXPECT_TRUE(Eventually([&] { return StepsSince(runner, from).size() >= step.want.size(); })) << step.what;
    LetQuietPass();
    EXPECT_EQ(StepsSince(runner, from), step.want) << step.what;
  }
  watches.Stop();
  // Two arrivals give two entries, each naming the one command it ran; the local changes add none.
  EXPECT_THAT(Matching(Messages(journal), "changed by a copy from the peer"),
              ElementsAre("dir[" + paths.proxy_dir + "] changed by a copy from the peer, running [" +
                              paths.proxy_cmds[0] + "]",
                          "dir[" + paths.rules_dir + "] changed by a copy from the peer, running [" +
                              paths.rules_cmds[0] + "]"));
}

TEST(UiWatch, CopiesFromThePeerReloadTheUiAndAreNotCopiedBack) {
  testing::TempDir dir, peer;
  // Exists only on this side, so the peer's first copy has nothing to do but delete it.
  dir.Write("stale.css", "b");
  SetOldTimes(dir.Write("sub/kept.css", "k"));
  SetOldTimes(peer.Write("sub/kept.css", "k"));
  // Directory times are set after the files inside are written, because creating a file changes
  // them.
  SetOldTimes(dir.Join("sub"));
  SetOldTimes(peer.Join("sub"));
  // The same file on both sides: the first copy only deletes. The peer's
  // directory changed a while ago (file times are coarse: a directory
  // changed within the same tick would look unchanged to rsync).
  SetOldTimes(dir.Write("keep.css", "a"));
  SetOldTimes(peer.Write("keep.css", "a"));
  SetOldTimes(peer.path());
  SyncFixture f;
  ScopedSystem scoped({&f.runner, nullptr, nullptr, nullptr});
  WatchThreads watches;
  watches.Start([&](const WatchContext& ctx) { uiConfigureMonitorPerDirectory(dir.path(), "198.51.100.12", ctx); });

  // A pure deletion by the peer's copy, then a new file from it in a
  // subdirectory, both by the real rsync; then one received as rsync
  // receives it.
  RsyncLocally(peer.path(), dir.path());
  EXPECT_TRUE(Eventually([&] { return f.ui.reloads == 1; }));
  LetQuietPass();
  peer.Write("sub/new.css", "c");
  RsyncLocally(peer.path(), dir.path());
  EXPECT_TRUE(Eventually([&] { return f.ui.reloads == 2; }));
  LetQuietPass();
  ReceiveLikeRsync(dir.path(), "other.css", "d");
  EXPECT_TRUE(Eventually([&] { return f.ui.reloads == 3; }));
  LetQuietPass();
  // Three arrivals have reloaded the UI three times without a single copy going out.
  EXPECT_EQ(f.rsyncs(), 0);
  EXPECT_EQ(f.ui.reloads, 3);
  // A change made here in the same subdirectory is copied.
  dir.Write("sub/new.css", "changed here");
  EXPECT_TRUE(Eventually([&] { return f.rsyncs() == 1; }));
  // The wait above ends as soon as the copy is recorded. Joining the thread lets the reload of the
  // same batch finish before it is counted.
  watches.Stop();
  EXPECT_EQ(f.ui.reloads, 4);
  EXPECT_THAT(Matching(Messages(f.journal), "changed by a copy"),
              ElementsAre("ui config[" + dir.path() + "] changed by a copy from the peer, reloading",
                          "ui config[" + dir.path() + "] changed by a copy from the peer, reloading",
                          "ui config[" + dir.path() + "] changed by a copy from the peer, reloading"));
}

TEST(UiWatch, ChangeIsCopiedOnceTildeFileIgnoredNewSubdirectoryWatched) {
  testing::TempDir dir;
  SyncFixture f;
  ScopedSystem scoped({&f.runner, nullptr, nullptr, nullptr});
  WatchThreads watches;
  watches.Start([&](const WatchContext& ctx) { uiConfigureMonitorPerDirectory(dir.path(), "198.51.100.12", ctx); });
  // Waits for n copies, then lets the quiet time pass and returns the final count. One copy too
  // many makes the comparison fail just as one too few does.
  auto copied = [&](int n) {
    Eventually([&] { return f.rsyncs() >= n; });
    LetQuietPass();
    return f.rsyncs();
  };
  dir.Write("menu.db~", "scratch");
  // Created, then written and closed, its mode set: one copy.
  dir.Write("theme.css", "body{}");
  ASSERT_EQ(chmod(dir.Join("theme.css").c_str(), 0600), 0);
  EXPECT_EQ(copied(1), 1);
  ASSERT_EQ(mkdir(dir.Join("sub").c_str(), 0755), 0);
  EXPECT_EQ(copied(2), 2);
  EXPECT_THAT(Matching(Messages(f.journal), "watch[" + dir.Join("sub") + "]"), ::testing::SizeIs(1));
  // This write is noticed only if the new subdirectory got a watch of its own; without it the
  // count would stay at 2.
  dir.Write("sub/inner.css", "x");
  EXPECT_EQ(copied(3), 3);
  watches.Stop();
  EXPECT_EQ(f.ui.reloads, 3);
  // A scratch file could hide in the same batch as theme.css without changing the number of
  // copies, so the journal is searched for its name too.
  for (const std::string& m : Messages(f.journal)) EXPECT_THAT(m, ::testing::Not(HasSubstr("menu.db~")));
  EXPECT_THAT(Matching(Messages(f.journal), ".css] and syncing"),
              ElementsAre("new create event, watch[" + dir.Join("theme.css") + "] and syncing to 198.51.100.12",
                          "new create event, watch[" + dir.Join("sub/inner.css") + "] and syncing to 198.51.100.12"));
  EXPECT_THAT(Matching(Messages(f.journal), "syncing ui config from"), ::testing::SizeIs(3));
}

}  // namespace
}  // namespace nvx::hamon
