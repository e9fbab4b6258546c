#pragma once
// A tag map for tests: it points into tags it keeps itself, as the driver's points into its devices.

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "services/device_reads.h"

namespace servicestest {

inline std::shared_ptr<const services::TagMap> TagMapOf(std::initializer_list<models::Tag> tags) {
  auto held = std::make_shared<std::pair<std::vector<models::Tag>, services::TagMap>>();
  held->first.assign(tags);
  held->second = services::TagMapOf(held->first);
  return {held, &held->second};
}

}  // namespace servicestest
