// Automation by WebKitWebDriver. Only the test executable links the real implementation
// (automation.cpp); `lunaro` links automation_off.cpp, so a release build can never be driven.
#pragma once

#include <webkit2/webkit2.h>

namespace lunaro::shell {

// Whether the main web view is created as controlled by automation.
bool automation_allowed();

// Lets a driver start sessions on `context`; every session works on `view`, the main view.
void enable_automation(WebKitWebContext* context, WebKitWebView* view);

}  // namespace lunaro::shell
