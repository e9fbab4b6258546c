/*
 * Registers the driver's metric families and fills them in two ways. Events such as polls, skipped
 * runs and reconnects change their series at once, through references looked up beforehand or by
 * key. Exchange figures gather in the records that Exchanges hands out, and reach the registry
 * when a scrape calls refresh. The map of those records is shared between both sides and guarded
 * by mu_.
 */
#include "services/driver_metrics.h"

#include <array>
#include <vector>

namespace services {

using sdk::metrics::Default;

// The scrape callback captures this and is registered by the last initializer, when every member
// refresh uses is already built.
DriverMetrics::DriverMetrics(std::function<bool(const std::string&)> connected)
    : connected_(std::move(connected)),
      plcConnected_(Default().AddGauge("s7_plc_connected", "1 while the PLC's connection is open.", {"plc"})),
      runState_(Default().AddGauge("s7_plc_run_state",
                                   "1 while the CPU is in RUN, 0 in any other state (read when s7.stateInterval is set).",
                                   {"plc"})),
      reconnects_(Default().AddCounter("s7_plc_reconnects_total", "Connections opened again after a loss.", {"plc"})),
      exchanges_(Default().AddCounter("s7_plc_exchanges_total", "Telegram exchanges with the PLC.", {"plc"})),
      failures_(Default().AddCounter("s7_plc_exchange_failures_total", "Exchanges that failed.", {"plc"})),
      exchangeTime_(Default().AddHistogram("s7_plc_exchange_seconds", "Time of one exchange, request to answer.",
                                           {"plc"}, {s7::ExchangeStats::kTimeBounds.begin(),
                                                     s7::ExchangeStats::kTimeBounds.end()})),
      sent_(Default().AddCounter("s7_plc_sent_bytes_total", "Bytes sent to the PLC.", {"plc"})),
      received_(Default().AddCounter("s7_plc_received_bytes_total", "Bytes received from the PLC.", {"plc"})),
      polls_(Default().AddCounter("s7_device_polls_total", "Polls of the device that ran.", {"device"})),
      skipped_(Default().AddCounter("s7_device_polls_skipped_total",
                                    "Polls not run because the previous one was still running.", {"device"})),
      lastPoll_(Default().AddGauge("s7_device_last_poll_seconds", "Duration of the device's last poll.", {"device"})),
      tagsFailed_(Default().AddCounter("s7_device_tags_failed_total", "Tags that gave no value in a poll.", {"device"})),
      pointsPublished_(Default().AddCounter("s7_device_points_published_total", "Data points the device published.",
                                            {"device"})),
      pointsSuppressed_(Default().AddCounter("s7_device_points_suppressed_total",
                                             "Polls that published nothing because no value had changed.", {"device"})),
      fieldsPublished_(Default().AddCounter("s7_device_fields_published_total",
                                            "Fields of the device's published data points.", {"device"})),
      fieldsSuppressed_(Default().AddCounter("s7_device_fields_suppressed_total",
                                             "Fields left out of a data point because their value had not changed.",
                                             {"device"})),
      loopExceptions_(Default()
                          .AddCounter("s7_loop_exceptions_total",
                                      "Handlers of the event loops that threw: a fault of the driver, named in the log.")
                          .With()),
      scrape_(Default().OnScrape([this] { refresh(); })) {}

std::shared_ptr<s7::ExchangeStats> DriverMetrics::Exchanges(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& stats = stats_[key];
  // A new key gets a null pointer from the lookup above, so the record is made here once; later
  // calls for the key return the same one. From then on every scrape reports the key.
  if (!stats) stats = std::make_shared<s7::ExchangeStats>();
  return stats;
}

void DriverMetrics::PlcRunState(const std::string& key, bool running) { runState_.With({key}).Set(running ? 1 : 0); }

void DriverMetrics::LoopHandlerThrew() { loopExceptions_.Inc(); }

void DriverMetrics::Reconnected(const std::string& key) { reconnects_.With({key}).Inc(); }

std::function<void()> DriverMetrics::SkipCounter(const std::string& device) {
  // The series is looked up now and the lambda holds the counter itself, so a skipped run costs
  // one increment and no lookup by label.
  return [&counter = skipped_.With({device})] { counter.Inc(); };
}

void DriverMetrics::refresh() {
  // Held for the whole loop, connected_ included: that callback must not call Exchanges, since the
  // mutex is not recursive.
  std::lock_guard lock(mu_);
  for (const auto& [key, stats] : stats_) {
    const sdk::metrics::Labels plc{key};
    plcConnected_.With(plc).Set(connected_(key) ? 1 : 0);
    reconnects_.With(plc);  // shown at zero before the first reconnect
    // The records hold running totals, so they are loaded and not added: 100 at one scrape and 130
    // at the next must show 130, not 230.
    exchanges_.With(plc).Load(static_cast<double>(stats->Exchanges.load()));
    failures_.With(plc).Load(static_cast<double>(stats->Failures.load()));
    sent_.With(plc).Load(static_cast<double>(stats->BytesSent.load()));
    received_.With(plc).Load(static_cast<double>(stats->BytesReceived.load()));
    // One count more than there are bounds, the last for times above the highest bound.
    std::array<uint64_t, s7::ExchangeStats::kTimeBounds.size() + 1> counts{};
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = stats->TimeCounts[i].load();
    // Nanoseconds become the seconds the histogram is kept in: 2,500,000,000 gives 2.5. The cast
    // comes first, so the fraction survives.
    exchangeTime_.With(plc).Load(counts, static_cast<double>(stats->TimeNanos.load()) / 1e9);
  }
}

DriverMetrics::DeviceSeries DriverMetrics::Device(const std::string& device) {
  const sdk::metrics::Labels labels{device};
  // The values fill DeviceSeries by position. Most are counters of one type, so a swapped pair
  // would still compile and count under the wrong name.
  return {polls_.With(labels),           lastPoll_.With(labels),        tagsFailed_.With(labels),
          pointsPublished_.With(labels), pointsSuppressed_.With(labels), fieldsPublished_.With(labels),
          fieldsSuppressed_.With(labels)};
}

void DriverMetrics::Published(const DeviceSeries& series, bool sent, std::size_t fields, std::size_t unchanged) {
  (sent ? series.pointsPublished : series.pointsSuppressed).Inc();
  // Added whatever sent says, so a caller that sent nothing passes 0 fields. A point sent with 3
  // fields and 7 left out adds 3 here and 7 below.
  series.fieldsPublished.Inc(static_cast<double>(fields));
  series.fieldsSuppressed.Inc(static_cast<double>(unchanged));
}

// Only a reference to series is kept, so it must outlive the poll; a temporary from Device would
// not.
DriverMetrics::Poll::Poll(const DeviceSeries& series, std::chrono::steady_clock::time_point started)
    : series_(series), started_(started) {}

// Runs on an early return or an exception too, so a poll that is cut short is still counted and
// timed.
DriverMetrics::Poll::~Poll() {
  series_.polls.Inc();
  series_.lastPoll.Set(std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
}

void DriverMetrics::Poll::TagsFailed(std::size_t n) { series_.tagsFailed.Inc(static_cast<double>(n)); }

}  // namespace services
