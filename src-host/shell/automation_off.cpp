/*
 * Reports automation as not allowed and makes enabling it do nothing.
 */
#include "shell/automation.h"

namespace lunaro::shell {

bool automation_allowed() { return false; }

void enable_automation(WebKitWebContext*, WebKitWebView*) {}

}  // namespace lunaro::shell
