#pragma once

// Where services send their events for the interface. In the program the
// bridge is the sink (each event goes out on `/events`); tests use
// `RecordingEventSink`. Payloads are built by one function per event, so the
// sink only carries them.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;

  // Sends one event to every listener of the interface. Thread-safe; never
  // blocks on a slow listener. A sink that cannot deliver drops the event
  // (delivery failures are never reported to the emitter).
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Sends one event to the listeners of the window with this label only
  // (the window's page and nothing else). Same guarantees as `emit`.
  virtual void emit_to(std::string_view window, std::string_view event,
                       const nlohmann::ordered_json& payload) = 0;
};

// One event as a sink received it; the payload as compact JSON text.
// `window` is the addressed window's label, empty for an event to all.
struct RecordedEvent {
  std::string name;
  std::string payload;
  std::string window = {};
  bool operator==(const RecordedEvent&) const = default;
};

// Keeps every event in order; for tests.
class RecordingEventSink final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void emit_to(std::string_view window, std::string_view event,
               const nlohmann::ordered_json& payload) override;

  std::vector<RecordedEvent> events() const;
  // The events with this name, in order.
  std::vector<RecordedEvent> named(std::string_view event) const;
  std::size_t size() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// Drops every event.
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  void emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {}
};

}  // namespace tarsk::platform
