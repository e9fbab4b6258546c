// Connection type and TSAPs from the document to the wire: what a device's settings (its own,
// inherited or the settings file's) make of the registry key and of the COTP connection request.

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "models/siemens_configs.h"
#include "sdk/driver/config.h"
#include "services/expansion.h"
#include "services/s7_handler.h"
// After the handler's headers: its function ReadRequest would hide the read plan's record of that name.
#include "s7/requests.h"
#include "s7/transport.h"

namespace {

// A document with driver-, model- and device-level settings (JSON members, may be empty).
std::string Document(const std::string& driver, const std::string& model, const std::string& device) {
  auto settings = [](const std::string& members) { return R"({"settings":{)" + members + "}}"; };
  return R"({"device":)" + settings(driver) + R"(,"tables":[{"id":"m","device":)" +
         settings(R"("ip":"10.0.0.5","rack":0,"slot":2)" + (model.empty() ? "" : "," + model)) +
         R"(,"devices":[{"id":"d1","device":)" + settings(device) + "}]}]}";
}

base::Result<models::Settings> Expanded(const std::string& doc) {
  auto parsed = models::ParseSiemensConfigs(doc);
  if (!parsed.ok()) return parsed.error();
  auto devices = services::Models2Devices(*parsed);
  if (!devices.ok()) return devices.error();
  return devices->at(0).Device_.Settings_;
}

// The connection request the engine sends for these settings.
std::string RequestOf(const models::Settings& s) {
  const auto o = services::s7HandlerConfig::From(s).Options(nullptr);
  EXPECT_FALSE(o.paramsErr) << o.paramsErr.Text();
  return base::Sprintf("% X", *s7::ConnectionRequest(s7::TpduSizeCode(o.requestedPdu), o.localTsap, o.remoteTsap));
}

constexpr char kHead[] = "03 00 00 16 11 E0 00 00 00 01 00 C0 01 0A C1 02 ";

TEST(ConnectionSettings, TypeAndTsapsReachTheRequestAndLengthenTheKeyOnlyWhenSet) {
  const struct {
    std::string driver, model, device, fileType;
    std::string key, tsaps;  // the key, and the request's last 6 bytes after its head
  } cases[] = {
      // Nothing set: today's key and bytes.
      {"", "", "", "", "10.0.0.5$0$2", "01 00 C2 02 01 02"},
      {"", "", R"("connectionType":"pg")", "", "10.0.0.5$0$2", "01 00 C2 02 01 02"},
      {"", "", R"("connectionType":"op")", "", "10.0.0.5$0$2$op", "01 00 C2 02 02 02"},
      {"", "", R"("connectionType":"basic","slot":1)", "", "10.0.0.5$0$1$basic", "01 00 C2 02 03 01"},
      // Inherited driver -> model -> device, and the settings file's default under them.
      {R"("connectionType":"op")", "", "", "", "10.0.0.5$0$2$op", "01 00 C2 02 02 02"},
      {R"("connectionType":"op")", R"("connectionType":"basic")", "", "", "10.0.0.5$0$2$basic", "01 00 C2 02 03 02"},
      {"", "", "", "op", "10.0.0.5$0$2$op", "01 00 C2 02 02 02"},
      {"", "", R"("connectionType":"pg")", "basic", "10.0.0.5$0$2", "01 00 C2 02 01 02"},
      // TSAPs in both forms replace what type, rack and slot make.
      {"", "", R"("localTsap":"10.00","remoteTsap":"10.01")", "", "10.0.0.5$0$2$L10.00$R10.01", "10 00 C2 02 10 01"},
      {"", "", R"("localTsap":"0x1000","remoteTsap":"0x2001")", "", "10.0.0.5$0$2$L10.00$R20.01", "10 00 C2 02 20 01"},
      {"", R"("remoteTsap":"3.1")", R"("connectionType":"op")", "", "10.0.0.5$0$2$op$R03.01", "01 00 C2 02 03 01"},
      {"", R"("localTsap":"0x200")", "", "", "10.0.0.5$0$2$L02.00", "02 00 C2 02 01 02"},
  };
  const auto saved = sdk::driver::C.S7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver + " | " + c.model + " | " + c.device + " | file " + c.fileType);
    sdk::driver::C.S7.ConnectionType = c.fileType;
    auto s = Expanded(Document(c.driver, c.model, c.device));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(services::HandlerKey(*s), c.key);
    EXPECT_EQ(RequestOf(*s), kHead + c.tsaps);
  }
  sdk::driver::C.S7 = saved;
}

TEST(ConnectionSettings, BadTypesAndTsapsFailTheExpansionNamingDeviceAndValue) {
  const struct {
    std::string device, fileType, err;
  } cases[] = {
      {R"("connectionType":"PG")", "", "设备=d1,connectionType=PG无效,应为pg、op或basic"},
      {"", "hmi", "设备=d1,connectionType=hmi无效,应为pg、op或basic"},
      {R"("localTsap":"1001")", "", "设备=d1,localTsap=1001无效,应为如10.01或0x1001的16位TSAP"},
      {R"("remoteTsap":"10.100")", "", "设备=d1,remoteTsap=10.100无效,应为如10.01或0x1001的16位TSAP"},
      {R"("remoteTsap":"0x10001")", "", "设备=d1,remoteTsap=0x10001无效,应为如10.01或0x1001的16位TSAP"},
      {R"("remoteTsap":"0x")", "", "设备=d1,remoteTsap=0x无效,应为如10.01或0x1001的16位TSAP"},
      {R"("remoteTsap":"1g.01")", "", "设备=d1,remoteTsap=1g.01无效,应为如10.01或0x1001的16位TSAP"},
  };
  const auto saved = sdk::driver::C.S7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + " file " + c.fileType);
    sdk::driver::C.S7.ConnectionType = c.fileType;
    auto s = Expanded(Document("", "", c.device));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), c.err);
  }
  sdk::driver::C.S7 = saved;
}

// A remote TSAP given whole needs no rack or slot: one beyond its bits does not stop the connection.
TEST(ConnectionSettings, RemoteTsapGivenWholeIgnoresRackAndSlot) {
  models::Settings s;
  s.Ip = "10.0.0.5";
  s.Slot = 99;
  EXPECT_TRUE(services::s7HandlerConfig::From(s).Options(nullptr).paramsErr);
  s.RemoteTsap = "10.01";
  EXPECT_FALSE(services::s7HandlerConfig::From(s).Options(nullptr).paramsErr);
}

}  // namespace
