// The exporter served on a loopback port and scraped over HTTP; each
// scrape is parsed strictly as the Prometheus text format.
#include "metrics/exporter.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/journal.h"
#include "fixtures/fake_runner.h"
#include "fixtures/prometheus_text.h"

namespace nvx::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Family = testing::MetricFamily;
using testing::ParseExposition;

// The zeroed sin_port makes the kernel choose a port, and getsockname reads back which one. The
// socket is closed before returning so that the exporter can bind the same number.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Runs a real exporter on its own thread with both collectors under one label. Tests feed it
// through the queue or through `metrics` and see only what comes back over HTTP.
class ServedExporter {
 public:
  explicit ServedExporter(std::shared_ptr<StatusQueue> queue) : exporter_(server_) {
    server_.Add(newMNPrometheusCollector(std::move(queue), "198.51.100.11"));
    server_.Add(std::make_unique<HaMetricsCollector>(metrics, "198.51.100.11"));
    port_ = FreePort();
    // StartCollector blocks while it serves, so it cannot run on the test's thread.
    thread_ = std::thread([this] { served_ = exporter_.StartCollector("127.0.0.1:" + std::to_string(port_)); });
    // Waits at most 500 times 5 ms, or 2.5 seconds, for the listener; without it the first scrape
    // could arrive before the port is open.
    for (int i = 0; i < 500 && !exporter_.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stop has to come before join, because the thread returns only when the listener ends.
  // Destroying the thread object unjoined would terminate the process.
  ~ServedExporter() {
    exporter_.Stop();
    thread_.join();
  }
  std::map<std::string, Family> Scrape() {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get("/metrics");
    if (!res) {
      // The ASSERT macros need a function returning void, so the failure is recorded by hand and
      // an empty map returned.
      ADD_FAILURE() << "scrape failed: " << httplib::to_string(res.error());
      return {};
    }
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/plain; version=0.0.4"));
    return ParseExposition(res->body);
  }
  // Declared before server_, and so destroyed after it: the HaMetricsCollector in there holds a
  // reference to this object.
  HaMetrics metrics;

 private:
  // Must stay above exporter_, whose constructor takes a reference to it and whose handler uses it
  // until the listener is gone.
  prometheusServer server_;
  MetricsExporter exporter_;
  int port_ = 0;
  Status served_;
  std::thread thread_;
};

TEST(MetricsExporter, ScrapeTakesOneStatusAndLabelsItWithThisNode) {
  auto queue = NewStatusQueue();
  AddStatusListener(queue);
  ServedExporter served(queue);

  HaStatus peer;
  peer.DbSyncTime = 42;
  peer.GwReachable = true;
  HaStatus local;
  local.DbSyncTime = 0;
  local.GwReachable = false;
  HaStatus dropped;
  dropped.DbSyncTime = 99;
  // The order matters, since records leave the queue in the order they were offered: 42 for the
  // first scrape, then 0. The value 99 must not turn up at all.
  OfferToStatusListeners(peer);
  OfferToStatusListeners(local);
  OfferToStatusListeners(dropped);  // the queue holds two
  // Unregistered before the scrapes, so that no later offer can reach this queue.
  RemoveStatusListener(queue);

  auto first = served.Scrape();
  // operator[] adds an empty family when the name is missing, so the size has to be asserted
  // before samples[0] is read.
  ASSERT_EQ(first["nimvex_mn_db_time_to_sync"].samples.size(), 1u);
  EXPECT_EQ(first["nimvex_mn_db_time_to_sync"].help, "Time in seconds to complete DB synchronization");
  EXPECT_EQ(first["nimvex_mn_db_time_to_sync"].type, "gauge");
  EXPECT_EQ(first["nimvex_mn_db_time_to_sync"].samples[0].value, 42);
  EXPECT_THAT(first["nimvex_mn_db_time_to_sync"].samples[0].labels,
              ElementsAre(std::pair<const std::string, std::string>("ManagementNodeIP", "198.51.100.11")));
  ASSERT_EQ(first["nimvex_db_fencer_ip_reachable"].samples.size(), 1u);
  EXPECT_EQ(first["nimvex_db_fencer_ip_reachable"].help, "Whether fencer IP of database is reachable");
  EXPECT_EQ(first["nimvex_db_fencer_ip_reachable"].samples[0].value, 1);
  EXPECT_EQ(first["nimvex_db_fencer_ip_reachable"].samples[0].labels["ManagementNodeIP"], "198.51.100.11");

  // The second record has 0 and false, which must still be sent as samples with value 0.
  auto second = served.Scrape();
  EXPECT_EQ(second["nimvex_mn_db_time_to_sync"].samples[0].value, 0);
  EXPECT_EQ(second["nimvex_db_fencer_ip_reachable"].samples[0].value, 0);

  // Nothing offered since: no samples, and no family either.
  auto third = served.Scrape();
  // count looks the name up without inserting it, as operator[] would.
  EXPECT_EQ(third.count("nimvex_mn_db_time_to_sync"), 0u);
  EXPECT_EQ(third.count("nimvex_db_fencer_ip_reachable"), 0u);
}

TEST(MetricsExporter, DaemonGaugesAppearOnceSetAndCountersCount) {
  ServedExporter served(NewStatusQueue());
  auto before = served.Scrape();
  // Nothing has set the gauge yet, so its family is missing, while the counter below is already
  // there with 0.
  EXPECT_EQ(before.count("nimvex_ha_vip_owned"), 0u);
  ASSERT_EQ(before["nimvex_ha_demotions_total"].samples.size(), 1u);
  EXPECT_EQ(before["nimvex_ha_demotions_total"].type, "counter");
  EXPECT_EQ(before["nimvex_ha_demotions_total"].samples[0].value, 0);

  // Mixes true and false on purpose: a gauge set to false has to appear as 0, unlike one that was
  // never set.
  HaStatus local;
  local.OwnsVip = true;
  local.PeerReachable = false;
  local.SlaveIoRunning = true;
  local.SlaveSqlRunning = false;
  served.metrics.ObserveLocalStatus(local);
  served.metrics.SetFenced(true);
  served.metrics.AddDemotion();
  served.metrics.AddDemotion();
  served.metrics.AddFence();
  served.metrics.AddKeepalivedRestart();
  served.metrics.AddVipConflict();
  served.metrics.AddVipConflict();

  auto after = served.Scrape();
  std::map<std::string, double> values;
  for (const auto& [name, family] : after) {
    // One sample per family also shows that repeated updates change a value instead of adding
    // lines.
    ASSERT_EQ(family.samples.size(), 1u) << name;
    EXPECT_EQ(family.samples[0].labels.at("ManagementNodeIP"), "198.51.100.11") << name;
    values[name] = family.samples[0].value;
  }
  // Comparing whole maps catches extra families as well as missing ones. The five gauges and four
  // counters are all there is, because nothing was offered to the status queue.
  EXPECT_EQ(values, (std::map<std::string, double>{{"nimvex_ha_demotions_total", 2},
                                                   {"nimvex_ha_fenced", 1},
                                                   {"nimvex_ha_fences_total", 1},
                                                   {"nimvex_ha_keepalived_restarts_total", 1},
                                                   {"nimvex_ha_peer_reachable", 0},
                                                   {"nimvex_ha_replica_io_thread_running", 1},
                                                   {"nimvex_ha_replica_sql_thread_running", 0},
                                                   {"nimvex_ha_vip_conflicts_total", 2},
                                                   {"nimvex_ha_vip_owned", 1}}));
  EXPECT_EQ(after["nimvex_ha_fences_total"].type, "counter");
  EXPECT_EQ(after["nimvex_ha_keepalived_restarts_total"].type, "counter");
  EXPECT_EQ(after["nimvex_ha_vip_conflicts_total"].type, "counter");
  EXPECT_EQ(after["nimvex_ha_fenced"].type, "gauge");
}

// Help text has its backslash and newline escaped, and a label value its double quote too. Parsing
// the result must give back the original label.
TEST(MetricsExposition, LabelValuesAreEscaped) {
  std::string text = RenderExposition({{"m", "a \\ help\nline", "gauge", {"l"}}},
                                      {{"m", {"quote\" back\\ nl\n"}, 1.5}});
  EXPECT_EQ(text, "# HELP m a \\\\ help\\nline\n# TYPE m gauge\nm{l=\"quote\\\" back\\\\ nl\\n\"} 1.5\n");
  auto families = ParseExposition(text);
  EXPECT_EQ(families["m"].samples.at(0).labels["l"], "quote\" back\\ nl\n");
}

// Sleeps return at once; the task is stopped after `limit` of them.
class CountingClock : public Clock {
 public:
  CountingClock(std::atomic<bool>& stop, int limit) : stop_(stop), limit_(limit) {}
  std::chrono::system_clock::time_point Now() override { return {}; }
  std::chrono::steady_clock::time_point Steady() override { return {}; }
  // Records the wait instead of waiting. With a limit of 3, the third call sets the stop flag, and
  // the loop under test sees it at its next check.
  void Sleep(std::chrono::nanoseconds d) override {
    slept.push_back(d);
    if (static_cast<int>(slept.size()) >= limit_) stop_ = true;
  }
  std::vector<std::chrono::nanoseconds> slept;

 private:
  std::atomic<bool>& stop_;
  int limit_;
};

TEST(MetricsExporter, TakenPortIsLoggedAndRetriedEveryFiveSeconds) {
  // Someone else listens on the port on loopback.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket stays open until startExporter has returned, so every attempt finds the port taken.
  ASSERT_EQ(listen(blocker, 1), 0);
  socklen_t len = sizeof a;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));

  testing::FakeRunner runner;
  // Configures the very port that is taken; the trailing newline is there for getExporterAddr to
  // trim.
  runner.On("Prometheus.pavra2ExporterPort", 0, port + "\n");
  std::atomic<bool> stop{false};
  CountingClock clock(stop, 3);
  ScopedSystem scoped({&runner, nullptr, &clock, nullptr});
  ScopedJournalCapture journal;
  prometheusServer server;
  MetricsExporter exporter(server);
  // Ends without exporter.Stop(), because no attempt gets as far as serving.
  startExporter(exporter, getExporterAddr, [&] { return stop.load(); });
  close(blocker);

  EXPECT_THAT(clock.slept, ElementsAre(std::chrono::seconds(5), std::chrono::seconds(5),
                                       std::chrono::seconds(5)));
  std::vector<std::string> failures;
  for (const auto& e : journal.entries()) {
    if (e.message.rfind("start-collector: ", 0) == 0) {
      EXPECT_EQ(e.priority, kJournalAlert);
      failures.push_back(e.message);
    } else {
      // The port line, logged once per attempt, is the only other message allowed.
      EXPECT_EQ(e.message, "get-exporter-port: " + port);
    }
  }
  EXPECT_EQ(failures.size(), 3u);
  EXPECT_THAT(failures[0], HasSubstr(":" + port));
}

TEST(MetricsExporter, PortDefaultsTo18081OnEveryAddress) {
  testing::FakeRunner runner;
  // The command fails and prints nothing, which must lead to the default port and not to an error.
  runner.On("show_configuration", 1, "");
  ScopedSystem scoped({&runner, nullptr, nullptr, nullptr});
  ScopedJournalCapture journal;
  EXPECT_EQ(getExporterAddr(), ":18081");
  // Also pins down that PipeFail reaches the shell as "set -o pipefail" ahead of the script.
  EXPECT_THAT(runner.command_lines().at(0), HasSubstr("set -o pipefail; nimvex-ctl show_configuration | awk"));
}

}  // namespace
}  // namespace nvx::metrics
