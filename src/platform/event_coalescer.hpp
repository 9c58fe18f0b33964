// Events on their way to the page between two deliveries: a stage change keeps its place, while an
// event that only moves a library's or a file's byte counters replaces the waiting one.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/locked.hpp"

namespace vm {

// Waiting events with the same `key` and the same `state` show the same thing but their counters,
// so the newer one may stand for both.
struct MergeKey {
  std::string key;
  std::string state;
};

// A library's status merges by library, stage word and display text; a file's progress by file.
// Every other event stands alone.
std::optional<MergeKey> merge_key(std::string_view event, const nlohmann::ordered_json& payload);

class EventCoalescer {
 public:
  // What the pusher should do about delivery.
  enum class Wake {
    none,        // a delivery is already due
    next_frame,  // only counters wait: deliver within a frame
    now,         // something the page must see at once waits (a stage change, an answer)
  };
  struct Waiting {
    bool empty = true;
    bool urgent = false;
  };

  // Safe from any thread. `text` is what the shell delivers (a script, a stream frame); `merge`
  // absent makes the item stand alone, and urgent.
  Wake push(std::string text, std::optional<MergeKey> merge);
  // Everything waiting, oldest first; the list is empty afterwards.
  std::vector<std::string> take();
  Waiting waiting();

 private:
  struct Item {
    std::string text;
    std::optional<MergeKey> merge;
  };
  struct State {
    std::vector<Item> items;
    std::unordered_map<std::string, size_t> latest;      // key -> index of its newest waiting item
    std::unordered_map<std::string, std::string> shown;  // key -> state of its newest item ever
    bool urgent = false;
  };
  Locked<State> state_{"page event queue poisoned"};
};

}  // namespace vm
