// The transport over a socket pair: the test plays the PLC on the other end, so framing, the
// connection set-up, deadlines and idle closing run on real sockets without any network.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "base/sprintf.h"
#include "s7/errors.h"
#include "s7/transport.h"
#include "tests/s7/s7_test_util.h"

namespace {

using namespace std::chrono_literals;
using s7test::Hex;

// The PLC end of a socket pair: reads whole TPKT telegrams and writes what the script answers.
class PeerPlc {
 public:
  using Script = std::function<base::Bytes(const base::Bytes& request)>;

  // Hands one end of the pair to the transport, so no address is dialled, and keeps the other as
  // fd_. This object closes just its own end. No thread runs yet: until Serve is called, requests
  // stay unread in the socket buffer.
  explicit PeerPlc(s7::tcpTransporter& t) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    t.AdoptSocketForTesting(fds[0]);
    fd_ = fds[1];
  }
  // The order matters: shutdown wakes a serving thread blocked in read, which join would otherwise
  // wait for without end, and the descriptor is closed after the join so that the thread cannot
  // touch a number already reused.
  ~PeerPlc() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Runs one thread that reads a request, records it and sends the script's answer, until the
  // stream ends or a write fails. The script therefore runs on that thread, not the test's. Call
  // it once per peer: assigning to a std::thread that is still joinable terminates the process.
  void Serve(Script script) {
    thread_ = std::thread([this, script] {
      for (;;) {
        base::Bytes req(4);
        if (!readFull(req.data(), 4)) return;
        // The length in bytes 2-3 counts the four header bytes too: 00 14 gives 20, so 16 more are
        // read. A length below 4 would make the subtraction wrap, hence the check that ends
        // serving first.
        req.resize((req[2] << 8) | req[3]);
        if (req.size() < 4 || !readFull(req.data() + 4, req.size() - 4)) return;
        // Recorded before the script runs, so a request that gets no answer still counts.
        requests.push_back(req);
        const base::Bytes answer = script(req);
        // An empty answer sends nothing and keeps the loop reading; the client is left waiting on
        // an open connection.
        if (!answer.empty() && !Write(answer)) return;
      }
    });
  }
  // Sends bytes to the client, from the script too; false once the client has closed its end.
  bool Write(const base::Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
  // Ends the PLC's sending side: the client then reads the end of the stream.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  // Stops the serving thread while keeping the descriptor open for the destructor. Both directions
  // are shut down, so it ends the connection for the client as well; call it after the last
  // exchange. The destructor's own join is then skipped.
  void Join() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  // Filled by the serving thread without a lock; the join is what makes reading it from the test's
  // thread sound.
  std::vector<base::Bytes> requests;  // read after Join

 private:
  // A stream read may return fewer bytes than asked for, so this loops until n have arrived. End
  // of stream and errors both give false, even after part of the bytes came in.
  bool readFull(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  std::thread thread_;
};

// Builds a 22-byte confirm whose type (byte 5) and size can be spoilt separately. SetLength runs
// after the resize, so a confirm cut to 21 bytes announces 00 15 and is still a complete frame:
// the client has to object to the size itself.
base::Bytes ConnectionConfirm(uint8_t type = 0xD0, size_t size = 22) {
  base::Bytes b = Hex("03 00 00 16 11 D0 00 01 00 01 00 C0 01 0A C1 02 01 00 C2 02 01 02");
  b[5] = type;
  b.resize(size);
  s7test::SetLength(b);
  return b;
}

// Bytes 17-18 carry the error class and code, 25-26 the granted PDU, high byte first: 480 becomes
// 01 E0. The fields are set while all 27 bytes exist; then size 26 cuts off the PDU's low byte and
// 28 appends a zero, with the frame length corrected to match.
base::Bytes NegotiationAck(uint16_t pdu, size_t size = 27, uint8_t cls = 0, uint8_t code = 0) {
  base::Bytes b = Hex("03 00 00 1B 02 F0 80 32 03 00 00 04 00 00 08 00 00 00 00 F0 00 00 01 00 01 00 00");
  b[17] = cls;
  b[18] = code;
  b[25] = static_cast<uint8_t>(pdu >> 8);
  b[26] = static_cast<uint8_t>(pdu);
  b.resize(size);
  s7test::SetLength(b);
  return b;
}

// A PLC that accepts the connection request and grants pdu.
PeerPlc::Script AcceptingPlc(base::Bytes negotiation) {
  // Byte 5 tells the two set-up requests apart: E0 in the connection request, F0 in the
  // negotiation. The answer is captured by value because the script outlives this function's
  // parameter.
  return [negotiation](const base::Bytes& req) { return req[5] == 0xE0 ? ConnectionConfirm() : negotiation; };
}

// A host that already names a port keeps it. The other checks pin the defaults, including a PDU
// length of 0 as long as nothing has been negotiated.
TEST(TcpClientHandler, AddressGetsIsoPortOnlyWhenMissing) {
  EXPECT_EQ(s7::NewTCPClientHandler("192.168.0.10", 0, 1)->Address, "192.168.0.10:102");
  EXPECT_EQ(s7::NewTCPClientHandler("192.168.0.10:1102", 0, 1)->Address, "192.168.0.10:1102");
  auto h = s7::NewTCPClientHandler("10.0.0.1", 0, 1);
  EXPECT_EQ(h->Timeout, std::chrono::nanoseconds(10s));
  EXPECT_EQ(h->IdleTimeout, std::chrono::nanoseconds(60s));
  EXPECT_EQ(h->ConnectionType, 1);
  EXPECT_EQ(h->PDULength.load(), 0);
  EXPECT_FALSE(h->Close());  // nothing open: no error
}

// The last byte of the remote TSAP is rack * 32 + slot: rack 1, slot 3 gives 0x20 + 3 = 0x23. The
// client asks for 480 (01 E0) by default, and the peer's smaller grant of 240 is what ends up in
// PDULength.
TEST(TcpClientHandler, ConnectSendsTsapsAndNegotiates480) {
  struct Case {
    int64_t rack, slot;
    const char* remote;
  };
  for (const Case& c : {Case{0, 2, "01 02"}, Case{1, 3, "01 23"}, Case{0, 1, "01 01"}}) {
    auto h = s7::NewTCPClientHandler("127.0.0.1", c.rack, c.slot);
    PeerPlc plc(*h);
    plc.Serve(AcceptingPlc(NegotiationAck(240)));
    // An error converts to true when it holds a failure, so ASSERT_FALSE means that Connect
    // succeeded.
    ASSERT_FALSE(h->Connect()) << c.remote;
    EXPECT_EQ(h->PDULength.load(), 240);
    // Join comes before the requests are looked at, since the serving thread writes to them.
    plc.Join();
    ASSERT_EQ(plc.requests.size(), 2u);
    const base::Bytes& cr = plc.requests[0];
    // TPDU size 1024 (0A), which carries any PDU up to 960.
    EXPECT_EQ(s7test::ToHex(cr), "03 00 00 16 11 E0 00 00 00 01 00 C0 01 0A C1 02 01 00 C2 02 " + std::string(c.remote));
    EXPECT_EQ(s7test::ToHex(plc.requests[1]), "03 00 00 19 02 F0 80 32 01 00 00 04 00 00 08 00 00 F0 00 00 01 00 01 01 E0");
  }
}

// A confirm of the right size but wrong type gives a short fixed error; one of the wrong size, or
// none, gives an error that quotes request and answer in hex.
TEST(TcpClientHandler, ConnectionConfirmIsJudgedByLengthAndType) {
  {
    auto h = s7::NewTCPClientHandler("127.0.0.1", 0, 1);
    PeerPlc plc(*h);
    plc.Serve([](const base::Bytes&) { return ConnectionConfirm(0xE0); });
    EXPECT_EQ(h->Connect().Text(), "errIsoConnect");
  }
  {
    auto h = s7::NewTCPClientHandler("127.0.0.1", 0, 1);
    PeerPlc plc(*h);
    plc.Serve([](const base::Bytes&) { return ConnectionConfirm(0xD0, 21); });
    // The expected dump is built from an identical confirm, in lower case without spaces, as the
    // error text prints it.
    std::string res;
    for (uint8_t b : ConnectionConfirm(0xD0, 21)) res += base::Sprintf("%02x", b);
    // Makes sure that the helper really announces 0x15 = 21 bytes, so the refusal below cannot
    // come from a frame whose length disagrees with its content.
    EXPECT_EQ(res.substr(0, 8), "03000015");
    EXPECT_EQ(h->Connect().Text(),
              "ISO : Invalid PDU received"
              "req:0300001611e00000000100c0010ac1020100c2020101 res:" + res);
  }
  {
    // Nothing comes back: the answer part stays empty.
    auto h = s7::NewTCPClientHandler("127.0.0.1", 0, 1);
    // The peer stays silent with the connection open, so Connect ends by running out of time; 50
    // ms replaces the default 10 s.
    h->Timeout = 50ms;
    PeerPlc plc(*h);
    plc.Serve([](const base::Bytes&) { return base::Bytes(); });
    EXPECT_EQ(h->Connect().Text(), "ISO : Invalid PDU received"
                                   "req:0300001611e00000000100c0010ac1020100c2020101 res:");
  }
}

TEST(TcpClientHandler, MalformedNegotiationAnswersAreRefusedAndALargerGrantIsKept) {
  // Each answer breaks one rule: a byte short, a byte long, an error class, an error code, a grant
  // of zero. All share one error text, so the failure message prints the answer to tell them
  // apart.
  const base::Bytes bad[] = {NegotiationAck(480, 26), NegotiationAck(480, 28), NegotiationAck(480, 27, 0x81, 0),
                             NegotiationAck(480, 27, 0, 0x04), NegotiationAck(0)};
  for (const auto& answer : bad) {
    auto h = s7::NewTCPClientHandler("127.0.0.1", 0, 1);
    PeerPlc plc(*h);
    plc.Serve(AcceptingPlc(answer));
    EXPECT_EQ(h->Connect().Text(), "CLI : Error in PDU negotiation") << s7test::ToHex(answer);
  }
  // A grant above what was asked for is stored as it is.
  auto h = s7::NewTCPClientHandler("127.0.0.1", 0, 1);
  PeerPlc plc(*h);
  plc.Serve(AcceptingPlc(NegotiationAck(960)));
  EXPECT_FALSE(h->Connect());
  EXPECT_EQ(h->PDULength.load(), 960);
}

// Frame header plus filler, with no S7 content. The length must be at least 4, because the header
// bytes are written without a check.
base::Bytes Telegram(size_t length, uint8_t fill = 0xAB) {
  base::Bytes t(length, fill);
  t[0] = 0x03;
  t[1] = 0x00;
  s7test::SetLength(t);
  return t;
}

TEST(TcpTransporter, AnswersShorterThanAHeaderOrLongerThanThePduAreRefused) {
  struct Case {
    size_t length;
    bool ok;
  };
  // Both edges of the accepted range: 16 bytes is the shortest answer, and 487 = 480 + 7 the
  // longest, the 7 being the TPKT (4) and COTP (3) headers around the PDU. Connect is not called
  // here, so this limit holds without a negotiation.
  for (const Case& c : {Case{15, false}, Case{16, true}, Case{487, true}, Case{488, false}}) {
    auto h = s7::NewTCPClientHandler("127.0.0.1", 0, 1);
    PeerPlc plc(*h);
    plc.Serve([&](const base::Bytes&) { return Telegram(c.length); });
    auto answer = h->Send(Telegram(20));
    if (c.ok) {
      ASSERT_TRUE(answer.ok()) << c.length << " " << answer.error().Text();
      EXPECT_EQ(*answer, Telegram(c.length));
      // The filler covers everything after the header, so the recorded type is AB too.
      EXPECT_EQ(h->LastPDUType.load(), 0xAB);
    } else {
      EXPECT_EQ(answer.error().Text(), "s7: invalid pdu") << c.length;
    }
  }
}

// The PDU asked for goes into the negotiation's request (the connection request's TPDU of 1024
// carries every PDU up to 960); the granted PDU then bounds every answer.
TEST(TcpClientHandler, RequestedPduSetsTpduSizeAndGrantedPduBoundsAnswers) {
  struct Case {
    int64_t requested;
    uint16_t granted;
    const char *tpdu, *asked;
  };
  // The last case asks for 960 and is granted 480, which shows that answers are bounded by the
  // grant and not by the request.
  for (const Case& c : {Case{240, 240, "0A", "00 F0"}, Case{480, 480, "0A", "01 E0"}, Case{960, 960, "0A", "03 C0"},
                        Case{960, 480, "0A", "03 C0"}}) {
    auto h = s7::NewTCPClientHandler("127.0.0.1", 0, 1);
    h->RequestedPDULength = c.requested;
    PeerPlc plc(*h);
    // With a grant of 240 the longest answer is 247 bytes, seven of them framing.
    const size_t largest = c.granted + 7u;
    plc.Serve([&](const base::Bytes& req) {
      if (req[5] == 0xE0) return ConnectionConfirm();
      // The setup request is 25 bytes long; the test's own telegrams have 20, so size alone
      // separates them.
      if (req.size() == 25) return NegotiationAck(c.granted);
      return Telegram(req[19] == 1 ? largest : largest + 1);  // the test's own marker byte
    });
    ASSERT_FALSE(h->Connect()) << c.requested;
    EXPECT_EQ(h->PDULength.load(), c.granted);
    base::Bytes fits = Telegram(20);
    fits[19] = 1;
    auto answer = h->Send(fits);
    ASSERT_TRUE(answer.ok()) << c.requested << " " << answer.error().Text();
    EXPECT_EQ(answer->size(), largest);
    // Here byte 19 is still the filler AB, so the peer answers one byte too long. This exchange
    // comes last because its failure closes the connection.
    EXPECT_EQ(h->Send(Telegram(20)).error().Text(), "s7: invalid pdu") << c.requested;
    plc.Join();
    ASSERT_GE(plc.requests.size(), 2u);
    // ToHex uses three characters per byte, so offset 39 is byte 13, the TPDU size code, and
    // offset 69 below is byte 23, where the requested PDU starts.
    EXPECT_EQ(s7test::ToHex(plc.requests[0]).substr(39, 2), c.tpdu) << c.requested;
    EXPECT_EQ(s7test::ToHex(plc.requests[1]).substr(69), c.asked) << c.requested;
  }
}

// The connection request (TSAPs of rack and slot, TPDU size for the PDU asked for) and the setup
// request (the PDU asked for), byte for byte.
TEST(TcpClientHandler, ConnectRequestsByteForByte) {
  struct Case {
    int64_t rack, slot, requested;
    const char *connection, *setup;
  };
  // The size code is a power of two: 0A is 1024, 0B is 2048. Requests up to 960 travel with 0A,
  // 1500 and 4000 with 0B, so 4000 does not raise the code further. Rack 7 and slot 31 fill the
  // TSAP byte: 7 * 32 + 31 = 255 = FF.
  for (const Case& c : {
           Case{0, 1, 240, "03 00 00 16 11 E0 00 00 00 01 00 C0 01 0A C1 02 01 00 C2 02 01 01",
                "03 00 00 19 02 F0 80 32 01 00 00 04 00 00 08 00 00 F0 00 00 01 00 01 00 F0"},
           Case{0, 2, 480, "03 00 00 16 11 E0 00 00 00 01 00 C0 01 0A C1 02 01 00 C2 02 01 02",
                "03 00 00 19 02 F0 80 32 01 00 00 04 00 00 08 00 00 F0 00 00 01 00 01 01 E0"},
           Case{1, 3, 960, "03 00 00 16 11 E0 00 00 00 01 00 C0 01 0A C1 02 01 00 C2 02 01 23",
                "03 00 00 19 02 F0 80 32 01 00 00 04 00 00 08 00 00 F0 00 00 01 00 01 03 C0"},
           Case{7, 31, 1500, "03 00 00 16 11 E0 00 00 00 01 00 C0 01 0B C1 02 01 00 C2 02 01 FF",
                "03 00 00 19 02 F0 80 32 01 00 00 04 00 00 08 00 00 F0 00 00 01 00 01 05 DC"},
           Case{0, 1, 4000, "03 00 00 16 11 E0 00 00 00 01 00 C0 01 0B C1 02 01 00 C2 02 01 01",
                "03 00 00 19 02 F0 80 32 01 00 00 04 00 00 08 00 00 F0 00 00 01 00 01 0F A0"},
       }) {
    auto h = s7::NewTCPClientHandler("127.0.0.1", c.rack, c.slot);
    h->RequestedPDULength = c.requested;
    PeerPlc plc(*h);
    plc.Serve(AcceptingPlc(NegotiationAck(240)));
    ASSERT_FALSE(h->Connect()) << c.requested;
    plc.Join();
    ASSERT_EQ(plc.requests.size(), 2u);
    EXPECT_EQ(s7test::ToHex(plc.requests[0]), c.connection) << c.rack << "/" << c.slot << " " << c.requested;
    EXPECT_EQ(s7test::ToHex(plc.requests[1]), c.setup) << c.rack << "/" << c.slot << " " << c.requested;
  }
}

TEST(TcpTransporter, BareCotpTelegramsAheadOfTheAnswerAreSkipped) {
  auto h = s7::NewTCPClientHandler("127.0.0.1", 0, 1);
  PeerPlc plc(*h);
  // A different filler from the request's makes the answer recognisable.
  const base::Bytes answer = Telegram(25, 0x11);
  plc.Serve([&](const base::Bytes&) {
    // Two bare 7-byte telegrams go out in the same write as the answer, so the client must split
    // the stream by each frame's length rather than by what one read returns.
    base::Bytes out = Hex("03 00 00 07 02 F0 00 03 00 00 07 02 F0 00");
    out.insert(out.end(), answer.begin(), answer.end());
    return out;
  });
  auto got = h->Send(Telegram(20));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, answer);
}

TEST(TcpTransporter, ExchangeWithoutConnectionAndAfterPeerClosed) {
  auto h = s7::NewTCPClientHandler("127.0.0.1", 0, 1);
  EXPECT_EQ(h->Send(Telegram(20)).error().Text(), "conn为Nil");
  {
    PeerPlc plc(*h);
    // Closes the PLC's sending direction alone: the client can still send its request, and the
    // failure shows up when it reads.
    plc.CloseWrite();  // the answer's header never comes
    testing::internal::CaptureStderr();
    EXPECT_EQ(h->Send(Telegram(20)).error().Text(), "EOF");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("*errors.errorString EOF"), std::string::npos) << log;
  }
  // Closing after the failed exchange is no error, and the handler then reports the same missing
  // connection as before it had one.
  EXPECT_FALSE(h->Close());
  EXPECT_EQ(h->Send(Telegram(20)).error().Text(), "conn为Nil");
}

TEST(TcpTransporter, AnAnswerThatNeverEndsFailsAtTheTimeOut) {
  auto h = s7::NewTCPClientHandler("127.0.0.1", 0, 1);
  h->Timeout = 100ms;
  PeerPlc plc(*h);
  // The header announces 0x20 = 32 bytes but 5 arrive, so the client has a valid start and waits
  // for the remaining 27.
  plc.Serve([](const base::Bytes&) { return Hex("03 00 00 20 02"); });  // starts an answer, never ends it
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  auto got = h->Send(Telegram(20));
  testing::internal::GetCapturedStderr();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("i/o timeout"), std::string::npos) << got.error().Text();
  EXPECT_GE(took, 100ms);
  // The upper bound lies well under the default 10 s, so passing shows that the handler's own 100
  // ms was applied, with room for a slow machine.
  EXPECT_LT(took, 5s);
}

// A loopback address whose port is bound but not listening: connecting there is refused at once.
class RefusingAddress {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // socket stays open for the object's lifetime so that no other program can take the port and
  // start accepting.
  RefusingAddress() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    text = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~RefusingAddress() { ::close(fd_); }
  std::string text;

 private:
  int fd_ = -1;
};

TEST(TcpTransporter, IdleConnectionIsClosedByTheSharedTimer) {
  RefusingAddress refusing;
  auto idle = s7::NewTCPClientHandler(refusing.text, 0, 1);
  auto never = s7::NewTCPClientHandler("127.0.0.1", 0, 1);
  idle->IdleTimeout = 50ms;
  // Zero switches idle closing off; this second handler shows that closing one connection leaves
  // another alone.
  never->IdleTimeout = 0ms;
  std::vector<std::string> trace;
  // Trace lines also arrive while the test merely sleeps, from another thread, so each access to
  // trace takes this lock.
  std::mutex traceMu;
  idle->Logger = [&](const std::string& line) {
    std::lock_guard<std::mutex> l(traceMu);
    trace.push_back(line);
  };
  PeerPlc a(*idle), b(*never);
  a.Serve([](const base::Bytes&) { return Telegram(16); });
  b.Serve([](const base::Bytes&) { return Telegram(16); });
  ASSERT_TRUE(idle->Send(Telegram(20)).ok());
  ASSERT_TRUE(never->Send(Telegram(20)).ok());

  // Poll until the idle close has happened (bounded), then check the other connection survived.
  base::Result<base::Bytes> after = base::Error("not tried");
  // Waits for three lines, namely sending, received and closing, for at most about 100 * 20 ms = 2
  // s. The sleep comes before the lock, so the logger is not held up by it.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard<std::mutex> l(traceMu);
    if (trace.size() >= 3) break;
  }
  // Closed for idleness, not for a fault: the next exchange opens it again (here the PLC's port
  // refuses), and a reopen that fails leaves the connection gone.
  after = idle->Send(Telegram(20));
  EXPECT_EQ(after.error().Text(), "dial tcp " + refusing.text + ": connect: Connection refused");
  // The failed reopen has used up the one chance: this exchange does not dial again.
  EXPECT_EQ(idle->Send(Telegram(20)).error().Text(), "conn为Nil");
  EXPECT_TRUE(never->Send(Telegram(20)).ok());
  std::lock_guard<std::mutex> l(traceMu);
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[0].rfind("s7: sending 03 00 00 14", 0), 0u) << trace[0];
  EXPECT_EQ(trace[1].rfind("s7: received 03 00 00 10 ab", 0), 0u) << trace[1];
  EXPECT_EQ(trace[2].rfind("s7: closing connection due to idle timeout: ", 0), 0u) << trace[2];
}

TEST(TcpTransporter, ExchangesKeepTheConnectionFromGoingIdle) {
  auto h = s7::NewTCPClientHandler("127.0.0.1", 0, 1);
  h->IdleTimeout = 150ms;
  PeerPlc plc(*h);
  plc.Serve([](const base::Bytes&) { return Telegram(16); });
  // The 50 ms pauses leave a margin under the 150 ms limit. If exchanges did not push the limit
  // back, the connection would be closed at about the third pause and a later Send would dial the
  // address instead of using the peer.
  for (int i = 0; i < 8; ++i) {  // 8 × 50 ms: well past the idle time in total, never idle that long
    ASSERT_TRUE(h->Send(Telegram(20)).ok()) << i;
    std::this_thread::sleep_for(50ms);
  }
}

// An S7 job telegram whose last byte tags it, and the PLC's answer to it: the request's PDU
// reference (plus shift) and the same tag.
base::Bytes Job(uint8_t tag) {
  // A complete 20-byte job (type 01 at byte 8) with its PDU reference, bytes 11-12, left at zero:
  // the client writes the number in when sending.
  base::Bytes t = Hex("03 00 00 14 02 F0 80 32 01 00 00 00 00 00 00 00 00 04 01 00");
  t.back() = tag;
  return t;
}
// Takes the reference from the job as it arrived, after the client numbered it. A shift of 1 turns
// 04 00 (1024) into 04 01 (1025), an answer to some other request; the sum wraps at 16 bits.
base::Bytes AnswerTo(const base::Bytes& job, uint16_t shift = 0) {
  base::Bytes t = Hex("03 00 00 14 02 F0 80 32 03 00 00 00 00 00 00 00 00 00 00 00");
  const uint16_t ref = static_cast<uint16_t>(((job[11] << 8) | job[12]) + shift);
  t[11] = static_cast<uint8_t>(ref >> 8);
  t[12] = static_cast<uint8_t>(ref);
  t.back() = job.back();
  return t;
}

TEST(TcpTransporter, JobTelegramsCountTheirPduReference) {
  auto h = s7::NewTCPClientHandler("127.0.0.1", 0, 1);
  PeerPlc plc(*h);
  plc.Serve([](const base::Bytes& req) { return AnswerTo(req); });
  for (uint8_t tag = 1; tag <= 3; ++tag) {
    auto got = h->Send(Job(tag));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // The tag proves that each answer belongs to the request just sent.
    EXPECT_EQ(got->back(), tag);
  }
  plc.Join();
  ASSERT_EQ(plc.requests.size(), 3u);
  // Counting on from the setup telegram's own reference 04 00.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((plc.requests[i][11] << 8) | plc.requests[i][12], 0x0400 + int(i)) << i;
}

// Once a request is out, an exchange that fails leaves the stream holding what the PLC still sends
// for it, so the connection is closed for good: the next exchange reports it gone (the driver then
// reconnects) instead of reading the old answer as its own.
TEST(TcpTransporter, FailedExchangeClosesTheConnectionForGood) {
  struct Case {
    const char* name;
    std::function<base::Bytes(PeerPlc&, const base::Bytes&)> firstAnswer;
    std::string error;  // the beginning of the first exchange's error
  };
  const Case cases[] = {
      {"late answer",
       [](PeerPlc&, const base::Bytes& req) {
         // Sleeps past the client's 200 ms limit, so the answer reaches the stream after the
         // client has given up on it.
         std::this_thread::sleep_for(300ms);
         return AnswerTo(req);
       },
       "read tcp"},
      {"answer cut short",
       [](PeerPlc& plc, const base::Bytes& req) {
         const base::Bytes a = AnswerTo(req);
         // Ten of 20 bytes get past the frame header and then the stream ends, which reads as an
         // unexpected EOF. The case that ends before the first byte gives a plain EOF.
         plc.Write(base::Bytes(a.begin(), a.begin() + 10));
         plc.CloseWrite();
         return base::Bytes();
       },
       "unexpected EOF"},
      {"garbled answer", [](PeerPlc&, const base::Bytes&) { return base::Bytes(16, 0xA5); }, "s7: invalid pdu"},
      {"connection ended",
       [](PeerPlc& plc, const base::Bytes&) {
         plc.CloseWrite();
         return base::Bytes();
       },
       "EOF"},
      {"answer to another request", [](PeerPlc&, const base::Bytes& req) { return AnswerTo(req, 1); },
       "s7: answer carries PDU reference 1025, its request 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = s7::NewTCPClientHandler("127.0.0.1", 0, 1);
    h->Timeout = 200ms;
    PeerPlc plc(*h);
    bool first = true;
    plc.Serve([&](const base::Bytes& req) {
      // std::exchange returns the old value and clears the flag: the first request gets the case's
      // faulty answer, a later one would get a correct answer. A second exchange that fails
      // therefore does so because the client refuses to use the connection.
      if (!std::exchange(first, false)) return AnswerTo(req);
      return c.firstAnswer(plc, req);
    });
    testing::internal::CaptureStderr();
    auto failed = h->Send(Job(1));
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed.ok());
    // Compares the beginning alone, as a time-out's text goes on with details that vary.
    EXPECT_EQ(failed.error().Text().rfind(c.error, 0), 0u) << failed.error().Text();
    EXPECT_EQ(h->Send(Job(2)).error().Text(), "conn为Nil");
  }
}

TEST(TcpTransporter, ClosedConnectionStaysClosedAfterItsIdleTime) {
  RefusingAddress refusing;  // where a reopen would go
  auto h = s7::NewTCPClientHandler(refusing.text, 0, 1);
  h->IdleTimeout = 30ms;
  // Atomic because the logger sets it from another thread while the test polls.
  std::atomic<bool> idleFired{false};
  h->Logger = [&](const std::string& line) {
    if (line.rfind("s7: closing connection due to idle timeout", 0) == 0) idleFired = true;
  };
  PeerPlc plc(*h);
  plc.Serve([](const base::Bytes& req) { return AnswerTo(req); });
  ASSERT_TRUE(h->Send(Job(1)).ok());
  // An explicit close does not cancel the pending idle check: its log line is still awaited below,
  // for up to about 2 s.
  EXPECT_FALSE(h->Close());
  for (int i = 0; i < 200 && !idleFired; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(idleFired);
  // The late idle check must not turn a closed connection into one that may be reopened. If it
  // did, Send would dial the refusing address and report that refusal instead.
  EXPECT_EQ(h->Send(Job(2)).error().Text(), "conn为Nil");
}

// The TSAP byte has three bits for the rack and five for the slot. Without the check, slot 32 on
// rack 0 would give 0x20, the same byte as rack 1, slot 0, and so address a different CPU.
TEST(TcpClientHandler, RackAndSlotBeyondTheirBitsAreAConnectError) {
  struct Case {
    int64_t rack, slot;
    const char* error;  // null: connects
  };
  const Case cases[] = {
      {8, 1, "rack 8 out of range 0-7"},  {-1, 1, "rack -1 out of range 0-7"},
      {0, 32, "slot 32 out of range 0-31"}, {0, -2, "slot -2 out of range 0-31"},
      {7, 31, nullptr},  // the largest pair: remote TSAP 01 FF
  };
  for (const Case& c : cases) {
    auto h = s7::NewTCPClientHandler("127.0.0.1", c.rack, c.slot);
    PeerPlc plc(*h);
    plc.Serve(AcceptingPlc(NegotiationAck(480)));
    // A successful Connect has an empty text, so one comparison covers both outcomes.
    EXPECT_EQ(h->Connect().Text(), c.error ? c.error : "") << c.rack << "/" << c.slot;
    plc.Join();
    if (c.error) {
      EXPECT_TRUE(plc.requests.empty()) << "nothing is sent to a CPU the TSAP cannot name";
    } else {
      ASSERT_FALSE(plc.requests.empty());
      // The remote TSAP is the last two bytes of the 22-byte connection request, from index 20.
      EXPECT_EQ(s7test::ToHex(base::Bytes(plc.requests[0].begin() + 20, plc.requests[0].end())), "01 FF");
    }
  }
}

// Below one second a single unit is chosen (ns, ms) with a decimal fraction if needed; from a
// minute up, the smaller units are printed even when zero, as in 1h0m0s. Zero itself is 0s.
TEST(GoDuration, FormatsLikeGo) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(s7::goDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(s7::goDuration(60500ms), "1m0.5s");
  EXPECT_EQ(s7::goDuration(250ms), "250ms");
  EXPECT_EQ(s7::goDuration(1500us), "1.5ms");
  EXPECT_EQ(s7::goDuration(3600s), "1h0m0s");
  EXPECT_EQ(s7::goDuration(nanoseconds(12)), "12ns");
  EXPECT_EQ(s7::goDuration(2s), "2s");
}

}  // namespace
