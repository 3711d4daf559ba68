/*
 * Records events in memory as copied strings and compact JSON, in the order in which emitters take
 * the one mutex. Readers get copies made under that mutex, so a result stays valid while other
 * threads go on emitting or clear the list.
 */
#include "platform/event_sink.hpp"

#include "base/json/value.hpp"

namespace tarsk::platform {

void RecordingEventSink::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // The payload is turned into text before the lock is taken, so emitters wait for one another
  // only during the append.
  RecordedEvent recorded{std::string(event), base::json::compact(payload)};
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(recorded));
}

void RecordingEventSink::emit_to(std::string_view window, std::string_view event,
                                 const nlohmann::ordered_json& payload) {
  RecordedEvent recorded{std::string(event), base::json::compact(payload), std::string(window)};
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(recorded));
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> RecordingEventSink::named(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& recorded : events_) {
    if (recorded.name == event) out.push_back(recorded);
  }
  return out;
}

std::size_t RecordingEventSink::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

void RecordingEventSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace tarsk::platform
