// Follows the desktop's light or dark preference (the desktop portal's
// org.freedesktop.appearance color-scheme) through gtk-application-prefer-dark-theme.
#pragma once

namespace lunaro::shell {

// Asks the portal once and then follows its changes. Without a portal, GTK keeps its default
// and nothing is reported. Call on the main thread after GTK is initialised.
void follow_desktop_theme();

// The portal's color-scheme value: 1 prefers dark, 2 prefers light, anything else no preference.
// Returns -1 for "no preference" (leave GTK's default), else 0 (light) or 1 (dark).
int prefer_dark_from_color_scheme(unsigned value);

}  // namespace lunaro::shell
