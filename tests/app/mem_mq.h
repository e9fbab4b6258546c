#pragma once
// An in-memory message queue: keeps every publication (topic parts, payload, the context's
// exchange) so unit tests and benchmarks can look at what the host sent.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/conn/mq/client.h"

namespace apptest {

class MemMQ : public sdk::conn::mq::MQ {
 public:
  struct Message {
    std::vector<std::string> topic;
    std::string payload;
    std::string exchange;  // the context's "exchange" value, empty when absent
  };

  void Callback(std::shared_ptr<sdk::conn::mq::Callback>) override {}
  base::Error Consume(const sdk::ctx::Context&, const std::vector<std::string>&, int64_t,
                      sdk::conn::mq::Handler) override {
    return {};
  }
  base::Error Publish(const sdk::ctx::Context& c, const std::vector<std::string>& topic,
                      std::string_view payload) override {
    std::lock_guard lock(mu_);
    ++count_;
    if (keep_) {
      const std::string* exchange = c.Value("exchange");
      messages_.push_back({topic, std::string(payload), exchange ? *exchange : std::string()});
    }
    return fail_;
  }
  base::Error UnSubscription(const sdk::ctx::Context&, const std::vector<std::string>&) override { return {}; }

  // Every publication from now on fails with err.
  void FailWith(base::Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  // Counts publications without keeping them (for benchmarks).
  void KeepNothing() {
    std::lock_guard lock(mu_);
    keep_ = false;
  }
  std::vector<Message> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    messages_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Message> messages_;
  base::Error fail_;
  bool keep_ = true;
  size_t count_ = 0;
};

}  // namespace apptest
