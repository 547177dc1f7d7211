// The plugin model: what every native command provider (the core groups, http, opener,
// health-connect) gives the shell, and what the shell hands a command once the gate let it in.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/message.h"
#include "shell/result.h"

namespace lunaro::shell {

// One URL-scope entry of a permission, as resolved at build time ({"url": "https://host/*"}).
struct ScopeEntry {
  std::string url;
};

// The scope a command runs with: its grant's command scope plus the plugin's global scope.
struct CommandScope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

// Answers one invoke. Thread-safe: may be called from any thread, exactly once; later calls
// are ignored. The page sees resolve() as the promise's value and reject() as a rejected
// promise whose value is the text itself.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(nlohmann::json value) = 0;
  virtual void resolve_bytes(std::vector<unsigned char> bytes) = 0;
  virtual void reject(std::string message) = 0;
  void reject(Error error) { reject(std::move(error.text)); }
};

class AppHandle;

// A command call that passed the permission gate.
struct Invoke {
  std::string plugin;     // "http"
  std::string command;    // "fetch"
  nlohmann::json args;    // always an object
  nlohmann::json options; // the invoke's third argument, an object (may be empty)
  CommandScope scope;
  std::string page_origin;   // e.g. "lunaro://localhost"
  std::string window_label;  // "main"
  std::shared_ptr<Responder> responder;
  AppHandle* app = nullptr;
};

// Returns false when the handler does not take the command; the bridge then answers its
// standard "command not found" error. A handler that takes a command must answer it through
// the responder, now or later (off the main thread for anything that does input or output).
using CommandHandler = std::function<bool(Invoke&)>;

// Runs once while the shell initialises plugins, before any page script; an error aborts
// start-up.
using SetupStep = std::function<Status(AppHandle&)>;

struct Plugin {
  std::string name;          // also the command prefix: plugin:NAME|COMMAND
  CommandHandler handler;
  SetupStep setup;           // optional
  std::string page_script;   // optional, injected into every page before its own scripts
  // Optional work that the window need not wait for: runs once the window is open and its page
  // is loading, when the main loop is idle. A command may come first, and must then do that work
  // itself. An error aborts the program, as a set-up error does.
  SetupStep warm_up;
  // Optional: runs on the main thread when the window starts loading a new top-level document.
  // What the previous document held through the plugin's commands is unreachable from then on
  // and should be released.
  std::function<void(AppHandle&)> new_document;
};

// Application-wide typed state, set during set-up and read by commands ("managed state").
class AppHandle {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    state_[typeid(T)] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(mutex_);
    auto it = state_.find(typeid(T));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

// Who sent an invoke, as the web view reports it.
struct Caller {
  std::string window_label;   // "main"
  std::string webview_label;  // "main"
  std::string page_url;       // the main frame's URL when the message arrived
};

// Where the bridge hands every well-formed invoke from the page; the command router
// (permission gate, plugin lookup, handler) sits behind it. Called on the main thread.
using InvokeSink =
    std::function<void(InvokeMessage message, const Caller& caller, std::shared_ptr<Responder> responder)>;

}  // namespace lunaro::shell
