#pragma once
// The message-queue settings records (the `mq` section of the host settings).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sdk::conn::mq {

// TLS to a broker. It is on once a CA file is named (or verification is switched off); the
// broker's certificate must then be signed by that CA and name the host connected to.
struct TLSConfig {
  std::string CAFile;    // PEM: the CA(s) that sign the broker's certificate
  std::string CertFile;  // PEM: a client certificate, for brokers that ask for one
  std::string KeyFile;   // PEM: its private key; empty when CertFile holds it too
  // Accepts any certificate, a stranger's included: for tests against throw-away certificates only.
  bool InsecureSkipVerify = false;

  bool On() const { return !CAFile.empty() || InsecureSkipVerify; }
  // Refuses files that cannot be read and a key or certificate without TLS, naming the key
  // under `prefix` ("mq.mqtt.tls").
  base::Error Check(std::string_view prefix) const;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("caFile", s.CAFile);
    v("certFile", s.CertFile);
    v("keyFile", s.KeyFile);
    v("insecureSkipVerify", s.InsecureSkipVerify);
  }
};

struct MQTTConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  uint64_t KeepAlive = 60;       // seconds; 0 turns the keep-alive off
  uint64_t ConnectTimeout = 20;  // seconds
  uint64_t ProtocolVersion = 4;  // 4 is MQTT 3.1.1, 3 is MQTT 3.1
  // 0: fire and forget; 1 or 2: a publication is done once the broker acknowledged it.
  int64_t QoS = 0;
  // Publications handed to the MQTT library at once: at QoS 0 until written to the socket, at QoS 1
  // or 2 until the broker acknowledged them; the rest wait in the outbox. Wide by default, because
  // 10,000 devices polled on one interval publish in bursts of 10,000 points and as many records:
  // with 100 the outbox overflowed while the client mostly waited for writes to complete.
  uint64_t InFlight = 1000;
  TLSConfig TLS;

  // The broker address, "tcp://host:port" ("ssl://host:port" with TLS).
  std::string DNS() const;
  // Refuses a value the MQTT library cannot use, naming its settings key.
  base::Error Check() const;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("host", s.Host);
    v("port", s.Port);
    v("username", s.Username);
    v("password", s.Password);
    v("keepAlive", s.KeepAlive);
    v("connectTimeout", s.ConnectTimeout);
    v("protocolVersion", s.ProtocolVersion);
    v("qos", s.QoS);
    v("inFlight", s.InFlight);
    v("tls", s.TLS);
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
  TLSConfig TLS;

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
    v("tls", s.TLS);
  }
};

// What is kept while the broker cannot be reached. Either bound 0 turns the outbox off: a
// publication then fails at once while the connection is down.
struct OutboxConfig {
  uint64_t Points = 10000;
  uint64_t Bytes = 64ull << 20;

  bool Enabled() const { return Points > 0 && Bytes > 0; }

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("points", s.Points);
    v("bytes", s.Bytes);
  }
};

// Publications kept on disk, behind the outbox, while the broker cannot take them: data points, and
// log records too when Logs is set. An empty Dir turns the spool off.
struct SpoolConfig {
  std::string Dir;
  uint64_t Bytes = 1ull << 30;      // topic and payload bytes kept; beyond them the oldest go
  uint64_t MaxAge = 7 * 24 * 3600;  // seconds a publication is kept at most; 0: no limit
  double Sync = 1;                  // seconds between syncs to the disk; 0: every append is synced
  bool Logs = false;

  bool Enabled() const { return !Dir.empty(); }
  // Refuses a bound the spool cannot work with, naming its settings key.
  base::Error Check() const;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("dir", s.Dir);
    v("bytes", s.Bytes);
    v("maxAge", s.MaxAge);
    v("sync", s.Sync);
    v("logs", s.Logs);
  }
};

struct Config {
  std::string Type;
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  OutboxConfig Outbox;
  SpoolConfig Spool;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("type", s.Type);
    v("mqtt", s.MQTT);
    v("rabbit", s.Rabbit);
    v("outbox", s.Outbox);
    v("spool", s.Spool);
  }
};

}  // namespace sdk::conn::mq
