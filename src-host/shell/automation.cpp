/*
 * Lets a WebKit automation session drive the existing main view. Enabling it allows automation on
 * the context and waits for sessions; each one that starts is told the product's name and version,
 * and gets the main view whenever it asks for a web view.
 */
#include "shell/automation.h"

#include <string>

#include "lunaro/config.h"
#include "shell/handles.h"

namespace lunaro::shell {

namespace {

WebKitWebView* hand_out_main_view(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  AppInfoPtr info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), std::string(config::kProductName).c_str());
  webkit_application_info_set_version(info.get(), config::kVersionMajor, config::kVersionMinor, config::kVersionPatch);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_out_main_view), view);
}

}  // namespace

bool automation_allowed() { return true; }

void enable_automation(WebKitWebContext* context, WebKitWebView* view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // The view travels as plain signal data without a reference, so it must outlive these handlers.
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
}

}  // namespace lunaro::shell
