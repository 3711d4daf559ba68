#pragma once

// The application handle: the shell's services that command handlers and
// the window, tray and exit handlers reach. Pointers, not owned; the program
// (or a test) owns the services and keeps them alive while handlers run.
// A member is null when the program runs without it (tests that need only
// some of them).

#include <memory>

#include "app/state/managed_state.hpp"

namespace tarsk::platform {
class MainLoop;
class WorkerPool;
class TaskThreads;
class EventSink;
class WindowHost;
class TrayHost;
class Notifier;
class Clipboard;
}  // namespace tarsk::platform

namespace tarsk::app {

struct AppHandle {
  platform::MainLoop* loop = nullptr;        // the main (event-loop) thread
  platform::WorkerPool* workers = nullptr;   // where task commands run
  platform::TaskThreads* threads = nullptr;  // where thread commands run
  platform::EventSink* events = nullptr;     // events to the interface
  platform::WindowHost* windows = nullptr;
  platform::TrayHost* tray = nullptr;
  platform::Notifier* notifier = nullptr;
  platform::Clipboard* clipboard = nullptr;  // the desktop clipboard's text
  ManagedState* states = nullptr;            // `AppState` and the smaller records
};

// The record of type T registered in `app.states`; null when there is none
// (or the handle has no states).
template <typename T>
std::shared_ptr<T> managed(const AppHandle& app) {
  return app.states ? app.states->get<T>() : nullptr;
}

// The record of type T, registered first (default-built) when there is none.
// Null only when the handle has no states.
template <typename T>
std::shared_ptr<T> managed_or_new(const AppHandle& app) {
  if (!app.states) return nullptr;
  if (auto found = app.states->get<T>()) return found;
  app.states->manage(std::make_shared<T>());
  return app.states->get<T>();
}

}  // namespace tarsk::app
