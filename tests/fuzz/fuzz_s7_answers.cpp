// Plays a PLC that answers with arbitrary bytes. The first input byte picks a client operation,
// the next two the granted PDU size; the rest is a sequence of answers, each a two-byte big-endian
// length and that many bytes, played in order (an exhausted input fails the exchange). Operations
// 32 and up push the rest of the input through a real socket into the transport instead, so the
// TPKT framing and the connection set-up see it too. Nothing may crash or read out of bounds.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "s7/client.h"
#include "tests/s7/s7_test_util.h"

namespace {

void runClient(uint8_t op, std::shared_ptr<s7test::FakePlc> plc) {
  s7::client c(plc, plc);
  base::Bytes buf(1100);
  std::vector<s7::S7DataItem> items(4);
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].Area = i == 3 ? s7::s7areatm : s7::s7areadb;
    items[i].WordLen = i == 2 ? s7::s7wlbit : (i == 3 ? s7::s7wltimer : s7::s7wlbyte);
    items[i].DBNumber = 1;
    items[i].Start = static_cast<int64_t>(i * 8);
    items[i].Amount = static_cast<int64_t>(i + 1);
    items[i].Data = base::Bytes(i + 1);
  }
  switch (op % 32) {
    case 0: (void)c.AGReadDB(1, 0, 1000, buf); break;
    case 1: (void)c.AGReadMB(3, 5, buf); break;
    case 2: (void)c.AGReadTM(0, 300, buf); break;
    case 3: (void)c.AGReadCT(1, 2, buf); break;
    case 4: (void)c.AGWriteDB(1, 0, 1000, buf); break;
    case 5: (void)c.AGWriteCT(0, 3, buf); break;
    case 6: (void)c.AGWriteTM(0, 3, buf); break;
    case 7: (void)c.AGReadMulti(items, 4); break;
    case 8: (void)c.AGWriteMulti(items, 4); break;
    case 9: (void)c.GetCPUInfo(); break;
    case 10: (void)c.GetCPInfo(); break;
    case 11: (void)c.GetOrderCode(); break;
    case 12: (void)c.GetProtection(); break;
    case 13: (void)c.PGListBlocks(); break;
    case 14: (void)c.GetAgBlockInfo(s7::blockDB, 1); break;
    case 15: (void)c.DBGet(1, buf, 0); break;
    case 16: (void)c.DBFill(1, 0x55); break;
    case 17: (void)c.PLCHotStart(); break;
    case 18: (void)c.PLCColdStart(); break;
    case 19: (void)c.PLCStop(); break;
    case 20: (void)c.PLCGetStatus(); break;
    case 21: (void)c.PGClockWrite(); break;
    case 22: (void)c.PGClockRead(std::chrono::system_clock::time_point{}); break;
    case 23: (void)c.SetSessionPassword("secret"); break;
    case 24: (void)c.ClearSessionPassword(); break;
    case 25: (void)c.Read("DB1.DBD4"); break;
    case 26: (void)c.Read("DB1.DBX2.5"); break;
    case 27: (void)c.Read("T3"); break;
    case 28: (void)c.readSzl(0x0232, 4); break;
    case 29: (void)c.AGReadEB(0, 1, buf); break;
    case 30: (void)c.readArea(s7::s7areadb, 1, 0, 1, s7::s7wlbit, buf); break;
    default: (void)c.AGWriteAB(0, 500, buf); break;
  }
}

// The transport reading the input from a socket: a connection set-up, then one exchange.
void runTransport(uint8_t op, const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  int bufSize = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  auto h = s7::NewTCPClientHandler("127.0.0.1", 0, 1);
  h->Timeout = std::chrono::milliseconds(200);
  h->IdleTimeout = std::chrono::nanoseconds(0);
  h->AdoptSocketForTesting(fds[0]);
  if (op & 1) {
    (void)h->Connect();
  } else {
    auto c = s7::NewClient(h);
    h->PDULength = 480;
    base::Bytes buf(600);
    (void)c->AGReadDB(1, 0, 600, buf);
  }
  (void)h->Close();
  ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The client prints multi-write requests and block lists on standard output; keep it quiet.
  const int devnull = ::open("/dev/null", O_WRONLY);
  if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t op = data[0];
  if (op >= 32) {
    runTransport(op, data + 3, size - 3);
    return 0;
  }
  auto plc = std::make_shared<s7test::FakePlc>();
  plc->pdu = ((data[1] << 8) | data[2]) & 0x3FF;
  size_t pos = 3;
  while (pos + 2 <= size) {
    const size_t n = (data[pos] << 8) | data[pos + 1];
    pos += 2;
    const size_t take = n < size - pos ? n : size - pos;
    plc->answers.emplace_back(data + pos, data + pos + take);
    pos += take;
  }
  runClient(op, plc);
  return 0;
}
