// rabbitmq-c sends heartbeats only while somebody calls into it. With a heartbeat of 10 s the
// broker drops a connection that stays silent for two intervals, so an idle client must keep
// beating by itself. Its own suite, as it has to stay idle for longer than that.

#include <gtest/gtest.h>

#include <thread>

#include "sdk/conn/mq/client.h"
#include "tests/mq/support.h"

namespace sdk::conn::mq {
namespace {

using namespace std::chrono_literals;

TEST(RabbitIdle, AnIdleConnectionStaysUpAndKeepsDelivering) {
  int64_t port = mqtest::PortFromEnv("AMQP_PORT");
  if (port == 0) GTEST_SKIP();
  Config cfg;
  cfg.Type = "rabbit";
  cfg.Rabbit.Host = "127.0.0.1";
  cfg.Rabbit.Port = port;
  cfg.Rabbit.Username = "guest";
  cfg.Rabbit.Password = "guest";
  auto r = NewMQ(cfg);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::string suffix = std::to_string(getpid());
  ctx::Context c = ctx::WithValue(ctx::WithValue({}, "exchange", "s7test.idle." + suffix), "queue", "s7test.idle." + suffix);
  mqtest::Counter received;
  ASSERT_FALSE(r->MQ->Consume(c, {"idle"}, -1, [&](auto&, auto&, auto&) { received.Add(); }));

  std::this_thread::sleep_for(25s);  // more than two heartbeat intervals of silence

  EXPECT_FALSE(r->MQ->Publish(c, {"idle"}, "still there"));
  EXPECT_TRUE(received.WaitAtLeast(1, 10s));
  r->Cleanup();
}

}  // namespace
}  // namespace sdk::conn::mq
