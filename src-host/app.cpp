/*
 * Starts the program and carries it through to its exit. run silences logging, collects three
 * plugins in a builder, has the context built on a helper thread, then passes that context's shell
 * settings to the builder and enters the app's loop. A failure while building the context or the
 * app ends in shell::fatal.
 */
#include "app.h"

#include <pthread.h>

#include <cstdio>
#include <optional>
#include <unistd.h>

#include "context.h"
#include "plugins/health-connect/src/lib.h"
#include "shell/app.h"
#include "shell/http/http_plugin.h"
#include "shell/opener/opener_plugin.h"

namespace lunaro {

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<Result<Context>> context;
};

void* build_context_job(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "lunaro-context");
  job->context = build_context();
  return nullptr;
}

// Builds the context on its own thread with a large stack and waits for it.
Context build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  started = started && pthread_attr_setstacksize(&attr, kContextStackSize) == 0 &&
            pthread_create(&thread, &attr, build_context_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) shell::fatal("unable to create thread with 8MiB stack");
  // The thread writes into job, which lives in this stack frame, so the join must come before the
  // result is read or the frame is left.
  pthread_join(thread, nullptr);
  Result<Context>& context = *job.context;
  if (!context) shell::fatal("the generated context failed during creation: " + context.error());
  return std::move(*context);
}

}  // namespace

void run() {
  shell::discard_log_messages();

  shell::Builder builder;
  builder.plugin(shell::http_plugin()).plugin(shell::opener_plugin()).plugin(health_connect::init());
  builder.setup([](shell::AppHandle&) { return Status(); });

  Context context = build_context_on_thread();

  auto app = builder.build(context.shell);
  if (!app) shell::fatal("failed to run app: " + app.error());
  (*app)->run();

  std::fflush(stdout);
  std::fflush(stderr);
  // _exit runs no static destructors or exit handlers and flushes no stdio buffers, hence the two
  // flushes first.
  _exit(0);
}

}  // namespace lunaro
