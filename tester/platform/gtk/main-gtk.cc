// sondar: the tester's dialog on the Linux desktop (GTK 4, X11 or Wayland).
//
//   sondar [--state-file PATH] [--detector TEXT] [--speed-test-url URL]
//
// The options are for tests (test_options.h): without them the dialog runs
// with its built-in settings and writes no state file.
#include <gtk/gtk.h>
#include <gtkmm/init.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Unit1.h"
#include "app-gtk.h"
#include "platform/posix/embedded_resources.h"
#include "settings.h"
#include "system-gtk.h"
#include "test_options.h"

int main(int argc, char** argv) {
  sondar::TestOptions options;
  std::string error;
  if (!sondar::ParseTestOptions(std::vector<std::string>(argv, argv + argc), sondar::TesterSettings::BuiltIn(),
                                &options, &error)) {
    std::fprintf(stderr, "sondar: %s\n%s\n", error.c_str(), sondar::TestOptionsUsage("sondar").c_str());
    return 2;
  }
  if (!gtk_init_check()) {
    std::fprintf(stderr, "sondar: cannot open a display (is WAYLAND_DISPLAY or DISPLAY set?)\n");
    return 1;
  }
  Gtk::init_gtkmm_internals();

  sondar::gtk::App app(options.state_file);
  sondar::gtk::GtkSystem sys(sondar::posix::LinkedResources());
  return sondar::RunTester(app, sys, options.settings);
}
