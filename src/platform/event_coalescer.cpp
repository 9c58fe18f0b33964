// Merging happens only into the newest waiting item of the same library or file, so each one's
// events keep their order, and a stage change is never folded into the stage before it.

#include "platform/event_coalescer.hpp"

#include <utility>

namespace vm {

std::optional<MergeKey> merge_key(std::string_view event, const nlohmann::ordered_json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto text = [&](const char* name) -> std::optional<std::string> {
    const auto it = payload.find(name);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (event == "download://library-status") {
    const auto prod_num = payload.find("prodNum");
    const auto status = text("status");
    const auto message = text("displayMessage");
    if (prod_num == payload.end() || !prod_num->is_number_integer() || !status || !message)
      return std::nullopt;
    // The text is part of the state: "resuming download..." and "downloading..." are both
    // DOWNLOADING, and the page announces the change between them.
    return MergeKey{"library-status/" + prod_num->dump(), *status + '\n' + *message};
  }
  if (event == "download://progress") {
    const auto file_id = text("fileId");
    if (!file_id) return std::nullopt;
    return MergeKey{"progress/" + *file_id, {}};
  }
  return std::nullopt;
}

EventCoalescer::Wake EventCoalescer::push(std::string text, std::optional<MergeKey> merge) {
  return state_.with([&](State& s) {
    if (merge) {
      const auto latest = s.latest.find(merge->key);
      if (latest != s.latest.end() && s.items[latest->second].merge->state == merge->state) {
        s.items[latest->second].text = std::move(text);
        return Wake::none;
      }
    }
    // A first event of a library or file, or a new state of it, is a change the page shows.
    bool urgent = !merge;
    if (merge) {
      auto [shown, added] = s.shown.try_emplace(merge->key, merge->state);
      if (!added && shown->second != merge->state) {
        shown->second = merge->state;
        urgent = true;
      }
      urgent = urgent || added;
      s.latest[merge->key] = s.items.size();
    }
    const bool was_empty = s.items.empty();
    const bool was_urgent = s.urgent;
    s.items.push_back({std::move(text), std::move(merge)});
    s.urgent = s.urgent || urgent;
    if (urgent && !was_urgent) return Wake::now;
    return was_empty ? Wake::next_frame : Wake::none;
  });
}

std::vector<std::string> EventCoalescer::take() {
  std::vector<Item> items = state_.with([](State& s) {
    s.latest.clear();
    s.urgent = false;
    return std::exchange(s.items, {});
  });
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (Item& item : items) texts.push_back(std::move(item.text));
  return texts;
}

EventCoalescer::Waiting EventCoalescer::waiting() {
  return state_.with([](const State& s) { return Waiting{s.items.empty(), s.urgent}; });
}

}  // namespace vm
