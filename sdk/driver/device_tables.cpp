/*
 * Builds a whole device index aside, then publishes it with one store; lookups work on whichever
 * index they loaded.
 */
#include "sdk/driver/device_tables.h"

#include <utility>

namespace sdk::driver {

void DeviceTables::Rebuild(const entity::Instance& instance) {
  auto next = std::make_shared<index>();
  for (const auto& table : instance.Tables) {
    for (const auto& device : table.Devices) {
      Listing& l = (*next)[device.Id];
      l.last = table.Id;
      l.all.insert(table.Id);
    }
  }
  index_.store(std::move(next));
}

std::shared_ptr<const DeviceTables::Listing> DeviceTables::Load(const std::string& device) const {
  std::shared_ptr<const index> now = index_.load();
  auto it = now->find(device);
  if (it == now->end()) return nullptr;
  // Shares ownership of the whole index while pointing at one entry, so the listing outlives a
  // later Rebuild.
  return std::shared_ptr<const Listing>(std::move(now), &it->second);
}

}  // namespace sdk::driver
