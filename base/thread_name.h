#pragma once
// The name a thread of ours shows in ps, top, /proc and the debugger: at most 15 characters, the
// rest is cut. docs/threads.md lists them.

#include <pthread.h>

#include <string>

namespace base {

inline void NameThisThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace base
