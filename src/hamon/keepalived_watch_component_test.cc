// The keepalived watch against a real keepalived: master of a VIP on a
// veth pair in a network namespace of its own (a forked child), its VRRP
// child frozen with SIGSTOP while the peer (a stand-in ssh answering with
// the status report) holds the VIP too. The watch's ps, kill and ip are
// the real programs; systemctl is a stand-in that records.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/journal.h"
#include "base/paths.h"
#include "base/system.h"
#include "fixtures/keepalived_conf.h"
#include "fixtures/netns_sandbox.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/stand_in_runner.h"
#include "fixtures/temp_dir.h"
#include "hamon/keepalived_watch.h"
#include "hamon/mn_monitor.h"

namespace nvx::hamon {
namespace {

using testing::InFreshNetns;

std::string Sh(const std::vector<std::string>& argv) {
  ExecRequest r;
  r.argv = argv;
  ExecResult res = sys().runner->Run(r);
  return res.error ? "ERROR: " + argv[0] + ": " + res.error->message() + " " + res.err : res.out;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The state letter of a process from /proc, "" once it is gone.
std::string ProcessState(pid_t pid) {
  std::string stat = ReadText(fmt::format("/proc/{}/stat", pid));
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

template <typename F>
bool WaitFor(F done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

constexpr char kConf[] = R"(global_defs {
	vrrp_garp_master_refresh 60
}
vrrp_instance nimvex {
	state MASTER
	interface d0
	virtual_router_id 51
	priority 100
	advert_int 1
	unicast_src_ip 203.0.113.5
	unicast_peer {
		203.0.113.6
	}
	virtual_ipaddress {
		203.0.113.100 dev d0
	}
}
)";

bool HoldsVip() { return Sh({"ip", "-o", "addr", "show", "dev", "d0"}).find("203.0.113.100/32") != std::string::npos; }

TEST(KeepalivedWatchComponent, FrozenVrrpChildOnBothHoldersGivesTheVipUpForReal) {
  std::string out = InFreshNetns([] {
    testing::TempDir dir;
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"},
             {"ip", "link", "set", "d0", "up"},
             {"ip", "link", "set", "d1", "up"},
             {"ip", "addr", "add", "203.0.113.5/24", "dev", "d0"}}) {
      std::string e = Sh(argv);
      if (e.starts_with("ERROR")) return e;
    }
    std::string conf = dir.Write("keepalived.conf", kConf);
    std::string main_pid_file = dir.Join("keepalived.pid");
    std::string vrrp_pid_file = dir.Join("vrrp.pid");
    pid_t keepalived = fork();
    if (keepalived == 0) {
      // Its console log would fill the test's output.
      int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, 1);
      dup2(quiet, 2);
      execlp("keepalived", "keepalived", "-f", conf.c_str(), "-p", main_pid_file.c_str(), "-r",
             vrrp_pid_file.c_str(), "-c", dir.Join("checkers.pid").c_str(), "--vrrp", "-n", "-l",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    auto stop_keepalived = [&] {
      kill(keepalived, SIGTERM);
      waitpid(keepalived, nullptr, 0);
    };
    if (!WaitFor(HoldsVip, std::chrono::seconds(15))) {
      stop_keepalived();
      return std::string("ERROR: keepalived did not take the VIP");
    }
    pid_t frozen = std::stoi(ReadText(vrrp_pid_file));
    kill(frozen, SIGSTOP);
    WaitFor([&] { return ProcessState(frozen) == "T"; }, std::chrono::seconds(5));

    // The node as the watch sees it: an installed tool run as root, this
    // keepalived.conf, a peer whose report says it holds the VIP too, and
    // a systemctl that records.
    testing::StandInRunner runner;
    testing::TempDir root;
    testing::RootedFileSystem fs(root.path());
    fs.Put(paths::kInstalledTool, "", 0755);
    runner.AddProgram("pavra2", "echo '  \"execUser\": \"root\",'\n");
    runner.Redirect(paths::kInstalledTool, "pavra2");
    runner.AddProgram("keepalived.conf", testing::KeepalivedConf());
    runner.Redirect(paths::kKeepalivedConf, "keepalived.conf");
    runner.AddProgram("ssh", "printf '%-32s %s\\n' 'Owns virtual address:' yes\n");
    runner.Redirect("/usr/bin/ssh", "ssh");
    std::string systemctl_log = dir.Join("systemctl.log");
    std::string systemctl = runner.AddProgram("systemctl", fmt::format("echo \"$*\" >> {}\n"
                                               "[ \"$1\" = is-active ] && echo active\nexit 0\n",
                                               systemctl_log));
    // Programs named without a path are looked up in this process's PATH
    // (a forked child: the test's own is untouched).
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (systemctl.substr(0, systemctl.rfind('/')) + ":" + path).c_str(), 1);
    ScopedSystem scope(System{&runner, &fs, sys().clock, sys().random});
    ScopedJournalCapture journal;

    Daemon d;
    d.opts.peer = "203.0.113.6";
    d.opts.ip = "203.0.113.5";
    d.opts.vip = "203.0.113.100";
    d.opts.dev = "d0";
    d.opts.gw = "203.0.113.1";
    d.record = InstallRecord{};
    d.record->PeerPort = 22;
    MnMonitor monitor(d);
    KeepalivedWatch(d, monitor).Round();

    bool vip_gone = !HoldsVip();
    bool frozen_gone = WaitFor([&] { return ProcessState(frozen) != "T"; }, std::chrono::seconds(5));
    std::string alerts;
    for (const auto& e : journal.entries()) {
      if (e.priority == 1) alerts += e.message + "\n";
    }
    stop_keepalived();
    return fmt::format("vip gone: {}\nfrozen child gone: {}\nsystemctl: {}alerts:\n{}", vip_gone, frozen_gone,
                       ReadText(systemctl_log), alerts);
  });
  EXPECT_THAT(out, ::testing::HasSubstr("vip gone: true\nfrozen child gone: true\n")) << out;
  EXPECT_THAT(out, ::testing::HasSubstr("restart keepalived\n")) << out;
  // A frozen keepalived gives its VIP up with its restart, before the
  // peer's status is read.
  EXPECT_THAT(out, ::testing::HasSubstr("keepalived is not running (process ")) << out;
  EXPECT_THAT(out, ::testing::HasSubstr(" in state T), restarting keepalived\n")) << out;
}

}  // namespace
}  // namespace nvx::hamon
