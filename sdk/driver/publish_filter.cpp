#include "sdk/driver/publish_filter.h"

#include <cmath>
#include <optional>
#include <type_traits>
#include <variant>

namespace sdk::driver {
namespace {

std::optional<double> Number(const base::Any& v) {
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) return static_cast<double>(x);
        else return std::nullopt;
      },
      v.Value());
}

// Beyond the deadband, for two numbers; any difference for everything else (text, truth values,
// bytes) and for numbers without a deadband (which compare exactly, however large).
bool Differs(const base::Any& was, const base::Any& is, double deadband) {
  if (deadband > 0) {
    const auto a = Number(was), b = Number(is);
    if (a && b) return std::fabs(*a - *b) > deadband;
  }
  return !(was == is);
}

}  // namespace

PublishFilter::PublishFilter(Options options) : options_(std::move(options)) {}

void PublishFilter::SetDeadband(const entity::TagDocument* tag, double deadband) { sources_[tag].deadband = deadband; }

bool PublishFilter::changed(const Source& source, const std::vector<OutputField>& out, std::size_t from,
                            std::size_t to) const {
  if (source.last.size() != to - from) return true;
  for (std::size_t k = from; k < to; ++k) {
    const auto& [name, value] = source.last[k - from];
    if (*name != *out[k].name || Differs(value, out[k].value, source.deadband)) return true;
  }
  return false;
}

void PublishFilter::Prepare(std::size_t fields) {
  selected_ = false;
  sent_ = true;
  published_ = fields;
  suppressed_ = 0;
}

void PublishFilter::Select(const entity::Point& point, std::vector<OutputField>& out) {
  selected_ = true;
  sent_ = false;
  suppressed_ = 0;
  if (!options_.onChange) {
    published_ = out.size();
    return;
  }
  const Clock::time_point now = options_.now();
  const bool whole = allNext_ || (options_.heartbeat > Clock::duration::zero() && now - lastWhole_ >= options_.heartbeat);
  ++selections_;
  kept_.assign(point.Fields_.size(), false);
  // A source's fields go out together when any of them changed, or when the source was missing
  // from the last selection (its tag failed, or gave no value): the subscriber saw it go.
  std::size_t kept = 0;
  for (std::size_t from = 0; from < out.size();) {
    const std::size_t index = out[from].source;
    std::size_t to = from;
    while (to < out.size() && out[to].source == index) ++to;
    Source& source = sources_[point.Fields_[index].Tag.get()];
    const bool wasThere = source.seen + 1 == selections_;
    source.seen = selections_;
    if (whole || !wasThere || changed(source, out, from, to)) {
      source.last.resize(to - from);
      for (std::size_t k = from; k < to; ++k) {
        source.last[k - from] = {out[k].name, out[k].value};
        if (kept != k) out[kept] = std::move(out[k]);
        ++kept;
      }
      kept_[index] = true;
    }
    from = to;
  }
  published_ = kept;
  suppressed_ = out.size() - kept;
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end());
  if (whole) {
    allNext_ = false;
    lastWhole_ = now;
  }
}

void PublishFilter::Sent(bool ok) {
  sent_ = ok;
  if (!ok) allNext_ = true;
}

}  // namespace sdk::driver
