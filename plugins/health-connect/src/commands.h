// The three commands of the health-connect plugin.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "shell/plugin.h"
#include "shell/result.h"

namespace lunaro::health_connect {

// True for availability, request_health_permissions and read_sleep_sessions (exact names).
bool is_command(const std::string& name);

// Runs one command synchronously; the compact JSON answer. REQUIRES: is_command(name).
Result<std::string> run_command(const std::string& name, const nlohmann::json& args, shell::AppHandle& app);

// The handler: takes the three commands, each as a task on a worker thread, and answers
// through the invoke's responder; returns false for any other name.
bool handle(shell::Invoke& invoke);

}  // namespace lunaro::health_connect
