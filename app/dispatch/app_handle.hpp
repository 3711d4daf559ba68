#pragma once

// The application handle: the shell's services that command handlers and
// the window, tray and exit handlers reach. Pointers, not owned; the program
// (or a test) owns the services and keeps them alive while handlers run.
// A member is null when the program runs without it (tests that need only
// some of them).

namespace tarsk::platform {
class MainLoop;
class WorkerPool;
class EventSink;
class WindowHost;
class TrayHost;
class Notifier;
}  // namespace tarsk::platform

namespace tarsk::app {

class ManagedState;

struct AppHandle {
  platform::MainLoop* loop = nullptr;       // the main (event-loop) thread
  platform::WorkerPool* workers = nullptr;  // where task commands run
  platform::EventSink* events = nullptr;    // events to the interface
  platform::WindowHost* windows = nullptr;
  platform::TrayHost* tray = nullptr;
  platform::Notifier* notifier = nullptr;
  ManagedState* states = nullptr;  // `AppState` and the smaller records
};

}  // namespace tarsk::app
