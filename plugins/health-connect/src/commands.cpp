/*
 * Runs the plugin's commands on GLib worker threads. handle() claims an invoke by its name and
 * moves it into a GTask; run_task then calls run_command and settles the invoke's responder with
 * the answer or the error. The HealthConnect state must already be in the app, or run_command
 * returns an error.
 */
#include "commands.h"

#include <gio/gio.h>

#include "shell/args.h"
#include "shell/handles.h"
#include "stub.h"

namespace lunaro::health_connect {
namespace {

struct Task {
  shell::Invoke invoke;
};

void run_task(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* t = static_cast<Task*>(data);
  auto result = run_command(t->invoke.command, t->invoke.args, *t->invoke.app);
  if (result) {
    // run_command returns JSON text, so it is parsed back into a value for the responder.
    t->invoke.responder->resolve(nlohmann::json::parse(*result));
  } else {
    t->invoke.responder->reject(result.error());
  }
  // The task was made without a callback; the caller gets its answer from the responder, not from
  // this value.
  g_task_return_boolean(task, TRUE);
}

}  // namespace

bool is_command(const std::string& name) {
  return name == "availability" || name == "request_health_permissions" || name == "read_sleep_sessions";
}

Result<std::string> run_command(const std::string& name, const nlohmann::json& args, shell::AppHandle& app) {
  shell::Args reader(name, args);
  std::string start, end;
  // Arguments are read before the state is looked up, start first, so with both missing the error
  // names start.
  if (name == "read_sleep_sessions") {
    auto s = reader.text("start");
    if (!s) return std::move(s).take_error();
    auto e = reader.text("end");
    if (!e) return std::move(e).take_error();
    start = std::move(*s);
    end = std::move(*e);
  }
  auto hc = app.state<stub::HealthConnect>();
  if (!hc) return Error{"health-connect state is not set up"};
  ordered_json answer;
  if (name == "availability") {
    answer = hc->availability();
  } else if (name == "request_health_permissions") {
    answer = hc->request_health_permissions();
  } else {
    answer = hc->read_sleep_sessions(start, end);
  }
  return answer.dump();
}

bool handle(shell::Invoke& invoke) {
  if (!is_command(invoke.command)) return false;
  if (!invoke.app) {
    invoke.responder->reject("health-connect state is not set up");
    return true;
  }
  shell::GObjectPtr<GTask> task(g_task_new(nullptr, nullptr, nullptr, nullptr));
  // The task now owns the invoke and deletes it with itself.
  g_task_set_task_data(task.get(), new Task{std::move(invoke)}, [](gpointer p) { delete static_cast<Task*>(p); });
  g_task_run_in_thread(task.get(), run_task);
  return true;
}

}  // namespace lunaro::health_connect
