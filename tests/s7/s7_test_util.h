#pragma once
// A PLC played in memory for the client's unit tests and fuzzer: it records every request telegram
// and answers with scripted telegrams (or a responder), through the narrow transport interface.

#include <cstdint>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "s7/transport.h"

namespace s7test {

inline base::Bytes Hex(const std::string& text) {
  base::Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

inline std::string ToHex(const base::Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

class FakePlc : public s7::ClientHandler {
 public:
  std::vector<base::Bytes> requests;
  std::deque<base::Bytes> answers;  // played in order; an empty queue fails the exchange
  std::function<base::Bytes(const base::Bytes&)> responder;  // used when set
  int64_t pdu = 480;

  base::Result<base::Bytes> Send(const base::Bytes& request) override {
    requests.push_back(request);
    if (responder) {
      base::Bytes a = responder(request);
      if (a.empty()) return base::Error("fake: no answer");
      return a;
    }
    if (answers.empty()) return base::Error("fake: no answer");
    base::Bytes a = std::move(answers.front());
    answers.pop_front();
    if (a.empty()) return base::Error("fake: no answer");
    return a;
  }
  base::Error Verify(const base::Bytes&, const base::Bytes&) override { return {}; }
  int64_t PduLength() const override { return pdu; }
};

inline void SetLength(base::Bytes& t) {
  t[2] = static_cast<uint8_t>(t.size() >> 8);
  t[3] = static_cast<uint8_t>(t.size());
}

// An acknowledgement with data: S7 header (class and code at 17-18), then params and data.
inline base::Bytes AckData(const base::Bytes& params, const base::Bytes& data, uint8_t errClass = 0,
                           uint8_t errCode = 0) {
  base::Bytes t = {0x03, 0x00, 0x00, 0x00, 0x02, 0xF0, 0x80, 0x32, 0x03, 0x00, 0x00, 0x00, 0x05,
                   static_cast<uint8_t>(params.size() >> 8), static_cast<uint8_t>(params.size()),
                   static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size()), errClass, errCode};
  t.insert(t.end(), params.begin(), params.end());
  t.insert(t.end(), data.begin(), data.end());
  SetLength(t);
  return t;
}

// The answer to a single-item read: return code at 21, data from 25.
inline base::Bytes ReadAnswer(uint8_t rc, const base::Bytes& data, uint8_t transport = 0x04) {
  const size_t bits = transport == 0x09 || transport == 0x03 ? data.size() : data.size() * 8;
  base::Bytes d = {rc, transport, static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  d.insert(d.end(), data.begin(), data.end());
  return AckData({0x04, 0x01}, d);
}

// The answer to a write (22 bytes), return codes from 21.
inline base::Bytes WriteAnswer(const base::Bytes& rcs) { return AckData({0x05, static_cast<uint8_t>(rcs.size())}, rcs); }

// A user-data answer: 12-byte parameter part (24 sequence, 26 last-unit flag, 27-28 error code),
// then return code, transport size, length and data from 33.
inline base::Bytes UserDataAnswer(const base::Bytes& data, uint8_t seq = 0, uint8_t more = 0, uint16_t errorCode = 0,
                                  uint8_t rc = 0xFF) {
  base::Bytes t = {0x03, 0x00, 0x00, 0x00, 0x02, 0xF0, 0x80, 0x32, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0C,
                   static_cast<uint8_t>((data.size() + 4) >> 8), static_cast<uint8_t>(data.size() + 4),
                   0x00, 0x01, 0x12, 0x08, 0x12, 0x84, 0x01, seq, 0x00, more,
                   static_cast<uint8_t>(errorCode >> 8), static_cast<uint8_t>(errorCode), rc, 0x09,
                   static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  t.insert(t.end(), data.begin(), data.end());
  SetLength(t);
  return t;
}

}  // namespace s7test
