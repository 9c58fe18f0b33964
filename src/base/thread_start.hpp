// Starting a thread, which can fail: at a process limit std::thread throws std::system_error.
// Whatever starts threads takes the start as a setting, so tests can make it fail as root.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace vm {

using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

inline std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace vm
