// sondar: the tester's dialog on the Linux desktop (GTK 4, X11 or Wayland).
//
//   sondar [--state-file PATH]
//
// --state-file is for the tests under Xvfb: the dialog then writes every
// control's state to PATH (JSON) whenever it changes, while it handles
// messages.
#include <gtk/gtk.h>
#include <gtkmm/init.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Unit1.h"
#include "app-gtk.h"
#include "platform/posix/embedded_resources.h"
#include "settings.h"
#include "system-gtk.h"

int main(int argc, char** argv) {
  std::string state_file;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--state-file") && i + 1 < argc) {
      state_file = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--state-file PATH]\n", argv[0]);
      return 2;
    }
  }
  if (!gtk_init_check()) {
    std::fprintf(stderr, "sondar: cannot open a display (is WAYLAND_DISPLAY or DISPLAY set?)\n");
    return 1;
  }
  Gtk::init_gtkmm_internals();

  sondar::TesterSettings settings = sondar::TesterSettings::BuiltIn();
#ifdef SONDAR_TESTBED_SERVER
  // The build for the network test bed (scripts/testbed): the same program,
  // aimed at the bed's server.
  settings.DetectorServerAddress = SONDAR_TESTBED_SERVER;
  settings.SpeedTestUrl = SONDAR_TESTBED_SPEED_TEST_URL;
#endif
  sondar::gtk::App app(state_file);
  sondar::gtk::GtkSystem sys(sondar::posix::LinkedResources());
  return sondar::RunTester(app, sys, settings);
}
