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
