// The engine's connection against s7sim and against a scripted peer that answers jobs out of order
// or stops answering in the middle of a pipeline. What both carriers promise alike is in
// carrier_contract_test.cpp.

#include "s7/engine/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "s7/client.h"
#include "s7/engine/blocking_transporter.h"
#include "s7/engine/io_pool.h"
#include "s7/errors.h"
#include "s7/requests.h"
#include "tools/s7sim/s7sim.h"

namespace {

using namespace std::chrono_literals;
using s7::engine::Connection;
using s7::engine::ConnectionOptions;

base::Error OpenAndWait(Connection& c) {
  std::promise<base::Error> opened;
  c.Open([&](base::Error err) { opened.set_value(err); });
  return opened.get_future().get();
}

base::Result<base::Bytes> ExchangeAndWait(Connection& c, const base::Bytes& request) {
  std::promise<base::Result<base::Bytes>> answered;
  c.Exchange(request, [&](base::Result<base::Bytes> a) { answered.set_value(std::move(a)); });
  return answered.get_future().get();
}

base::Bytes ReadRequestOf(uint16_t db, uint32_t start, uint16_t bytes) {
  return *s7::ReadRequest(s7::ItemAddress{0x02, bytes, db, 0x84, start * 8});
}

uint16_t ReferenceOf(const base::Bytes& telegram) {
  return static_cast<uint16_t>((telegram[11] << 8) | telegram[12]);
}

struct EngineTest : ::testing::Test {
  void SetUp() override {
    s7sim::Options opt;
    opt.dbs = {{1, 64}};
    sim = std::make_unique<s7sim::Server>(opt);
    ASSERT_FALSE(sim->Start());
    ASSERT_FALSE(sim->Seed("DB1 0 01 02 03 04"));
  }
  ConnectionOptions To(const std::string& address) {
    ConnectionOptions o;
    o.address = address;
    o.timeout = 1s;
    return o;
  }

  s7::engine::IoPool loops{2};
  std::unique_ptr<s7sim::Server> sim;
};

TEST_F(EngineTest, OpensAndReadsThroughTheBlockingClientAsTheTransportDoes) {
  auto c = Connection::Make(loops.Loop(0), To(sim->Address()));
  ASSERT_FALSE(OpenAndWait(*c));
  EXPECT_EQ(c->PduLength(), 480);
  EXPECT_EQ(c->Jobs(), 1);
  auto client = s7::NewClient(std::make_shared<s7::engine::BlockingTransporter>(c));
  uint8_t buf[4] = {};
  ASSERT_FALSE(client->AGReadDB(1, 0, 4, buf));
  EXPECT_EQ(base::Bytes(buf, buf + 4), (base::Bytes{1, 2, 3, 4}));
  EXPECT_EQ(c->Options().stats->Exchanges.load(), 1u);
}

// An exchange that goes out late in the time-out of an earlier one still gets the whole time-out of
// its own, and then fails by it.
TEST_F(EngineTest, AnExchangeSentLateInAnEarlierOnesTimeOutGetsAWholeTimeOutOfItsOwn) {
  auto c = Connection::Make(loops.Loop(1), To(sim->Address()));
  ASSERT_FALSE(OpenAndWait(*c));
  ASSERT_TRUE(ExchangeAndWait(*c, ReadRequestOf(1, 0, 4)).ok());
  std::this_thread::sleep_for(700ms);
  sim->AddFault({.on = s7sim::Exchange::kRead, .answer = s7sim::Answer::kSilence, .times = 1});
  const auto sent = std::chrono::steady_clock::now();
  auto answer = ExchangeAndWait(*c, ReadRequestOf(1, 0, 4));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Kind(), base::ErrorKind::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1s);
}

TEST_F(EngineTest, CloseFailsWaitingExchangesAndOpenBringsTheConnectionBack) {
  auto c = Connection::Make(loops.Loop(0), To(sim->Address()));
  ASSERT_FALSE(OpenAndWait(*c));
  c->Close();
  EXPECT_EQ(ExchangeAndWait(*c, ReadRequestOf(1, 0, 4)).error().Text(), s7::kConnNil);
  ASSERT_FALSE(OpenAndWait(*c));
  EXPECT_TRUE(ExchangeAndWait(*c, ReadRequestOf(1, 0, 4)).ok());
}

// A peer scripted by the test: it confirms the connection, grants `jobs` at setup and then hands
// every job telegram to `onJob`, which answers (or not) through the socket it is given.
class ScriptedPlc {
 public:
  using OnJobs = std::function<void(int fd, std::vector<base::Bytes>& jobs)>;

  ScriptedPlc(uint16_t jobs, OnJobs onJobs) : jobs_(jobs), onJobs_(std::move(onJobs)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPlc() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_; }

  // The answer to a read job: its reference echoed, `value` as its one data byte.
  static base::Bytes ReadAnswer(const base::Bytes& job, uint8_t value) {
    base::Bytes a{0x03, 0x00, 0x00, 0x1A, 0x02, 0xF0, 0x80, 0x32, 0x03, 0x00, 0x00, job[11], job[12], 0x00, 0x02,
                  0x00, 0x05, 0x00, 0x00, 0x04, 0x01, 0xFF, 0x04, 0x00, 0x08, value};
    return a;
  }

 private:
  static bool ReadTelegram(int fd, base::Bytes& out) {
    uint8_t head[4];
    if (::recv(fd, head, 4, MSG_WAITALL) != 4) return false;
    const size_t length = (head[2] << 8) | head[3];
    out.assign(head, head + 4);
    out.resize(length);
    return ::recv(fd, out.data() + 4, length - 4, MSG_WAITALL) == static_cast<ssize_t>(length - 4);
  }

  void Serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      base::Bytes t;
      if (ReadTelegram(fd, t)) {  // connection request: confirmed
        t[5] = 0xD0;
        ::send(fd, t.data(), t.size(), MSG_NOSIGNAL);
      }
      if (ReadTelegram(fd, t)) {  // setup: granted `jobs` each way, PDU 240
        base::Bytes a{0x03, 0x00, 0x00, 0x1B, 0x02, 0xF0, 0x80, 0x32, 0x03, 0x00, 0x00, t[11], t[12], 0x00,
                      0x08, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x00, 0x00, static_cast<uint8_t>(jobs_), 0x00,
                      static_cast<uint8_t>(jobs_), 0x00, 0xF0};
        ::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
      }
      std::vector<base::Bytes> jobs;
      while (ReadTelegram(fd, t)) {
        jobs.push_back(t);
        onJobs_(fd, jobs);
      }
      ::close(fd);
    }
  }

  uint16_t jobs_;
  OnJobs onJobs_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Opens a connection to the peer asking for maxJobs, sends n one-byte reads at once and waits for
// every answer, in the order the reads were sent.
std::vector<base::Result<base::Bytes>> PipelinedReads(const ScriptedPlc& plc, std::chrono::milliseconds timeout,
                                                      int64_t maxJobs, int n, int64_t* granted = nullptr) {
  s7::engine::IoPool loops{1};
  ConnectionOptions o;
  o.address = plc.Address();
  o.timeout = timeout;
  o.maxJobs = maxJobs;
  auto c = Connection::Make(loops.Loop(0), o);
  EXPECT_FALSE(OpenAndWait(*c));
  if (granted) *granted = c->Jobs();
  std::vector<base::Bytes> requests;
  for (int i = 0; i < n; ++i) requests.push_back(ReadRequestOf(1, static_cast<uint32_t>(i), 1));
  std::vector<std::promise<base::Result<base::Bytes>>> answers(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    c->Exchange(requests[static_cast<size_t>(i)],
                [&, i](base::Result<base::Bytes> a) { answers[static_cast<size_t>(i)].set_value(std::move(a)); });
  std::vector<base::Result<base::Bytes>> out;
  for (auto& a : answers) out.push_back(a.get_future().get());
  c->Close();
  return out;
}

TEST(EnginePipelineTest, AnswersOutOfOrderReachTheirOwnJobs) {
  // Four jobs in flight, answered last first, each with a value that names its job.
  ScriptedPlc plc(4, [](int fd, std::vector<base::Bytes>& jobs) {
    if (jobs.size() < 4) return;
    for (size_t i = jobs.size(); i-- > 0;) {
      const base::Bytes a = ScriptedPlc::ReadAnswer(jobs[i], static_cast<uint8_t>(i));
      ::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
    }
    jobs.clear();
  });
  int64_t granted = 0;
  const auto answers = PipelinedReads(plc, 2s, 8, 4, &granted);
  EXPECT_EQ(granted, 4) << "the grant bounds what was asked";
  for (int i = 0; i < 4; ++i) {
    const auto& a = answers[static_cast<size_t>(i)];
    ASSERT_TRUE(a.ok()) << a.error().Text();
    EXPECT_EQ(a->back(), i) << "job " << i << " got another job's answer";
    EXPECT_EQ(ReferenceOf(*a), ReferenceOf(*answers[0]) + i);
  }
}

TEST(EnginePipelineTest, APeerThatStopsMidPipelineFailsEveryJobAloneAndTheNextOpenRedials) {
  // The first of three jobs is answered; the peer then goes silent.
  ScriptedPlc plc(4, [](int fd, std::vector<base::Bytes>& jobs) {
    if (jobs.size() != 1) return;
    const base::Bytes a = ScriptedPlc::ReadAnswer(jobs[0], 7);
    ::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
  });
  const auto answers = PipelinedReads(plc, 300ms, 4, 3);
  ASSERT_TRUE(answers[0].ok());
  EXPECT_EQ(answers[0]->back(), 7);
  for (int i = 1; i < 3; ++i) {
    ASSERT_FALSE(answers[static_cast<size_t>(i)].ok());
    EXPECT_EQ(answers[static_cast<size_t>(i)].error().Kind(), base::ErrorKind::kTimeout);
  }
  EXPECT_TRUE(PipelinedReads(plc, 300ms, 4, 1)[0].ok()) << "a new connection serves again";
  EXPECT_EQ(plc.Connections(), 2);
}

TEST(EnginePipelineTest, AnAnswerToNoJobInFlightClosesTheConnection) {
  ScriptedPlc plc(2, [](int fd, std::vector<base::Bytes>& jobs) {
    base::Bytes a = ScriptedPlc::ReadAnswer(jobs.back(), 1);
    a[12] ^= 0x55;  // another reference
    ::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
  });
  s7::engine::IoPool loops{1};
  ConnectionOptions o;
  o.address = plc.Address();
  o.timeout = 2s;
  o.maxJobs = 2;
  auto c = Connection::Make(loops.Loop(0), o);
  ASSERT_FALSE(OpenAndWait(*c));
  auto a = ExchangeAndWait(*c, ReadRequestOf(1, 0, 1));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Kind(), base::ErrorKind::kProtocol);
  EXPECT_NE(a.error().Text().find("PDU reference"), std::string::npos) << a.error().Text();
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A thousand connections to four simulated CPUs (by rack and slot) on two engine threads: the
// process gains no thread for them beyond the simulators' own.
TEST(EngineScaleTest, AThousandConnectionsShareTheFixedThreads) {
  // Both ends of a thousand connections live in this process: two thousand descriptors.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<std::unique_ptr<s7sim::Server>> sims;
  for (int i = 0; i < 4; ++i) {
    s7sim::Options opt;
    opt.dbs = {{1, 16}};
    sims.push_back(std::make_unique<s7sim::Server>(opt));
    ASSERT_FALSE(sims.back()->Start());
  }
  s7::engine::IoPool loops{2};
  const size_t before = ThreadsOfThisProcess();
  std::vector<std::shared_ptr<Connection>> connections;
  std::atomic<int> opened{0}, failed{0};
  for (int i = 0; i < 1000; ++i) {
    ConnectionOptions o;
    o.address = sims[static_cast<size_t>(i % 4)]->Address();
    o.remoteTsap = static_cast<uint16_t>(0x0100 + i / 4);
    o.timeout = 10s;
    connections.push_back(Connection::Make(loops.Loop(static_cast<size_t>(i) % 2), o));
    connections.back()->Open([&](base::Error err) { ++(err ? failed : opened); });
  }
  for (int i = 0; i < 1000 && opened + failed < 1000; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(opened.load(), 1000) << failed.load() << " failed";
  uint64_t open = 0;
  for (const auto& s : sims) open += s->GetStats().open;
  EXPECT_EQ(open, 1000u);
  // The simulators may serve each connection with a thread of their own; the engine adds none.
  EXPECT_LE(ThreadsOfThisProcess(), before + open);
  std::atomic<int> answered{0};
  const base::Bytes request = ReadRequestOf(1, 0, 2);
  for (auto& c : connections) c->Exchange(request, [&](base::Result<base::Bytes> a) { answered += a.ok(); });
  for (int i = 0; i < 1000 && answered < 1000; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answered.load(), 1000);
  for (auto& c : connections) c->Close();
}

}  // namespace
