#pragma once
// Which table lists which device, as the last start request said. Data point publication reads it
// to find the table of a point that names none.
//
// Each start request replaces the whole listing: a device that a new document moves to another
// table belongs to that table alone from then on, and one the new document no longer lists is
// unknown. The listing is swapped whole, so a reader sees either the old document's or the new
// one's, never a mix.

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "sdk/driver/entity/instance.h"

namespace sdk::driver {

class DeviceTables {
 public:
  struct Listing {
    std::string last;            // the table that listed the device last
    std::set<std::string> all;  // every table that listed it
  };

  // Replaces the listing by the tables and devices of one document.
  void Rebuild(const entity::Instance& instance);
  // How the last document listed the device (held with its document's listing, never copied);
  // null when it did not.
  std::shared_ptr<const Listing> Load(const std::string& device) const;

 private:
  using index = std::unordered_map<std::string, Listing>;  // looked up for every point published
  // An index is never changed once made; the pointer is swapped whole, without a mutex on the
  // publication path.
  std::atomic<std::shared_ptr<const index>> index_{std::make_shared<const index>()};
};

}  // namespace sdk::driver
