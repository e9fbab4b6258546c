#pragma once
// The points that reach a durable queue of a rabbitmq-server the test restarts: gathered while the
// broker runs, kept while it is away.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/faults/points.h"
#include "tests/mq/rabbit_support.h"

namespace faults {

class AmqpPoints {
 public:
  explicit AmqpPoints(std::string queue) : queue_(std::move(queue)) {}

  // Connects to the broker once it runs.
  void Connect(int port) { raw_ = std::make_unique<mqtest::RawAmqp>(port); }
  // Takes what the queue holds and lets go of the broker, before the test stops it: the points go
  // out transient, so what the queue holds when the broker stops is the broker's to drop.
  void Disconnect() {
    Read();
    raw_.reset();
  }
  mqtest::RawAmqp& Raw() { return *raw_; }

  // Every point received so far.
  std::vector<Point> Read() {
    if (raw_) {
      while (auto m = raw_->Get(queue_)) received_ += m->routingKey + " " + m->body + "\n";
    }
    return ParsePoints(received_);
  }

 private:
  const std::string queue_;
  std::unique_ptr<mqtest::RawAmqp> raw_;  // only while the broker runs
  std::string received_;
};

}  // namespace faults
