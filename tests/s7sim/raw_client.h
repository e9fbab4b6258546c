#pragma once
// A bare TCP client for driving s7sim with hand-built telegrams, and the telegrams themselves.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace s7sim_test {

using Bytes = std::vector<uint8_t>;

// "03 00 1F" -> bytes; blanks are ignored.
inline Bytes Hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char ch : text) {
    int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline void Put16(Bytes& b, std::size_t at, unsigned v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

class RawConn {
 public:
  explicit RawConn(uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SetTimeout(timeout);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      connect_errno_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  int connect_errno() const { return connect_errno_; }
  // errno of the last failed receive (0: the peer closed the connection cleanly).
  int recv_errno() const { return recv_errno_; }

  void SetTimeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  bool Send(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }

  // Exactly n bytes, or fewer when the connection ends or the time-out passes.
  Bytes RecvN(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) {
        recv_errno_ = r == 0 ? 0 : errno;
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // One telegram as its TPKT header frames it; empty on close or time-out.
  Bytes Recv() {
    Bytes head = RecvN(4);
    if (head.size() < 4) return {};
    const std::size_t len = static_cast<std::size_t>(head[2] << 8 | head[3]);
    if (len < 4) return head;
    Bytes rest = RecvN(len - 4);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  }

  Bytes Exchange(const Bytes& request) { return Send(request) ? Recv() : Bytes{}; }

  // True when the peer has closed (EOF or reset) within the time-out.
  bool PeerClosed() {
    uint8_t b;
    const ssize_t r = ::recv(fd_, &b, 1, 0);
    return r == 0 || (r < 0 && (errno == ECONNRESET || errno == EPIPE));
  }

 private:
  int fd_ = -1;
  int connect_errno_ = 0;
  int recv_errno_ = 0;
};

// --- Telegrams, byte for byte as the client sends them ---

// COTP connection request; local TSAP 01 00, remote TSAP 0x0100 + rack * 32 + slot.
inline Bytes ConnectRequest(unsigned rack = 0, unsigned slot = 2) {
  Bytes t = Hex("03 00 00 16 11 E0 00 00 00 01 00 C0 01 0A C1 02 01 00 C2 02 01 02");
  Put16(t, 20, 0x0100 + rack * 32 + slot);
  return t;
}

// Setup communication asking for PDU 480 and the given parallel jobs (calling, called).
inline Bytes SetupRequest(unsigned calling = 1, unsigned called = 1) {
  Bytes t = Hex("03 00 00 19 02 F0 80 32 01 00 00 04 00 00 08 00 00 F0 00 00 01 00 01 01 E0");
  Put16(t, 19, calling);
  Put16(t, 21, called);
  return t;
}

// One 12-byte address item: transport size, count, DB, area, 24-bit address.
inline Bytes Item(uint8_t area, unsigned db, uint8_t ts, unsigned amount, unsigned address) {
  Bytes i = Hex("12 0A 10 02 00 00 00 00 84 00 00 00");
  i[3] = ts;
  Put16(i, 4, amount);
  Put16(i, 6, db);
  i[8] = area;
  i[9] = static_cast<uint8_t>(address >> 16);
  Put16(i, 10, address & 0xFFFF);
  return i;
}

// A read-variable job (PDU reference 00 05) over the given items.
inline Bytes ReadJob(const std::vector<Bytes>& items) {
  Bytes t = Hex("03 00 00 00 02 F0 80 32 01 00 00 00 05 00 00 00 00 04 00");
  for (const Bytes& i : items) t.insert(t.end(), i.begin(), i.end());
  Put16(t, 2, static_cast<unsigned>(t.size()));
  Put16(t, 13, static_cast<unsigned>(2 + 12 * items.size()));
  t[18] = static_cast<uint8_t>(items.size());
  return t;
}

// A write-variable job: the items, then one data item each (reserved, transport size, length, data
// and a fill byte after odd data, as the client sends it).
struct WriteItem {
  Bytes item;
  uint8_t data_ts;
  unsigned length;  // as it goes on the wire (bits or bytes, by data_ts)
  Bytes data;
};
inline Bytes WriteJob(const std::vector<WriteItem>& items) {
  Bytes t = Hex("03 00 00 00 02 F0 80 32 01 00 00 00 05 00 00 00 00 05 00");
  Bytes data;
  for (const WriteItem& w : items) {
    t.insert(t.end(), w.item.begin(), w.item.end());
    data.insert(data.end(), {0x00, w.data_ts, static_cast<uint8_t>(w.length >> 8), static_cast<uint8_t>(w.length)});
    data.insert(data.end(), w.data.begin(), w.data.end());
    if (w.data.size() % 2) data.push_back(0x00);
  }
  Put16(t, 13, static_cast<unsigned>(2 + 12 * items.size()));
  Put16(t, 15, static_cast<unsigned>(data.size()));
  t[18] = static_cast<uint8_t>(items.size());
  t.insert(t.end(), data.begin(), data.end());
  Put16(t, 2, static_cast<unsigned>(t.size()));
  return t;
}

inline Bytes SzlRequest(unsigned id, unsigned index) {
  Bytes t = Hex("03 00 00 21 02 F0 80 32 07 00 00 05 00 00 08 00 08 00 01 12 04 11 44 01 00 FF 09 00 04 00 00 00 00");
  Put16(t, 11, 1);
  Put16(t, 29, id);
  Put16(t, 31, index);
  return t;
}

inline Bytes SzlNextRequest(uint8_t seq) {
  Bytes t = Hex("03 00 00 21 02 F0 80 32 07 00 00 06 00 00 0C 00 04 00 01 12 08 12 44 01 01 00 00 00 00 0A 00 00 00");
  Put16(t, 11, 1);
  t[24] = seq;
  return t;
}

// The follow-up of a block list: the SZL follow-up with the block list's group and subfunction.
inline Bytes BlockListNextRequest(uint8_t seq) {
  Bytes t = SzlNextRequest(seq);
  t[22] = 0x43;
  t[23] = 0x02;
  return t;
}

inline Bytes BlockListRequest(uint8_t type) {
  Bytes t = Hex("03 00 00 1F 02 F0 80 32 07 00 00 05 00 00 08 00 06 00 01 12 04 11 43 02 00 FF 09 00 02 30");
  t.push_back(type);
  return t;
}

inline Bytes BlockInfoRequest(uint8_t type, unsigned number) {
  Bytes t = Hex("03 00 00 25 02 F0 80 32 07 00 00 05 00 00 08 00 0C 00 01 12 04 11 43 03 00 FF 09 00 08 30 41 30 30 30 30 30 41");
  t[30] = type;
  for (int k = 4; k >= 0; --k, number /= 10) t[31 + k] = static_cast<uint8_t>('0' + number % 10);
  return t;
}

inline Bytes GetClockRequest() { return Hex("03 00 00 1D 02 F0 80 32 07 00 00 38 00 00 08 00 04 00 01 12 04 11 47 01 00 0A 00 00 00"); }

inline Bytes SetClockRequest(const Bytes& field) {
  Bytes t = Hex("03 00 00 27 02 F0 80 32 07 00 00 89 03 00 08 00 0E 00 01 12 04 11 47 02 00 FF 09 00 0A 00 19 13 12 06 17 37 13 00 01");
  std::copy(field.begin(), field.end(), t.begin() + 31);
  return t;
}

// Set-password request: the password cut or blank-filled to 8 bytes and encoded.
inline Bytes SetPasswordRequest(std::string_view password) {
  Bytes t = Hex("03 00 00 25 02 F0 80 32 07 00 00 27 00 00 08 00 0C 00 01 12 04 11 45 01 00 FF 09 00 08 00 00 00 00 00 00 00 00");
  uint8_t p[8];
  for (std::size_t k = 0; k < 8; ++k) p[k] = k < password.size() ? static_cast<uint8_t>(password[k]) : 0x20;
  for (std::size_t k = 0; k < 8; ++k) p[k] = static_cast<uint8_t>(p[k] ^ 0x55 ^ (k >= 2 ? p[k - 2] : 0));
  std::copy(p, p + 8, t.begin() + 29);
  return t;
}

inline Bytes ClearPasswordRequest() { return Hex("03 00 00 1D 02 F0 80 32 07 00 00 29 00 00 08 00 04 00 01 12 04 11 45 02 00 0A 00 00 00"); }

inline Bytes HotStartRequest() {
  return Hex("03 00 00 25 02 F0 80 32 01 00 00 0C 00 00 14 00 00 28 00 00 00 00 00 00 FD 00 00 09 50 5F 50 52 4F 47 52 41 4D");
}
inline Bytes ColdStartRequest() {
  return Hex("03 00 00 27 02 F0 80 32 01 00 00 0F 00 00 16 00 00 28 00 00 00 00 00 00 FD 00 02 43 20 09 50 5F 50 52 4F 47 52 41 4D");
}
inline Bytes StopRequest() {
  return Hex("03 00 00 21 02 F0 80 32 01 00 00 0E 00 00 10 00 00 29 00 00 00 00 00 09 50 5F 50 52 4F 47 52 41 4D");
}

}  // namespace s7sim_test
