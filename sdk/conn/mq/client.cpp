#include "sdk/conn/mq/client.h"

#include <algorithm>
#include <cctype>

#include "sdk/conn/mq/mqtt.h"
#include "sdk/conn/mq/rabbit.h"

namespace sdk::conn::mq {

base::Result<Client> NewMQ(const Config& cfg) {
  std::string type = cfg.Type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
  if (type == "MQTT") return NewMQTTClient(cfg.MQTT, cfg.Outbox, cfg.Spool);
  if (type == "RABBIT") return NewRabbitClient(cfg.Rabbit, cfg.Outbox, cfg.Spool);
  return base::Error(std::string(kUnknownType));
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int64_t n) {
  std::vector<std::string> parts;
  if (n == 0 || sep.empty()) return parts;
  while (n < 0 || static_cast<int64_t>(parts.size()) + 1 < n) {
    std::size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  parts.emplace_back(s);
  return parts;
}

void JoinInto(std::string& out, const std::vector<std::string>& parts, std::string_view sep) {
  out.clear();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  JoinInto(out, parts, sep);
  return out;
}

std::string MaskCredentials(std::string text, std::string_view user, std::string_view password) {
  // Only whole words are masked: a broker quotes a user name ('guest'), while a one-letter
  // password must not eat the letters of every other word. The longer secret goes first, so that
  // a user name inside the password cannot leave half of it behind.
  auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  std::string_view first = user.size() >= password.size() ? user : password;
  std::string_view second = user.size() >= password.size() ? password : user;
  for (std::string_view secret : {first, second}) {
    if (secret.empty()) continue;
    std::size_t at = text.find(secret);
    while (at != std::string::npos) {
      std::size_t end = at + secret.size();
      bool whole = (at == 0 || !isWord(text[at - 1]) || !isWord(secret.front())) &&
                   (end == text.size() || !isWord(text[end]) || !isWord(secret.back()));
      if (whole) {
        text.replace(at, secret.size(), "***");
        at = text.find(secret, at + 3);
      } else {
        at = text.find(secret, at + 1);
      }
    }
  }
  return text;
}

}  // namespace sdk::conn::mq
