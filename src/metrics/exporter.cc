/*
 * Gathers high-availability state and serves it over HTTP for Prometheus to scrape. One path is a
 * status queue that mnCollector drains by at most one record per scrape; the other is HaMetrics,
 * whose setters and Emit share one mutex. prometheusServer::Scrape asks its collectors for
 * descriptions and samples and renders them, and MetricsExporter calls it for a request to
 * "/metrics". Two loops keep this going: startStatusCollector reads the local status, and
 * startExporter serves and retries. Both block their caller, so they need separate threads.
 */
#include "metrics/exporter.h"

#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/journal.h"
#include "base/system.h"
#include "rt/node_info.h"
#include "utils/command.h"

namespace nvx::metrics {
namespace {

// Describe and the emitting method must use the same constant: RenderExposition pairs them by name
// and drops a sample that has no description.
constexpr char kDbSyncName[] = "nimvex_mn_db_time_to_sync";
constexpr char kGatewayName[] = "nimvex_db_fencer_ip_reachable";
constexpr char kVipOwnedName[] = "nimvex_ha_vip_owned";
constexpr char kPeerReachableName[] = "nimvex_ha_peer_reachable";
constexpr char kIoThreadName[] = "nimvex_ha_replica_io_thread_running";
constexpr char kSqlThreadName[] = "nimvex_ha_replica_sql_thread_running";
constexpr char kFencedName[] = "nimvex_ha_fenced";
constexpr char kDemotionsName[] = "nimvex_ha_demotions_total";
constexpr char kFencesName[] = "nimvex_ha_fences_total";
constexpr char kKeepalivedRestartsName[] = "nimvex_ha_keepalived_restarts_total";
constexpr char kVipConflictsName[] = "nimvex_ha_vip_conflicts_total";

// Text of nothing but whitespace gives "". For "  9100\n", b is 2 and e is 5, so 4 characters are
// kept.
std::string Trim(std::string_view text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(b, e - b + 1));
}

MetricDesc Gauge(const char* name, const char* help) {
  return {name, help, "gauge", {kNodeLabel}};
}

}  // namespace

// With two records waiting, a further one is dropped until a scrape takes one out.
std::shared_ptr<StatusQueue> NewStatusQueue() { return std::make_shared<StatusQueue>(2); }

void HaMetrics::SetVipOwned(bool owned) {
  std::lock_guard<std::mutex> lock(mu_);
  vip_owned_ = owned;
}
void HaMetrics::SetPeerReachable(bool reachable) {
  std::lock_guard<std::mutex> lock(mu_);
  peer_reachable_ = reachable;
}
void HaMetrics::SetReplicaThreads(bool io_running, bool sql_running) {
  std::lock_guard<std::mutex> lock(mu_);
  io_running_ = io_running;
  sql_running_ = sql_running;
}
void HaMetrics::SetFenced(bool fenced) {
  std::lock_guard<std::mutex> lock(mu_);
  fenced_ = fenced;
}
void HaMetrics::AddDemotion() {
  std::lock_guard<std::mutex> lock(mu_);
  ++demotions_;
}
void HaMetrics::AddFence() {
  std::lock_guard<std::mutex> lock(mu_);
  ++fences_;
}
void HaMetrics::AddKeepalivedRestart() {
  std::lock_guard<std::mutex> lock(mu_);
  ++keepalived_restarts_;
}
void HaMetrics::AddVipConflict() {
  std::lock_guard<std::mutex> lock(mu_);
  ++vip_conflicts_;
}

// Sets the four gauges under one lock, so a scrape cannot mix two records. It overwrites what the
// setters stored, but leaves fenced_ and the counters alone.
void HaMetrics::ObserveLocalStatus(const HaStatus& status) {
  std::lock_guard<std::mutex> lock(mu_);
  vip_owned_ = status.OwnsVip;
  peer_reachable_ = status.PeerReachable;
  io_running_ = status.SlaveIoRunning;
  sql_running_ = status.SlaveSqlRunning;
}

void HaMetrics::Describe(std::vector<MetricDesc>& out) const {
  out.push_back(Gauge(kVipOwnedName, "Whether this node holds the virtual IP (1) or not (0)"));
  out.push_back(Gauge(kPeerReachableName, "Whether the peer node answers (1) or not (0)"));
  out.push_back(Gauge(kIoThreadName, "Whether the local replica's I/O thread runs (1) or not (0)"));
  out.push_back(Gauge(kSqlThreadName, "Whether the local replica's SQL thread runs (1) or not (0)"));
  out.push_back(Gauge(kFencedName, "Whether this node is fenced (1) or not (0)"));
  out.push_back({kDemotionsName, "Demotions of this node since the monitor started", "counter",
                 {kNodeLabel}});
  out.push_back({kFencesName, "Fences of this node since the monitor started", "counter",
                 {kNodeLabel}});
  out.push_back({kKeepalivedRestartsName,
                 "Restarts of a stopped or frozen keepalived, or to end a VIP held by both nodes, "
                 "since the monitor started",
                 "counter", {kNodeLabel}});
  out.push_back({kVipConflictsName, "Times the VIP was found on this node and the peer at once "
                 "since the monitor started", "counter", {kNodeLabel}});
}

// Holds the lock throughout, so the values of one scrape belong to the same moment.
void HaMetrics::Emit(const std::string& label, std::vector<Sample>& out) const {
  std::lock_guard<std::mutex> lock(mu_);
  // An unset gauge gives no sample, which makes RenderExposition leave out its whole family; "not
  // known yet" thus stays distinct from false, which is sent as 0.
  auto flag = [&](const char* name, const std::optional<bool>& v) {
    if (v) out.push_back({name, {label}, *v ? 1.0 : 0.0});
  };
  flag(kVipOwnedName, vip_owned_);
  flag(kPeerReachableName, peer_reachable_);
  flag(kIoThreadName, io_running_);
  flag(kSqlThreadName, sql_running_);
  flag(kFencedName, fenced_);
  out.push_back({kDemotionsName, {label}, static_cast<double>(demotions_)});
  out.push_back({kFencesName, {label}, static_cast<double>(fences_)});
  out.push_back({kKeepalivedRestartsName, {label}, static_cast<double>(keepalived_restarts_)});
  out.push_back({kVipConflictsName, {label}, static_cast<double>(vip_conflicts_)});
}

// Allocated once and never deleted, so the reference stays valid for threads that are still
// running while the process exits.
HaMetrics& DaemonMetrics() {
  static auto* metrics = new HaMetrics();
  return *metrics;
}

void mnCollector::Describe(std::vector<MetricDesc>& out) const {
  out.push_back(Gauge(kDbSyncName, "Time in seconds to complete DB synchronization"));
  out.push_back(Gauge(kGatewayName, "Whether fencer IP of database is reachable"));
}

void mnCollector::Update(std::vector<Sample>& out) {
  // Taking a record removes it, so two clients scraping in turn get different records. With none
  // waiting, both gauges are missing from that scrape instead of repeating old values.
  std::optional<HaStatus> status = queue_->TryTake();
  if (!status) return;
  out.push_back({kDbSyncName, {label_}, static_cast<double>(status->DbSyncTime)});
  out.push_back({kGatewayName, {label_}, status->GwReachable ? 1.0 : 0.0});
}

std::unique_ptr<MetricCollector> newMNPrometheusCollector(std::shared_ptr<StatusQueue> queue,
                                                         std::string label) {
  return std::make_unique<mnCollector>(std::move(queue), std::move(label));
}

void prometheusServer::Add(std::unique_ptr<MetricCollector> collector) {
  std::lock_guard<std::mutex> lock(mu_);
  collectors_.push_back(std::move(collector));
}

std::string prometheusServer::Scrape() {
  std::vector<MetricDesc> descs;
  std::vector<Sample> samples;
  // Held for the whole scrape: HTTP requests may arrive on several threads, and this lets the
  // collectors run for one of them at a time.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : collectors_) {
    c->Describe(descs);
    c->Update(samples);
  }
  return RenderExposition(descs, samples);
}

// A line "Prometheus.pavra2ExporterPort = 9100" splits at "=" into " 9100", which Trim turns into
// "9100" and the result is ":9100". A command that prints nothing, failed or not, gives the
// default. Whether the text is a number is checked later, in StartCollector.
std::string getExporterAddr() {
  Bash bash;
  bash.Script = "nimvex-ctl show_configuration | awk -F= '/Prometheus.pavra2ExporterPort/{print $2}'";
  bash.PipeFail = true;
  Bash::Outcome run = bash.RunWithReturn();
  std::string port = Trim(run.stdout_text);
  if (port.empty()) port = std::to_string(kDefaultExporterPort);
  JournalInfo(fmt::format("get-exporter-port: {}", port));
  return ":" + port;
}

// The "/metrics" handler keeps a reference to the server, which must therefore outlive this
// object.
MetricsExporter::MetricsExporter(prometheusServer& server) : http_(std::make_unique<httplib::Server>()) {
  // Only SO_REUSEADDR: with SO_REUSEPORT a second listener would share the
  // port silently instead of finding it taken.
  http_->set_socket_options([](socket_t sock) {
    int yes = 1;
    int no = 0;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Lets a socket bound to "::" accept IPv4 as well. The option does not apply to an IPv4
    // socket, so the result is not checked.
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  });
  http_->Get("/metrics", [&server](const httplib::Request&, httplib::Response& res) {
    res.set_content(server.Scrape(), "text/plain; version=0.0.4; charset=utf-8");
  });
}

// Stop does not wait for a thread inside StartCollector; the owner has to join that thread first.
MetricsExporter::~MetricsExporter() { Stop(); }

Status MetricsExporter::StartCollector(const std::string& addr) {
  // The last colon is the separator, so "[::1]:9100" splits into "[::1]" and "9100".
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Failf("listen tcp {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  // The brackets only set the address apart from the port; binding needs the bare "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port_text = addr.substr(colon + 1);
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(port_text, &used);
    // For "80x", stoi returns 80 with used at 2 of 3 characters, so the text is refused. The throw
    // joins stoi's own exceptions for empty or overflowing text in one error.
    if (used != port_text.size() || port < 0 || port > 65535) throw std::invalid_argument("port");
  } catch (const std::exception&) {
    return Failf("listen tcp {}: invalid port \"{}\"", addr, port_text);
  }
  bool bound = false;
  if (host.empty()) {
    // Every address: IPv6 and IPv4 on one socket, IPv4 alone without IPv6.
    bound = http_->bind_to_port("::", port) || http_->bind_to_port("0.0.0.0", port);
  } else {
    bound = http_->bind_to_port(host, port);
  }
  if (!bound) return Failf("listen tcp {}: address in use or not available", addr);
  // Blocks here while serving, and returns true once Stop ends the listener.
  if (!http_->listen_after_bind()) return Failf("serve {}: listener failed", addr);
  return Ok();
}

void MetricsExporter::Stop() {
  if (http_) http_->stop();
}

bool MetricsExporter::running() const { return http_->is_running(); }

// The address is asked for before every attempt, so a changed port takes effect at the next one.
// To end a running server, make `stopped` true first and then call Stop; in the other order the
// loop may start serving again.
void startExporter(MetricsExporter& exporter, const std::function<std::string()>& addr,
                   const std::function<bool()>& stopped) {
  while (!stopped()) {
    Status served = exporter.StartCollector(addr());
    // Without this second check, an ordinary stop would be logged as an alert and followed by a
    // sleep.
    if (stopped()) return;
    JournalAlert(fmt::format("start-collector: {}",
                             served ? std::string("server stopped") : served.error().message()));
    sys().clock->Sleep(kExporterRetry);
  }
}

void startStatusCollector(const std::function<void(const HaStatus&)>& observe,
                          const std::function<bool()>& stopped) {
  while (!stopped()) {
    Result<HaStatus> status = GetHaStatus();
    // A failed read leaves the observer uncalled, so its gauges keep their last values until a
    // later read succeeds.
    if (status && observe) observe(*status);
    sys().clock->Sleep(kStatusCollectorInterval);
  }
}

std::string ReadNodeLabel() {
  Result<NodeInfo> info = GetNodeInfo();
  return info ? info->LocalIp : "";
}

}  // namespace nvx::metrics
