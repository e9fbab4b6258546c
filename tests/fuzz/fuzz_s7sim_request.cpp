// The simulated CPU takes whatever a client sends: a run of telegrams on one connection must never
// crash it or read outside the request, whatever the bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tools/s7sim/cpu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static s7sim::Options options = [] {
    s7sim::Options o;
    o.pdu = 240;  // small, so that SZL answers come in fragments
    o.dbs = {{1, 64}, {2, 300}};
    o.password = "pw";
    return o;
  }();
  s7sim::Cpu cpu(options);
  s7sim::Session session;
  // Split the input the way the connection does: by the TPKT length in bytes 2-3.
  std::span<const uint8_t> rest(data, size);
  while (rest.size() >= 4) {
    std::size_t len = static_cast<std::size_t>(rest[2] << 8 | rest[3]);
    if (len < 4 || len > rest.size()) len = rest.size();
    const s7sim::Reply reply = cpu.Handle(rest.first(len), session);
    if (reply.close) break;
    rest = rest.subspan(len);
  }
  return 0;
}
