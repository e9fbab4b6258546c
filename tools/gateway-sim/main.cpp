// gateway-sim: the simulated platform gateway as a program, for the demo and by hand.
// See README.md for the flags and the console commands.

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/sprintf.h"
#include "json/json.h"
#include "tools/gateway-sim/gateway_sim.h"

namespace {

// Held for a whole line, because the gateway's serving threads, the console thread, the
// --write-after thread and main all print.
std::mutex g_out;

// Text, newline and flush happen under one lock, so lines from different threads do not mix. The
// flush lets a program reading through a pipe see each line at once.
void Print(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// out is left as it was when the file cannot be opened. An empty file counts as read and gives an
// empty text.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// The names here are repeated as literals in Command and main, so a new flag or command has to be
// added in both places.
constexpr const char* kUsage =
    "usage: gateway-sim [--host 127.0.0.1] [--port 9224] [--config FILE] [--health STATUS]\n"
    "                   [--write-after SECONDS FILE]\n"
    "                   [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]\n"
    "commands on standard input (one per line):\n"
    "  start FILE                     push FILE as a start request\n"
    "  run TABLE ID COMMAND           run request (COMMAND: the rest of the line, JSON)\n"
    "  write TABLE ID COMMAND         write-tag request\n"
    "  batch TABLE ID[,ID...] COMMAND batch-run request\n"
    "  schema                         schema request\n"
    "  debug TEXT                     debug request\n"
    "  proxy TYPE HEADERS BODY        HTTP-proxy request (HEADERS: JSON without blanks, or -)\n"
    "  health STATUS                  answer health checks with SERVING, NOT_SERVING,\n"
    "                                 SERVICE_UNKNOWN or UNKNOWN\n"
    "  close STREAM                   end the open STREAM (schema, start, run, writeTag, ...)\n"
    "  quit\n";

// Takes the exact enum names, such as SERVING. On false the callers must return without using out,
// since they pass an uninitialised variable.
bool ParseStatus(const std::string& name, ::driver::HealthCheckResponse::ServingStatus& out) {
  return ::driver::HealthCheckResponse::ServingStatus_Parse(name, &out);
}

// A sent request is printed by the server's own "sent" line; only a failure needs saying.
void Sent(const std::string& kind, const std::string& id) {
  // Send returns an empty text when no stream of the kind is open, and also when the send itself
  // failed.
  if (id.empty()) Print(base::Sprintf("no open %s stream", kind));
}

// Runs one console command; false on "quit".
bool Command(gateway_sim::Server& gw, const std::string& line) {
  // The words are taken from this one stream in order, so each branch must read its fixed words
  // before it calls rest.
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  // Takes what is left of the line and drops only the leading blanks, so JSON and paths may
  // contain blanks. From "run t1 7 {"a": 1}", after t1 and 7 are read, it returns {"a": 1}.
  auto rest = [&in] {
    std::string r;
    std::getline(in, r);
    const auto start = r.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : r.substr(start);
  };
  if (verb.empty()) return true;
  if (verb == "quit") return false;
  if (verb == "start") {
    std::string path = rest(), config;
    if (!ReadFile(path, config)) {
      Print("cannot read " + path);
      // A failed command still returns true, since false would end the whole program.
      return true;
    }
    ::driver::StartRequest req;
    req.set_config(config);
    // Goes once to the newest open start stream. Unlike --config, it is not kept for streams
    // opened later.
    Sent("start", gw.Send(req));
  } else if (verb == "run" || verb == "write") {
    ::driver::RunRequest req;
    std::string table, id;
    in >> table >> id;
    req.set_tableid(table);
    req.set_id(id);
    // Built from verb and id, so "run t1 7" sends run-7, and repeating the command sends the same
    // serial number again.
    req.set_serialno(base::Sprintf("%s-%s", verb, id));
    req.set_command(rest());
    auto kind = verb == "run" ? gateway_sim::Stream::Run : gateway_sim::Stream::WriteTag;
    Sent(gateway_sim::StreamName(kind), gw.Send(kind, req));
  } else if (verb == "batch") {
    ::driver::BatchRunRequest req;
    std::string table, ids;
    in >> table >> ids;
    req.set_tableid(table);
    std::istringstream list(ids);
    // Splits at commas: "a,b" adds two ids and "a,,b" adds an empty one in between, while a comma
    // at the end adds nothing.
    for (std::string id; std::getline(list, id, ',');) req.add_id(id);
    req.set_serialno("batch");
    req.set_command(rest());
    Sent("batchRun", gw.Send(req));
  } else if (verb == "schema") {
    Sent("schema", gw.Send(::driver::SchemaRequest()));
  } else if (verb == "debug") {
    ::driver::Debug req;
    req.set_data(rest());
    Sent("debug", gw.Send(req));
  } else if (verb == "proxy") {
    ::driver::HttpProxyRequest req;
    std::string type, headers;
    in >> type >> headers;
    req.set_type(type);
    // The dash keeps the place of the headers, so that the word after it is not taken for them.
    // The headers field then stays unset.
    if (headers != "-") req.set_headers(headers);
    req.set_data(rest());
    Sent("httpProxy", gw.Send(req));
  } else if (verb == "health") {
    std::string name;
    in >> name;
    ::driver::HealthCheckResponse::ServingStatus status;
    if (!ParseStatus(name, status)) {
      Print("unknown status " + name);
      return true;
    }
    // Replaces the default answer; answers already queued on the server would still go out first.
    gw.SetHealth(gateway_sim::HealthAnswer::Status(status));
    Print("health answers " + name);
  } else if (verb == "close") {
    std::string name;
    in >> name;
    auto kind = gateway_sim::StreamByName(name);
    if (!kind) {
      Print("unknown stream " + name);
      return true;
    }
    gw.CloseStreams(*kind);
  } else {
    Print("unknown command " + verb);
    std::fputs(kUsage, stderr);
  }
  return true;
}

// The request of --write-after: {"tableId": "...", "id": "...", "serialNo": "...", "command": ...}
// where command is the write-tag command as a JSON object (or a string holding it).
bool WriteRequest(const std::string& text, ::driver::RunRequest& req, std::string& err) {
  auto doc = json::Parse(text);
  if (!doc.ok()) {
    err = doc.error().Text();
    return false;
  }
  if (!doc->is_object()) {
    err = "not a JSON object";
    return false;
  }
  // A field that is missing or not a string gives an empty text and no error, so "id": 7 without
  // quotes sends an empty id. Only a missing command makes the request fail.
  auto str = [&](const char* key) {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  req.set_tableid(str("tableId"));
  req.set_id(str("id"));
  req.set_serialno(str("serialNo"));
  auto it = doc->find("command");
  if (it == doc->end()) {
    err = "no command";
    return false;
  }
  // The request carries the command as text. A JSON string is passed on as it stands, without a
  // check that it holds JSON, and anything else is turned into its JSON text.
  if (it->is_string()) {
    req.set_command(it->get<std::string>());
  } else {
    auto cmd = json::Marshal(*it);
    if (!cmd.ok()) {
      err = cmd.error().Text();
      return false;
    }
    req.set_command(*cmd);
  }
  return true;
}

}  // namespace

// Exit code 2 means a wrong command line and 1 an unusable file or a failed start. After a signal
// or "quit" the code is 0. The configuration, the health status and the write request are all
// settled before the gateway listens.
int main(int argc, char** argv) {
  std::string host = "127.0.0.1", configPath, health, writeFile;
  int port = 9224;
  // Negative means that no write was asked for; 0 is a real value and sends as soon as a stream is
  // open.
  double writeAfter = -1;
  gateway_sim::TLSFiles tls;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves the loop's own index forward, so the value is not looked at again as a flag.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    // stoi and stod throw on text that is no number or is out of range. At that point a still
    // holds the flag's name for the message.
    try {
      if (a == "--host") host = next();
      else if (a == "--port") port = std::stoi(next());
      else if (a == "--config") configPath = next();
      else if (a == "--health") health = next();
      else if (a == "--tls-cert") tls.certFile = next();
      else if (a == "--tls-key") tls.keyFile = next();
      else if (a == "--tls-client-ca") tls.clientCAFile = next();
      else if (a == "--write-after") {
        // Two separate statements fix the order: the seconds first, then the file.
        writeAfter = std::stod(next());
        writeFile = next();
      } else {
        std::fputs(kUsage, a == "--help" || a == "-h" ? stdout : stderr);
        return a == "--help" || a == "-h" ? 0 : 2;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "bad value for %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // New threads inherit this mask. With one thread left unblocked, SIGTERM could end the process
  // there by its default action, and Shutdown would not run.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  gateway_sim::Server gw;
  // Set before Start, so that the events of a driver that connects at once are printed too.
  gw.OnLine(Print);
  if (!configPath.empty()) {
    std::string config;
    if (!ReadFile(configPath, config)) {
      std::fprintf(stderr, "cannot read %s\n", configPath.c_str());
      return 1;
    }
    // The document is pushed the moment a start stream opens, so it must be in place before the
    // gateway listens.
    gw.SetStartConfig(config);
  }
  if (!health.empty()) {
    ::driver::HealthCheckResponse::ServingStatus status;
    if (!ParseStatus(health, status)) {
      std::fprintf(stderr, "unknown health status %s\n", health.c_str());
      return 2;
    }
    gw.SetHealth(gateway_sim::HealthAnswer::Status(status));
  }
  ::driver::RunRequest writeReq;
  // The file is read and checked now, so a mistake in it stops the program at once and not after
  // the delay.
  if (writeAfter >= 0) {
    std::string text, err;
    if (!ReadFile(writeFile, text) || !WriteRequest(text, writeReq, err)) {
      // err is still empty when ReadFile failed, because WriteRequest was then not called. That is
      // how the two cases are told apart.
      std::fprintf(stderr, "cannot use %s: %s\n", writeFile.c_str(), err.empty() ? "cannot read" : err.c_str());
      return 1;
    }
  }
  if (auto err = gw.Start(host, port, tls)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  const char* how = tls.certFile.empty()       ? ""
                    : tls.clientCAFile.empty() ? " (TLS)"
                                               : " (TLS, client certificates demanded)";
  // Prints the port the server really has, which differs from the flag when --port 0 asked for any
  // free one.
  Print(base::Sprintf("gateway-sim listening on %s:%d%s", host, gw.Port(), how));

  if (writeAfter >= 0) {
    // The request is copied into the thread, while gw is used by reference. That holds because
    // main does not return: it leaves through _Exit, so gw is not destroyed under a detached
    // thread.
    std::thread([&gw, writeAfter, writeReq] {
      std::this_thread::sleep_for(std::chrono::duration<double>(writeAfter));
      // The wait begins after the delay, so with --write-after 5 a driver has up to 35 seconds to
      // open its stream.
      if (!gw.WaitOpen(gateway_sim::Stream::WriteTag, 1, std::chrono::seconds(30))) {
        Print("no open writeTag stream");
        return;
      }
      Sent("writeTag", gw.Send(gateway_sim::Stream::WriteTag, writeReq));
    }).detach();
  }
  std::thread([&gw] {
    // The end of input only ends this thread. The gateway keeps serving, so it can run with
    // standard input closed until a signal arrives.
    for (std::string line; std::getline(std::cin, line);) {
      if (!Command(gw, line)) {
        // The signal is blocked in the threads and stays pending until sigwait takes it, so "quit"
        // ends the program the same way as a SIGTERM from outside.
        kill(getpid(), SIGTERM);
        return;
      }
    }
  }).detach();

  int sig = 0;
  sigwait(&sigs, &sig);
  // Called by hand because _Exit skips the destructor that would otherwise end the open calls.
  gw.Shutdown();
  std::fflush(stdout);
  // Detached console threads may still block in a read; leave without running destructors.
  std::_Exit(0);
}
