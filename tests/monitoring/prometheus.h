#pragma once
// A real Prometheus (Debian's package) for a test: started on a free loopback port with a
// configuration the test gives, asked through its HTTP API, killed when the object goes.

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tests/e2e/process.h"

namespace monitoring {

// The Prometheus configuration that docs/deploy.md shows, made to scrape `target` every second,
// evaluate every second and load the rules of this source tree; an error when the guide no longer
// holds what the test replaces.
base::Result<std::string> ScrapeExample(const std::string& guide, const std::string& target, const std::string& rules);

class Prometheus {
 public:
  // Runs `prometheus` with `config`, keeping its data and log under dir; returns once it is ready.
  base::Error Start(const std::string& dir, const std::string& config);

  // The "data" of an API answer (GET path?params), or the reason there is none.
  base::Result<nlohmann::json> Api(const std::string& path, const std::string& query = {});
  // The result vector of an instant query now.
  base::Result<nlohmann::json> Query(const std::string& expr);
  // The result matrix of a range query, one point per second, between two Unix times.
  base::Result<nlohmann::json> QueryRange(const std::string& expr, double start, double end);

  std::string Log() const;
  void Stop() { process_.Kill(); }

 private:
  std::string dir_;
  int port_ = 0;
  e2e::Process process_;
};

}  // namespace monitoring
