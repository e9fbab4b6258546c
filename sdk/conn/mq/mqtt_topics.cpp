#include "sdk/conn/mq/mqtt.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "base/sprintf.h"

namespace sdk::conn::mq {
namespace {

// The longest topic name MQTT can carry: its length travels in 16 bits.
constexpr std::size_t kMaxTopicBytes = 65535;

// Whether `s` is well-formed UTF-8 without the code points MQTT forbids or discourages in a topic:
// U+0000, the control characters U+0001..U+001F and U+007F..U+009F, and the surrogates.
bool TopicText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      n = 1;
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      n = 2;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      n = 3;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      n = 4;
      cp = lead & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;  // overlong, beyond, surrogate
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += n;
  }
  return true;
}

}  // namespace

base::Error CheckTopic(std::string_view topic) {
  if (topic.empty()) return base::Error("mqtt: empty topic");
  if (topic.size() > kMaxTopicBytes) {
    return base::Error(base::Sprintf("mqtt: topic of %d bytes, at most %d fit", topic.size(), kMaxTopicBytes));
  }
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return base::Error(base::Sprintf("mqtt: topic %q holds a wildcard (+ or #), which only subscriptions may use",
                                     std::string(topic)));
  }
  if (!TopicText(topic)) {
    return base::Error(base::Sprintf("mqtt: topic %q is not UTF-8 text free of control characters", std::string(topic)));
  }
  return {};
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  // Wildcards at the first level do not match the broker's own "$" topics.
  if (!topic.empty() && topic.front() == '$' && !filter.empty() && (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  for (;;) {
    std::size_t fEnd = filter.find('/');
    std::string_view level = filter.substr(0, fEnd);
    if (level == "#") return true;  // the rest, the parent level included
    std::size_t tEnd = topic.find('/');
    if (level != "+" && level != topic.substr(0, tEnd)) return false;
    if (fEnd == std::string_view::npos || tEnd == std::string_view::npos) {
      if (fEnd == std::string_view::npos && tEnd == std::string_view::npos) return true;
      // "a/#" matches "a": the topic ran out and only "#" is left.
      return tEnd == std::string_view::npos && filter.substr(fEnd + 1) == "#";
    }
    filter.remove_prefix(fEnd + 1);
    topic.remove_prefix(tEnd + 1);
  }
}

}  // namespace sdk::conn::mq
