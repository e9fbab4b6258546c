// Random layouts to the read planner. The first two input bytes give the PDU size (0 to 1023, so
// that sizes with no room at all are tried too); every following 7 bytes one request: an area
// selector (the six areas and a code that is none), a data block number, a 24-bit start and a
// signed 16-bit size. Every plan must keep the invariants of tests/s7/read_plan_check.h and take
// no fewer telegrams than the lower bound.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "s7/client.h"
#include "s7/read_plan.h"
#include "tests/s7/read_plan_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  constexpr int64_t areas[] = {s7::s7areadb, s7::s7areadb, s7::s7areamk, s7::s7areape,
                               s7::s7areapa, s7::s7areatm, s7::s7areact, 0x42};
  const int64_t pdu = ((data[0] << 8) | data[1]) & 0x3FF;
  std::vector<s7::ReadRequest> requests;
  for (size_t at = 2; at + 7 <= size; at += 7) {
    const uint8_t* r = data + at;
    requests.push_back({areas[r[0] & 7], r[1] & 7, (r[2] << 16) | (r[3] << 8) | r[4],
                        static_cast<int16_t>((r[5] << 8) | r[6]), requests.size()});
  }
  const s7::ReadPlan plan = s7::PlanReads(requests, pdu);
  if (const std::string fault = s7test::CheckPlan(requests, plan); !fault.empty()) {
    std::fprintf(stderr, "PDU %lld: %s\n", static_cast<long long>(pdu), fault.c_str());
    std::abort();
  }
  if (static_cast<int64_t>(plan.telegrams.size()) < s7::ReadLowerBound(requests, pdu)) {
    std::fprintf(stderr, "PDU %lld: fewer telegrams than the lower bound\n", static_cast<long long>(pdu));
    std::abort();
  }
  return 0;
}
