// Where a connection dials: the port is what was written, or the address is refused.
#include "s7/iso_session.h"

#include <gtest/gtest.h>

namespace {

TEST(IsoAddress, ThePortIsWhatWasWrittenOrTheAddressIsRefused) {
  struct Case {
    const char* address;
    const char* host;  // nullptr: refused
    uint16_t port;
    const char* why;   // a part of the refusal's text
  };
  // Without a port 102 is used, and with an empty host 127.0.0.1. A port must be plain digits from
  // 1 to 65535: a sign, a blank, a letter, 0 or 65536 is refused, not cut or wrapped. An IPv6
  // address needs both brackets and a port, although a plain host may leave the port out.
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5", 102, ""},
      {"10.0.0.5:102", "10.0.0.5", 102, ""},
      {"10.0.0.5:1102", "10.0.0.5", 1102, ""},
      {"10.0.0.5:65535", "10.0.0.5", 65535, ""},
      {"plc-7.line2.local:102", "plc-7.line2.local", 102, ""},
      {"plc-7", "plc-7", 102, ""},
      {":1102", "127.0.0.1", 1102, ""},
      {"[fe80::1]:102", "fe80::1", 102, ""},
      {"10.0.0.5:0", nullptr, 0, R"(invalid port "0")"},
      {"10.0.0.5:65536", nullptr, 0, R"(invalid port "65536")"},
      {"127.0.0.1:70000", nullptr, 0, R"(invalid port "70000")"},
      {"10.0.0.5:-5", nullptr, 0, R"(invalid port "-5")"},
      {"10.0.0.5:+5", nullptr, 0, R"(invalid port "+5")"},
      {"10.0.0.5:12ab", nullptr, 0, R"(invalid port "12ab")"},
      {"10.0.0.5: 102", nullptr, 0, R"(invalid port " 102")"},
      {"10.0.0.5:", nullptr, 0, R"(invalid port "")"},
      {"10.0.0.5:99999999999999999999", nullptr, 0, "invalid port"},
      {"fe80::1", nullptr, 0, "too many colons in address"},
      {"[fe80::1]", nullptr, 0, "missing port in address"},
      {"[]:102", nullptr, 0, "missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto split = s7::SplitIsoAddress(c.address);
    if (c.host == nullptr) {
      ASSERT_FALSE(split.ok());
      const std::string& text = split.error().Text();
      // rfind at position 0 matches only at the start, so the text must begin with the address as
      // WithIsoPort completes it. The reason may stand anywhere after that.
      EXPECT_EQ(text.rfind("dial tcp " + s7::WithIsoPort(c.address) + ": ", 0), 0u) << text;
      EXPECT_NE(text.find(c.why), std::string::npos) << text;
      EXPECT_EQ(split.error().Kind(), base::ErrorKind::kClosed);
      continue;
    }
    ASSERT_TRUE(split.ok()) << split.error().Text();
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

}  // namespace

namespace {

base::Bytes Hex(const std::string& text) {
  base::Bytes out;
  // A byte takes two digits and a separator, hence the step of three. Comparing i + 1 with size()
  // also works for an empty text, where size() - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < text.size(); i += 3) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The frames a carrier cuts from what it received, at a PDU of 240.
TEST(TpktFrames, TheReceivedBytesAreCutByTheirTpktLength) {
  using Kind = s7::TpktFrame::Kind;
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
    std::size_t length;
  };
  const std::string telegram16 = "03 00 00 10 02 f0 80 32 03 00 00 00 01 00 00 00";
  // The limit is the PDU plus 7 header bytes: 240 + 7 = 247 (f7) is still waited for, while 248 is
  // refused from the header alone. Length is 0 until four bytes are in and then the stated one,
  // even for a frame that is incomplete or invalid. For a whole telegram it excludes the bytes of
  // the next.
  const Case cases[] = {
      {"nothing yet", "", Kind::kIncomplete, 0},
      {"part of the header", "03 00 00", Kind::kIncomplete, 0},
      {"the header only", "03 00 00 10", Kind::kIncomplete, 16},
      {"a whole telegram", telegram16, Kind::kTelegram, 16},
      {"a telegram and the start of the next", telegram16 + " 03 00", Kind::kTelegram, 16},
      {"a bare COTP header", "03 00 00 07 02 f0 00", Kind::kPadding, 7},
      {"a bare COTP header, cut", "03 00 00 07 02", Kind::kIncomplete, 7},
      {"shorter than any answer", "03 00 00 0f", Kind::kInvalid, 15},
      {"no length", "03 00 00 00", Kind::kInvalid, 0},
      {"the largest at the PDU", "03 00 00 f7", Kind::kIncomplete, 247},
      {"past the PDU", "03 00 00 f8", Kind::kInvalid, 248},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Bytes received = Hex(c.bytes + " ");
    const s7::TpktFrame frame = s7::NextTpktFrame(received, 240);
    EXPECT_EQ(frame.kind, c.kind);
    EXPECT_EQ(frame.length, c.length);
  }
}

// The set-up's answers, judged alike whichever carrier received them.
TEST(IsoSetUp, TheConfirmAndTheSetupAnswerAreJudgedByTheirBytes) {
  const base::Bytes request = Hex("03 00 00 16 11 e0 00 00 00 01 00 c0 01 0a c1 02 01 00 c2 02 01 01 ");
  base::Bytes confirm = request;
  // Byte 5 is the COTP type: e0 asks for a connection and d0 confirms it. Nothing else has to
  // differ from the request.
  confirm[5] = 0xd0;
  EXPECT_FALSE(s7::JudgeConnectionConfirm(request, confirm));
  const base::Error wrongType = s7::JudgeConnectionConfirm(request, request);  // a request for a confirm
  EXPECT_EQ(wrongType.Text(), "errIsoConnect");
  EXPECT_EQ(wrongType.Kind(), base::ErrorKind::kRefused);
  // Seven bytes are too few for a confirm, and the error text shows them as hex digits after
  // "res:".
  const base::Error shortAnswer = s7::JudgeConnectionConfirm(request, Hex("03 00 00 07 02 f0 00 "));
  EXPECT_EQ(shortAnswer.Text().rfind("ISO : Invalid PDU received", 0), 0u) << shortAnswer.Text();
  EXPECT_NE(shortAnswer.Text().find("res:03000007"), std::string::npos) << shortAnswer.Text();
  EXPECT_EQ(shortAnswer.Kind(), base::ErrorKind::kRefused);
  // The second argument can also be the carrier's own error. Its kind is kept, so a timeout does
  // not turn into a refusal.
  const base::Error timedOut =
      s7::JudgeConnectionConfirm(request, base::Error("read tcp x: i/o timeout", base::ErrorKind::kTimeout));
  EXPECT_EQ(timedOut.Kind(), base::ErrorKind::kTimeout);

  // Calling jobs 3, called jobs 2, PDU 960.
  const base::Bytes setup = Hex("03 00 00 1b 02 f0 80 32 03 00 00 00 00 00 08 00 00 00 00 f0 00 00 03 00 02 03 c0 ");
  // The PDU is in the last two bytes, 03 c0 = 960. The jobs granted are the called side's 2, which
  // is also the smaller number here.
  const auto grant = s7::JudgeSetupAnswer(setup);
  ASSERT_TRUE(grant.ok()) << grant.error().Text();
  EXPECT_EQ(grant->pdu, 960);
  EXPECT_EQ(grant->jobs, 2);
  base::Bytes refused = setup;
  refused[17] = 0x81;  // an error class
  base::Bytes noPdu = setup;
  noPdu[25] = noPdu[26] = 0;
  // An error class, a PDU of 0 and an answer one byte short give the same text and kind, so a
  // caller cannot tell them apart.
  for (const base::Bytes& bad : {refused, noPdu, base::Bytes(setup.begin(), setup.end() - 1)}) {
    const auto judged = s7::JudgeSetupAnswer(bad);
    ASSERT_FALSE(judged.ok());
    EXPECT_EQ(judged.error().Text(), "CLI : Error in PDU negotiation");
    EXPECT_EQ(judged.error().Kind(), base::ErrorKind::kRefused);
  }
}

}  // namespace
