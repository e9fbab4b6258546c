// What both carriers of telegrams promise alike, against s7sim: the blocking transport (the `s7`
// tool's) and the engine's connection (the driver's) open, refuse, time out and close idle
// connections with the same texts and kinds, as they share one session.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "s7/engine/connection.h"
#include "s7/engine/io_pool.h"
#include "s7/errors.h"
#include "s7/requests.h"
#include "s7/transport.h"
#include "tools/s7sim/s7sim.h"

namespace {

using namespace std::chrono_literals;

// The blocking transport, as the `s7` tool and the tests use it.
class BlockingCarrier {
 public:
  // Connect() dials nothing until Open(), so both time limits are in place before the first
  // telegram goes out.
  void Make(const std::string& address, std::chrono::milliseconds timeout, std::chrono::milliseconds idle) {
    h_ = s7::NewTCPClientHandler(address, 0, 1);
    h_->Timeout = timeout;
    h_->IdleTimeout = idle;
  }
  base::Error Open() { return h_->Connect(); }
  base::Result<base::Bytes> Exchange(const base::Bytes& request) { return h_->Send(request); }
  int64_t Pdu() const { return h_->PDULength.load(); }
  uint64_t Failures() const { return h_->Stats->Failures.load(); }

 private:
  std::shared_ptr<s7::TCPClientHandler> h_;
};

// The engine's connection on a loop of its own, waited for.
class EngineCarrier {
 public:
  void Make(const std::string& address, std::chrono::milliseconds timeout, std::chrono::milliseconds idle) {
    s7::engine::ConnectionOptions o;
    o.address = address;
    o.timeout = timeout;
    o.idleTimeout = idle;
    c_ = s7::engine::Connection::Make(loops_.Loop(0), o);
  }
  base::Error Open() {
    // The callback runs later and writes through a reference to this local promise, so the
    // function must wait here. A callback that never came would hang the test, and a second call
    // would make set_value throw.
    std::promise<base::Error> opened;
    c_->Open([&](base::Error err) { opened.set_value(err); });
    return opened.get_future().get();
  }
  base::Result<base::Bytes> Exchange(const base::Bytes& request) {
    std::promise<base::Result<base::Bytes>> answered;
    c_->Exchange(request, [&](base::Result<base::Bytes> a) { answered.set_value(std::move(a)); });
    return answered.get_future().get();
  }
  int64_t Pdu() const { return c_->PduLength(); }
  uint64_t Failures() const { return c_->Options().stats->Failures.load(); }

 private:
  // Declared before c_ so that it is destroyed after it: the connection runs on a loop this pool
  // owns.
  s7::engine::IoPool loops_{1};
  std::shared_ptr<s7::engine::Connection> c_;
};

// Each test below is compiled once per carrier. The carriers share no base class; they only have
// to offer the same Make, Open, Exchange, Pdu and Failures.
template <class Carrier>
class CarrierContract : public testing::Test {
 protected:
  // A fresh simulator per test starts its counters at zero, which the exact accepted counts below
  // rely on.
  void SetUp() override {
    s7sim::Options opt;
    opt.dbs = {{1, 64}};
    sim_ = std::make_unique<s7sim::Server>(opt);
    ASSERT_FALSE(sim_->Start());
  }
  // Makes the carrier anew on each call, so the previous handler or connection is let go. The
  // default idle limit of 60 s is far above the 1 s time-out, which keeps idle closing out of
  // tests that don't ask for it.
  Carrier& To(const std::string& address, std::chrono::milliseconds idle = 60s) {
    carrier_.Make(address, 1s, idle);
    return carrier_;
  }
  // Four bytes from the start of DB 1, well inside the 64 bytes the simulator gives it.
  static base::Bytes Read() { return *s7::ReadRequest(s7::ItemAddress{0x02, 4, 1, 0x84, 0}); }

  std::unique_ptr<s7sim::Server> sim_;
  Carrier carrier_;
};

using Carriers = testing::Types<BlockingCarrier, EngineCarrier>;
TYPED_TEST_SUITE(CarrierContract, Carriers);

TYPED_TEST(CarrierContract, OpeningFailuresSayWhyWithTheirKind) {
  struct Case {
    const char* name;
    s7sim::Fault fault;
    const char* text;  // the start of the error
    base::ErrorKind kind;
  };
  const Case cases[] = {
      {"confirm of the wrong type", {.on = s7sim::Exchange::kCotp, .answer = s7sim::Answer::kWrongCotp}, "errIsoConnect",
       base::ErrorKind::kRefused},
      {"setup refused", {.on = s7sim::Exchange::kSetup, .answer = s7sim::Answer::kRefusePdu},
       "CLI : Error in PDU negotiation", base::ErrorKind::kRefused},
      {"no confirm", {.on = s7sim::Exchange::kCotp, .answer = s7sim::Answer::kSilence}, "ISO : Invalid PDU received",
       base::ErrorKind::kTimeout},
  };
  // The old fault is cleared before the next is added, so a case meets its own fault alone. The
  // text is compared as a prefix, since an error may go on after it.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    this->sim_->ClearFaults();
    this->sim_->AddFault(k.fault);
    const base::Error err = this->To(this->sim_->Address()).Open();
    EXPECT_EQ(err.Text().rfind(k.text, 0), 0u) << err.Text();
    EXPECT_EQ(err.Kind(), k.kind);
  }
  this->sim_->ClearFaults();

  // A port past 65535 would reach the PLC listening at the port it wraps to: it is refused instead.
  const std::string wrapped = "127.0.0.1:" + std::to_string(this->sim_->Port() + 65536);
  const base::Error refusedPort = this->To(wrapped).Open();
  EXPECT_EQ(refusedPort.Text().rfind("dial tcp " + wrapped + ": invalid port", 0), 0u) << refusedPort.Text();
  EXPECT_EQ(refusedPort.Kind(), base::ErrorKind::kClosed);
  // One connection for each of the three cases and none for the wrapped port. With the simulator
  // on 40000, the text names 105536, which cut to 16 bits is 40000 again, so a dial would have
  // shown up as a fourth.
  EXPECT_EQ(this->sim_->GetStats().accepted, 3u);

  this->sim_->SetAcceptFault(s7sim::AcceptFault::kRefuse);
  const base::Error refused = this->To(this->sim_->Address()).Open();
  EXPECT_EQ(refused.Text(), "dial tcp " + this->sim_->Address() + ": connect: Connection refused");
  EXPECT_EQ(refused.Kind(), base::ErrorKind::kClosed);
}

TYPED_TEST(CarrierContract, ATimedOutExchangeClosesForGoodAndLaterOnesSayConnNil) {
  auto& c = this->To(this->sim_->Address());
  ASSERT_FALSE(c.Open());
  EXPECT_EQ(c.Pdu(), 480);
  ASSERT_TRUE(c.Exchange(this->Read()).ok());
  // Silences one read only, so the failure of the exchange after it must come from the closed
  // connection and not from the fault.
  this->sim_->AddFault({.on = s7sim::Exchange::kRead, .answer = s7sim::Answer::kSilence, .times = 1});
  const auto started = std::chrono::steady_clock::now();
  auto answer = c.Exchange(this->Read());
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().Text().find(s7::kIoTimeout), std::string::npos) << answer.error().Text();
  EXPECT_EQ(answer.error().Kind(), base::ErrorKind::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  auto next = c.Exchange(this->Read());
  EXPECT_EQ(next.error().Text(), s7::kConnNil);
  EXPECT_EQ(next.error().Kind(), base::ErrorKind::kClosed);
  // The time-out and the exchange refused afterwards count as failures; the first, answered read
  // does not.
  EXPECT_EQ(c.Failures(), 2u);
}

TYPED_TEST(CarrierContract, AnIdleConnectionClosesAndTheNextExchangeOpensItAgain) {
  auto& c = this->To(this->sim_->Address(), 200ms);
  ASSERT_FALSE(c.Open());
  ASSERT_TRUE(c.Exchange(this->Read()).ok());
  // Polls for about a second at most, five times the idle limit, and stops as soon as the
  // simulator sees the connection gone.
  for (int i = 0; i < 100 && this->sim_->GetStats().open > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(this->sim_->GetStats().open, 0u) << "the idle connection stayed open";
  auto again = c.Exchange(this->Read());
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // The first Open and the dial made by Exchange itself: nothing called Open again in between.
  EXPECT_EQ(this->sim_->GetStats().accepted, 2u);
}

}  // namespace
