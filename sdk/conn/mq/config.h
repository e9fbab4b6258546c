#pragma once
// The message-queue settings records (the `mq` section of the host settings).

#include <cstdint>
#include <string>

namespace sdk::conn::mq {

struct MQTTConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  uint64_t KeepAlive = 0;       // seconds
  uint64_t ConnectTimeout = 0;  // seconds
  uint64_t ProtocolVersion = 0;

  // The broker address, "tcp://host:port".
  std::string DNS() const;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("host", s.Host);
    v("port", s.Port);
    v("username", s.Username);
    v("password", s.Password);
    v("keepAlive", s.KeepAlive);
    v("connectTimeout", s.ConnectTimeout);
    v("protocolVersion", s.ProtocolVersion);
  }
};

struct RabbitMQConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;

  // The broker address, "amqp://user:password@host:port/vhost". It carries the password: never log it.
  std::string DNS() const;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("host", s.Host);
    v("port", s.Port);
    v("username", s.Username);
    v("password", s.Password);
    v("vHost", s.VHost);
    v("exchange", s.Exchange);
    v("queue", s.Queue);
  }
};

struct Config {
  std::string Type;
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("type", s.Type);
    v("mqtt", s.MQTT);
    v("rabbit", s.Rabbit);
  }
};

}  // namespace sdk::conn::mq
