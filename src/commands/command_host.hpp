// The part of a shell that takes the page's command calls: it is handed the dispatcher once
// start-up has built it, and takes calls from then on.
#pragma once

#include "commands/dispatcher.hpp"

namespace vm {

class CommandHost {
 public:
  virtual ~CommandHost() = default;
  // Called on the main thread after setup has returned; the dispatcher outlives the loop.
  virtual void serve(const Dispatcher& dispatcher) = 0;
};

}  // namespace vm
