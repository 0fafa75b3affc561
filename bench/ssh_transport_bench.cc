// Times one command over each peer transport against a bare "ssh HOST
// true": the library connection (connect, authenticate, run) and the
// wrapper's password-less mode (the system ssh with a forced terminal).
// Prints the median of each and its ratio to bare ssh.
//
//   ssh_transport_bench [RUNS] loopback        a throwaway sshd on loopback
//   ssh_transport_bench [RUNS] USER@HOST[:PORT] a real peer, by key
//
// Against a real peer every transport logs in with the current user's key
// (~/.ssh/id_rsa for the library), so no password is needed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/system.h"
#include "fixtures/sshd_server.h"
#include "peer/ssh_address.h"
#include "peer/ssh_client.h"
#include "peer/ssh_session.h"
#include "peer/ssh_wrapper.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
  std::string user;
  std::string host;
  int port = 22;
};

// Milliseconds of each run, or the first error.
nvx::Result<std::vector<double>> Time(int runs, const std::function<nvx::Status()>& once) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    Clock::time_point start = Clock::now();
    if (nvx::Status done = once(); !done) return nvx::Fail(done.error());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

nvx::Status BareSsh(const Target& t) {
  nvx::ExecRequest request;
  request.argv = {"ssh", "-p", std::to_string(t.port), nvx::FormatSshRemote(t.user, t.host),
                  "true"};
  nvx::ExecResult result = nvx::sys().runner->Run(request);
  if (result.error) return nvx::Fail(nvx::Error::Wrap(result.err, *result.error));
  return nvx::Ok();
}

nvx::Status Library(const Target& t) {
  nvx::Result<nvx::SshClientPtr> client =
      nvx::GetSshClient(fmt::format("{}@{}", t.user, nvx::FormatSshAddress(t.host, t.port)));
  if (!client) return nvx::Fail(client.error());
  nvx::Result<std::string> out = nvx::GetSshOutputDirectAndToConsole(**client, "", "true", false);
  (void)(*client)->Close();
  if (!out) return nvx::Fail(out.error());
  return nvx::Ok();
}

nvx::Status Passwordless(const Target& t) {
  nvx::SshClientWrapper wrapper = nvx::NewSshWrapper(nullptr, true, t.user, t.host, t.port);
  nvx::SshOutput out = wrapper.GetOutputWithSudo("true", false, false);
  if (out.error) return nvx::Fail(*out.error);
  return nvx::Ok();
}

int Run(const Target& target, int runs) {
  struct Case {
    const char* name;
    std::function<nvx::Status()> once;
  };
  std::vector<Case> cases = {
      {"bare ssh", [&] { return BareSsh(target); }},
      {"library", [&] { return Library(target); }},
      {"password-less", [&] { return Passwordless(target); }},
  };
  // One more command on a connection that is already open.
  nvx::Result<nvx::SshClientPtr> open_client =
      nvx::GetSshClient(fmt::format("{}@{}", target.user, nvx::FormatSshAddress(target.host, target.port)));
  if (!open_client) {
    std::fprintf(stderr, "library: %s\n", open_client.error().message().c_str());
    return 1;
  }
  cases.push_back({"open session", [&]() -> nvx::Status {
                     nvx::Result<std::string> out = nvx::GetSshOutputDirectAndToConsole(
                         **open_client, "", "true", false);
                     if (!out) return nvx::Fail(out.error());
                     return nvx::Ok();
                   }});
  std::printf("target %s@%s port %d, %d runs each\n", target.user.c_str(), target.host.c_str(),
              target.port, runs);
  double bare = 0;
  for (const Case& c : cases) {
    (void)c.once();  // warm up: known hosts, caches
    nvx::Result<std::vector<double>> ms = Time(runs, c.once);
    if (!ms) {
      std::fprintf(stderr, "%s: %s\n", c.name, ms.error().message().c_str());
      return 1;
    }
    double median = Median(*ms);
    if (bare == 0) bare = median;
    std::printf("%-14s median %7.1f ms  min %7.1f ms  ratio %.2f\n", c.name, median,
                *std::min_element(ms->begin(), ms->end()), median / bare);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  int arg = 1;
  if (argc > 2) runs = std::max(1, std::atoi(argv[arg++]));
  if (arg != argc - 1) {
    std::fprintf(stderr, "usage: %s [RUNS] loopback|USER@HOST[:PORT]\n", argv[0]);
    return 2;
  }
  std::string where = argv[arg];
  if (where != "loopback") {
    nvx::Result<nvx::loginInfo> login = nvx::parseLoginInfo(where);
    if (!login) {
      std::fprintf(stderr, "%s\n", login.error().message().c_str());
      return 2;
    }
    nvx::SshAddrInfo addr = nvx::ParseSshAddrInfo(login->addr);
    return Run({login->user, addr.host, addr.port}, runs);
  }
  nvx::Result<std::unique_ptr<nvx::testing::SshdServer>> server =
      nvx::testing::SshdServer::Start();
  if (!server) {
    std::fprintf(stderr, "start sshd: %s\n", server.error().message().c_str());
    return 1;
  }
  // Every client uses the throwaway server's key and known-hosts file.
  nvx::testing::ScopedEnv home("HOME", (*server)->client_home());
  nvx::testing::ScopedEnv path("PATH", (*server)->client_bin() + ":" + std::getenv("PATH"));
  return Run({nvx::testing::SshdServer::kTestUser, "127.0.0.1", (*server)->port()}, runs);
}
