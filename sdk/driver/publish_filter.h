#pragma once
// What of a device's points goes out: every field of every point, or only the fields whose value
// changed since they were last published (report by exception), with the whole point again after a
// heartbeat, a reconnect or a publication that failed. The driver keeps one per device and hands it
// with each point; the host applies it to the converted fields, so a deadband is in the published
// (scaled) unit, and tells it whether the selection went out. One point at a time.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/any.h"
#include "sdk/driver/entity/records.h"

namespace sdk::driver {

// One field of a payload. The name points into what the host read from the field's tag document.
struct OutputField {
  const std::string* name;
  base::Any value;
  std::size_t order = 0;   // its place in the sample, which keeps equal names in field order
  std::size_t source = 0;  // the point's field it was made from, by index
};

class PublishFilter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    bool onChange = false;  // only what changed; otherwise every field
    // With onChange: the whole point again after this long (zero or less: never).
    Clock::duration heartbeat = std::chrono::seconds(60);
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };
  explicit PublishFilter(Options options);

  // The least change of a tag's numbers that is published, by the tag's document (otherwise any).
  void SetDeadband(const entity::TagDocument* tag, double deadband);
  // The next point goes out whole (after a reconnect, or a point that said the device is offline).
  void PublishAllNext() { allNext_ = true; }

  // Before a point of `fields` fields is handed to the host: a host that applies no filter sends
  // it whole, which is what the counts say until Select says otherwise.
  void Prepare(std::size_t fields);

  // For the host. Select drops from out (one point's converted fields, those of one source next to
  // each other) the fields of each source whose values have not changed, and remembers what stays
  // as published; Sent says whether that went out (a failure sends the whole point next time).
  void Select(const entity::Point& point, std::vector<OutputField>& out);
  void Sent(bool ok);

  bool OnChange() const { return options_.onChange; }

  // What became of the last point selected: whether it went out, how many of its fields were
  // published and left out, and whether the point's field at index had any published.
  bool LastSent() const { return sent_; }
  std::size_t LastPublished() const { return published_; }
  std::size_t LastSuppressed() const { return suppressed_; }
  bool Published(std::size_t field) const {
    return !options_.onChange || !selected_ || (field < kept_.size() && kept_[field]);
  }

 private:
  struct Source {
    double deadband = 0;
    uint64_t seen = 0;  // the last selection that had it
    std::vector<std::pair<const std::string*, base::Any>> last;  // as last published
  };
  bool changed(const Source& source, const std::vector<OutputField>& out, std::size_t from, std::size_t to) const;

  const Options options_;
  std::unordered_map<const entity::TagDocument*, Source> sources_;
  uint64_t selections_ = 0;
  bool allNext_ = true;  // the first point goes out whole
  Clock::time_point lastWhole_{};
  std::vector<bool> kept_;
  std::size_t published_ = 0, suppressed_ = 0;
  bool selected_ = false;  // the host selected the last point
  bool sent_ = false;
};

}  // namespace sdk::driver
