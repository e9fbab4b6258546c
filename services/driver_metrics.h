#pragma once
// The driver's metrics: per PLC (handler key) its connection and its exchanges, per device its
// polls. Labels are handler keys and device ids only, never tag ids, so the series grow with the
// configuration and not with the data.
//
// The transport keeps its own counts (the s7 library knows nothing of metrics): each key has one
// stats record that every connection opened for it shares, and a scrape copies those records in.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "s7/iso_session.h"
#include "sdk/metrics/registry.h"

namespace services {

class DriverMetrics {
 public:
  // connected tells whether a key has a connection in the registry now; asked at every scrape.
  explicit DriverMetrics(std::function<bool(const std::string& key)> connected);

  // The stats record that every transport opened for key shares.
  std::shared_ptr<s7::ExchangeStats> Exchanges(const std::string& key);
  // A connection of key was opened again after a loss or a failed first attempt.
  void Reconnected(const std::string& key);
  // The CPU of key was read in RUN (true) or in any other state.
  void PlcRunState(const std::string& key, bool running);
  // Counts a handler of the event loops that threw.
  void LoopHandlerThrew();
  // Counts a run of the device's job that the scheduler skipped because the last one was busy.
  std::function<void()> SkipCounter(const std::string& device);

  // The series of one device's polls, looked up once for its job (series are never removed).
  struct DeviceSeries {
    sdk::metrics::Counter& polls;
    sdk::metrics::Gauge& lastPoll;
    sdk::metrics::Counter& tagsFailed;  // shown at zero while every tag reads
    sdk::metrics::Counter& pointsPublished;
    sdk::metrics::Counter& pointsSuppressed;  // nothing had changed
    sdk::metrics::Counter& fieldsPublished;
    sdk::metrics::Counter& fieldsSuppressed;
  };
  DeviceSeries Device(const std::string& device);

  // What of a point went out: whether it was sent, and its fields published and left out unchanged.
  static void Published(const DeviceSeries& series, bool sent, std::size_t fields, std::size_t unchanged);

  // One poll of a device that started at `started`: counted, and its duration kept, when it goes
  // out of scope.
  class Poll {
   public:
    Poll(const DeviceSeries& series, std::chrono::steady_clock::time_point started);
    ~Poll();
    Poll(const Poll&) = delete;
    Poll& operator=(const Poll&) = delete;
    // Tags of this poll that gave no value.
    void TagsFailed(std::size_t n);

   private:
    const DeviceSeries& series_;
    const std::chrono::steady_clock::time_point started_;
  };

 private:
  void refresh();

  const std::function<bool(const std::string&)> connected_;
  sdk::metrics::Family<sdk::metrics::Gauge>& plcConnected_;
  sdk::metrics::Family<sdk::metrics::Gauge>& runState_;
  sdk::metrics::Family<sdk::metrics::Counter>& reconnects_;
  sdk::metrics::Family<sdk::metrics::Counter>& exchanges_;
  sdk::metrics::Family<sdk::metrics::Counter>& failures_;
  sdk::metrics::Family<sdk::metrics::Histogram>& exchangeTime_;
  sdk::metrics::Family<sdk::metrics::Counter>& sent_;
  sdk::metrics::Family<sdk::metrics::Counter>& received_;
  sdk::metrics::Family<sdk::metrics::Counter>& polls_;
  sdk::metrics::Family<sdk::metrics::Counter>& skipped_;
  sdk::metrics::Family<sdk::metrics::Gauge>& lastPoll_;
  sdk::metrics::Family<sdk::metrics::Counter>& tagsFailed_;
  sdk::metrics::Family<sdk::metrics::Counter>& pointsPublished_;
  sdk::metrics::Family<sdk::metrics::Counter>& pointsSuppressed_;
  sdk::metrics::Family<sdk::metrics::Counter>& fieldsPublished_;
  sdk::metrics::Family<sdk::metrics::Counter>& fieldsSuppressed_;
  sdk::metrics::Counter& loopExceptions_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<s7::ExchangeStats>> stats_;  // handler key -> its record
  sdk::metrics::Subscription scrape_;  // last: ends before anything it reads
};

}  // namespace services
