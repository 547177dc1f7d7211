#include "commands.h"

#include <gio/gio.h>

#include "stub.h"

namespace lunaro::health_connect {
namespace {

std::string invalid_args(const std::string& command, const std::string& key, const std::string& why) {
  return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

// The text argument `key`, or the invalid-argument error in `error`.
bool text_arg(const nlohmann::json& args, const std::string& command, const std::string& key, std::string& out,
              std::string& error) {
  auto it = args.find(key);
  if (it == args.end()) {
    error = invalid_args(command, key, "command " + command + " missing required key " + key);
    return false;
  }
  if (!it->is_string()) {
    error = invalid_args(command, key, std::string("invalid type: ") + it->type_name() + ", expected a string");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

struct Task {
  shell::Invoke invoke;
};

void run_task(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* t = static_cast<Task*>(data);
  CommandResult result = run_command(t->invoke.command, t->invoke.args, *t->invoke.app);
  if (result.ok) {
    t->invoke.responder->resolve(nlohmann::json::parse(result.text));
  } else {
    t->invoke.responder->reject(result.text);
  }
  g_task_return_boolean(task, TRUE);
}

}  // namespace

bool is_command(const std::string& name) {
  return name == "availability" || name == "request_health_permissions" || name == "read_sleep_sessions";
}

CommandResult run_command(const std::string& name, const nlohmann::json& args, shell::AppHandle& app) {
  std::string start, end, error;
  if (name == "read_sleep_sessions") {
    if (!text_arg(args, name, "start", start, error) || !text_arg(args, name, "end", end, error)) return {false, error};
  }
  auto hc = app.state<stub::HealthConnect>();
  if (!hc) return {false, "health-connect state is not set up"};
  ordered_json answer;
  if (name == "availability") {
    answer = hc->availability();
  } else if (name == "request_health_permissions") {
    answer = hc->request_health_permissions();
  } else {
    answer = hc->read_sleep_sessions(start, end);
  }
  return {true, answer.dump()};
}

bool handle(shell::Invoke& invoke) {
  if (!is_command(invoke.command)) return false;
  if (!invoke.app) {
    invoke.responder->reject("health-connect state is not set up");
    return true;
  }
  GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
  g_task_set_task_data(task, new Task{std::move(invoke)}, [](gpointer p) { delete static_cast<Task*>(p); });
  g_task_run_in_thread(task, run_task);
  g_object_unref(task);
  return true;
}

}  // namespace lunaro::health_connect
