/*
 * Counts telegrams by planning reads, not by sending them. A single read costs as many telegrams
 * as s7::PlanAgRead lists requests; a packed poll costs the telegrams of s7::PlanReads plus single
 * reads for what that plan leaves over. Both item counts first map driver area codes and skip an
 * item whose code maps to 0.
 */
#include "check/telegrams.h"

#include <algorithm>

#include "s7/area_read.h"
#include "s7/read_plan.h"
#include "services/areas.h"

namespace check {
namespace {

// The S7 area code a driver area code reads, or 0 when the driver does not read it.
int64_t ReadArea(int64_t code) {
  const services::AreaAccess* access = services::FindArea(code);
  return access != nullptr ? access->s7Area : 0;
}

}  // namespace

int64_t SingleReadTelegrams(int64_t s7Area, int64_t dbNumber, int64_t start, int64_t units, int64_t pdu) {
  // A negative count gives a buffer of 0; cast directly, -1 would become a huge size.
  const auto buffer = static_cast<std::size_t>(std::max<int64_t>(units, 0));
  return static_cast<int64_t>(s7::PlanAgRead(s7Area, dbNumber, start, units, buffer, pdu).requests.size());
}

int64_t ItemTelegrams(const std::vector<s7::S7DataItem>& items, int64_t pdu) {
  int64_t n = 0;
  for (const auto& item : items)
    if (const int64_t area = ReadArea(item.Area))
      n += SingleReadTelegrams(area, item.DBNumber, item.Start, item.Amount, pdu);
  return n;
}

int64_t PackedTelegrams(const std::vector<s7::S7DataItem>& items, int64_t pdu) {
  std::vector<s7::ReadRequest> requests;
  for (const auto& item : items)
    if (const int64_t area = ReadArea(item.Area)) requests.push_back({area, item.DBNumber, item.Start, item.Amount, 0});
  if (requests.empty()) return 0;
  const s7::ReadPlan plan = s7::PlanReads(requests, pdu);
  auto n = static_cast<int64_t>(plan.telegrams.size());
  for (const std::size_t single : plan.singles) {
    // singles indexes requests, not items; the two shift apart once an item is skipped.
    const s7::ReadRequest& r = requests[single];
    n += SingleReadTelegrams(r.area, r.dbNumber, r.start, r.size, pdu);
  }
  return n;
}

}  // namespace check
