/*
 * ScrapeExample takes the configuration out of the guide and adapts it to the test, and Start
 * writes such a configuration to a directory and runs a real Prometheus on it. Start must have
 * succeeded before Query and QueryRange are used, as they ask the port it chose. Both go through
 * Api, which turns a missing, unreadable or unsuccessful answer into an error and otherwise hands
 * back the data part.
 */
#include "tests/monitoring/prometheus.h"

#include <cstdlib>
#include <fstream>

#include <httplib.h>

#include "tests/mq/support.h"

namespace monitoring {

using namespace std::chrono_literals;

base::Result<std::string> ScrapeExample(const std::string& guide, const std::string& target, const std::string& rules) {
  const std::string text = e2e::ReadAll(guide);
  const std::string marker = "<!-- prometheus-example";
  const std::size_t at = text.find(marker);
  // A search that finds nothing passes npos on to the next, so the one check below covers all
  // three. The 8 is the length of the opening fence with its line feed.
  const std::size_t open = at == std::string::npos ? at : text.find("```yaml\n", at);
  const std::size_t close = open == std::string::npos ? open : text.find("```", open + 8);
  if (close == std::string::npos) return base::Error(guide + ": no ```yaml block after " + marker);
  std::string config = text.substr(open + 8, close - open - 8);
  // The shorter intervals let a test see scrapes and rules within seconds. Each text must be in
  // the example, so a guide that was reworded gives an error instead of running with a setting
  // left as it was.
  const std::pair<std::string, std::string> replaced[] = {{"scrape_interval: 15s", "scrape_interval: 1s"},
                                                          {"evaluation_interval: 15s", "evaluation_interval: 1s"},
                                                          {"/usr/share/s7-driver/prometheus/s7-driver.rules.yml", rules},
                                                          {"127.0.0.1:9102", target}};
  for (const auto& [from, to] : replaced) {
    const std::size_t pos = config.find(from);
    if (pos == std::string::npos) return base::Error(guide + ": the Prometheus example has no \"" + from + "\"");
    config.replace(pos, from.size(), to);
  }
  return config;
}

base::Error Prometheus::Start(const std::string& dir, const std::string& config) {
  if (std::system("command -v prometheus >/dev/null") != 0)
    return base::Error("prometheus is not installed: scripts/deps installs it (Debian package prometheus)");
  dir_ = dir;
  port_ = mqtest::FreePort();
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the process starts and reads it.
  std::ofstream(dir_ + "/prometheus.yml") << config;
  if (!process_.Spawn({"prometheus", "--config.file=" + dir_ + "/prometheus.yml", "--storage.tsdb.path=" + dir_ + "/tsdb",
                       "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
                      dir_ + "/prometheus.out", dir_ + "/prometheus.log"))
    return base::Error("cannot start prometheus");
  httplib::Client http("127.0.0.1", port_);
  http.set_connection_timeout(1s);
  // A started process does not answer yet, so its readiness page is asked until it returns 200. If
  // that does not happen, the error carries the log.
  if (!e2e::Eventually([&] {
        auto res = http.Get("/-/ready");
        return res && res->status == 200;
      }))
    return base::Error("prometheus not ready:\n" + Log());
  return {};
}

base::Result<nlohmann::json> Prometheus::Api(const std::string& path, const std::string& query) {
  httplib::Client http("127.0.0.1", port_);
  http.set_connection_timeout(2s);
  http.set_read_timeout(5s);
  // A query goes as a form in the body, so a long expression need not fit into a URL.
  auto res = query.empty() ? http.Get(path) : http.Post(path, query, "application/x-www-form-urlencoded");
  if (!res) return base::Error(path + ": no answer");
  // With false as the last argument, text that is not JSON gives a discarded value instead of an
  // exception.
  const auto answer = nlohmann::json::parse(res->body, nullptr, false);
  if (answer.is_discarded() || answer.value("status", "") != "success")
    return base::Error(path + " " + query + ": " + std::to_string(res->status) + " " + res->body);
  return answer["data"];
}

base::Result<nlohmann::json> Prometheus::Query(const std::string& expr) {
  // PromQL may hold characters such as + and &, which mean something else in a form, so the
  // expression is encoded.
  auto data = Api("/api/v1/query", "query=" + httplib::detail::encode_query_param(expr));
  if (!data.ok()) return data;
  return (*data)["result"];
}

base::Result<nlohmann::json> Prometheus::QueryRange(const std::string& expr, double start, double end) {
  // start and end are Unix times in seconds. The step of 1 second matches the scrape interval that
  // ScrapeExample sets.
  auto data = Api("/api/v1/query_range", "query=" + httplib::detail::encode_query_param(expr) +
                                             "&start=" + std::to_string(start) + "&end=" + std::to_string(end) + "&step=1");
  if (!data.ok()) return data;
  return (*data)["result"];
}

std::string Prometheus::Log() const { return e2e::ReadAll(dir_ + "/prometheus.log"); }

}  // namespace monitoring
