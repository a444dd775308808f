#include "system-gtk.h"

#include <giomm/appinfo.h>
#include <glibmm/error.h>

namespace sondar::gtk {

void GtkSystem::OpenUrl(const std::string& url) {
  try {
    Gio::AppInfo::launch_default_for_uri(url);
  } catch (const Glib::Error&) {
    // No browser: nothing is shown, as on Windows.
  }
}

}  // namespace sondar::gtk
