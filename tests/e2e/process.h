#pragma once
// What the end-to-end tests need to run programs: a child process with its output in files, a
// file's whole content, and waiting for a condition.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Runs a program with standard output and error going to files; killed when it goes out of scope.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Kill(); }

  bool Spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    pid_ = fork();
    if (pid_ != 0) return pid_ > 0;
    std::freopen(out.c_str(), "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }

  bool Running() const { return pid_ > 0; }
  bool Signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }

  // The exit status (128 + signal when killed), or -1 while it still runs after the limit.
  int WaitExit(std::chrono::milliseconds limit) {
    int status = -1;
    Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (status == -1) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace e2e
