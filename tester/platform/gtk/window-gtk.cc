#include "window-gtk.h"

#include <glibmm/fileutils.h>
#include <glibmm/main.h>
#include <gtkmm/eventcontrollermotion.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/shortcutcontroller.h>

#include <utility>

#include "app-gtk.h"
#include "drawn-gtk.h"
#include "picture-gtk.h"
#include "platform/error_box.h"
#include "widgets-gtk.h"

namespace sondar::gtk {
namespace {

using platform::ControlSpec;

// The state file is refreshed this often, only while the loop runs.
constexpr unsigned kStateMs = 100;
// Frames of a GIF without delays of their own are shown this long, only
// while the loop runs, as on Windows.
constexpr unsigned kFrameMs = 100;

// The tab order's handles are our own widgets, opaque to it.
Gtk::Widget& AsWidget(const void* control) {
  return *const_cast<Gtk::Widget*>(static_cast<const Gtk::Widget*>(control));
}

}  // namespace

DialogWindow::DialogWindow(App& app, const platform::FormSpec& layout, bool, const std::string& state_file)
    : app_(app), spec_(layout) {
  // GTK 4 leaves the task bar to the desktop: every top-level window has a
  // button there, which is what the main form on the task bar asks for.
  window_.set_title(layout.caption);
  window_.set_icon_name(kIconName);
  window_.set_resizable(!layout.fixed_dialog_border);
  window_.add_css_class("sondar-dialog");
  // The title bar is ours on X11 and Wayland alike: caption, icon and close
  // button only.
  std::string buttons = layout.minimize_box ? "minimize," : "";
  if (layout.maximize_box) buttons += "maximize,";
  header_.set_decoration_layout("icon:" + buttons + "close");
  window_.set_titlebar(header_);

  font_.set_family(layout.font.name);
  // The font's height in pixels, with no scaling to the screen's resolution.
  font_.set_absolute_size((layout.font.height < 0 ? -layout.font.height : layout.font.height) * PANGO_SCALE);

  canvas_.set_content_width(layout.client_width);
  canvas_.set_content_height(layout.client_height);
  canvas_.set_draw_func(sigc::mem_fun(*this, &DialogWindow::Paint));
  fixed_.put(canvas_, 0, 0);
  window_.set_child(fixed_);

  auto click = Gtk::GestureClick::create();
  click->set_button(GDK_BUTTON_PRIMARY);
  click->signal_pressed().connect([this](int, double x, double y) { drawn_.Press(x, y); });
  click->signal_released().connect([this](int, double x, double y) {
    if (platform::Handler clicked = drawn_.Release(x, y)) Post(clicked);
  });
  canvas_.add_controller(click);
  auto motion = Gtk::EventControllerMotion::create();
  motion->signal_motion().connect([this](double x, double y) {
    const bool hand = drawn_.HandCursorAt(x, y);
    if (hand == hand_shown_) return;
    hand_shown_ = hand;
    canvas_.set_cursor(hand ? "pointer" : "default");
  });
  canvas_.add_controller(motion);

  // Alt+F4 closes the dialog also where no window manager offers it.
  auto keys = Gtk::ShortcutController::create();
  keys->add_shortcut(
      Gtk::Shortcut::create(Gtk::ShortcutTrigger::parse_string("<Alt>F4"), Gtk::NamedAction::create("window.close")));
  window_.add_controller(keys);
  window_.signal_close_request().connect(
      [this] {
        // The dialog stays on the screen until the program ends: a test run
        // that is under way finishes first.
        app_.Terminate();
        WriteStateFile();
        return true;
      },
      false);

  if (!state_file.empty()) {
    state_file_.emplace([path = state_file](const std::string& json) {
      try {
        Glib::file_set_contents(path, json);  // written beside and renamed
        return true;
      } catch (const Glib::Error&) {
        return false;
      }
    });
    state_timer_ = Glib::signal_timeout().connect(
        [this] {
          WriteStateFile();
          return true;
        },
        kStateMs);
  }
}

DialogWindow::~DialogWindow() {
  app_.ForgetMainWindow(this);
  state_timer_.disconnect();
  for (sigc::connection& posted : posted_) posted.disconnect();
  for (auto& [index, timer] : frame_timers_) timer.disconnect();
  drawn_.Clear();
  window_.hide();
}

Glib::RefPtr<Pango::Layout> DialogWindow::CreateLayout(const std::string& text) {
  Glib::RefPtr<Pango::Layout> layout = canvas_.create_pango_layout(text);
  layout->set_font_description(font_);
  return layout;
}

void DialogWindow::Post(const platform::Handler& handler) {
  // Like a posted window message: the handler runs from the loop, outside
  // the toolkit's own signal emission, and may run a loop of its own.
  posted_.remove_if([](const sigc::connection& c) { return !c.connected(); });
  posted_.push_back(Glib::signal_idle().connect([this, handler] {
    platform::RunHandler(app_, handler);
    return false;
  }));
}

platform::Label* DialogWindow::AddLabel(const ControlSpec& layout) { return drawn_.AddLabel(layout); }

platform::Picture* DialogWindow::AddPicture(const ControlSpec& layout) {
  return drawn_.AddPicture(layout, PictureFrames::FromResource(std::string(kResourcePrefix) + "pictures/" +
                                                               platform::PictureResourceName(layout.picture)));
}

std::array<int, 2> DialogWindow::ClientSize() const { return {spec_.client_width, spec_.client_height}; }

std::array<int, 2> DialogWindow::MeasureText(const std::string& text) {
  int width = 0, height = 0;
  CreateLayout(text)->get_pixel_size(width, height);
  return {width, height};
}

// The drawing area is repainted whole; Cairo clips nothing of ours.
void DialogWindow::Invalidate(const platform::Box&) { canvas_.queue_draw(); }

std::uint32_t DialogWindow::Rgb(platform::Color color) const { return ToRgb(color); }

void DialogWindow::SetFrameTimer(std::size_t index, bool on) {
  frame_timers_[index].disconnect();
  if (!on) return;
  frame_timers_[index] = Glib::signal_timeout().connect(
      [this, index] {
        drawn_.Tick(index);
        return true;
      },
      kFrameMs);
}

void DialogWindow::Place(Gtk::Widget& widget, const ControlSpec& layout) {
  widget.set_size_request(layout.width, layout.height);
  fixed_.put(widget, layout.left, layout.top);
}

platform::Button* DialogWindow::AddButton(const ControlSpec& layout) {
  buttons_.push_back(std::make_unique<GtkButtonControl>(*this, layout));
  Place(buttons_.back()->widget(), layout);
  tab_order_.Add(layout, &buttons_.back()->widget());
  return buttons_.back().get();
}

platform::ProgressBar* DialogWindow::AddProgressBar(const ControlSpec& layout) {
  bars_.push_back(std::make_unique<GtkBarControl>(layout));
  Place(bars_.back()->widget(), layout);
  tab_order_.Add(layout, &bars_.back()->widget());
  return bars_.back().get();
}

void DialogWindow::Show() {
  tab_order_.Arrange(*this);
  window_.present();
  tab_order_.FocusFirst(*this);
  WriteStateFile();
}

// Focus moves through the widgets in their order.
void DialogWindow::PutLast(const void* control) {
  Gtk::Widget& widget = AsWidget(control);
  if (Gtk::Widget* last = fixed_.get_last_child(); last != &widget) widget.insert_after(fixed_, *last);
}

bool DialogWindow::CanFocus(const void* control) const {
  const Gtk::Widget& widget = AsWidget(control);
  return widget.get_visible() && widget.get_sensitive();
}

bool DialogWindow::Focus(const void* control) { return AsWidget(control).grab_focus(); }

void DialogWindow::Paint(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height) {
  SetSource(cr, spec_.background);
  cr->rectangle(0, 0, width, height);
  cr->fill();
  CairoPainter painter(cr, [this](const std::string& text) { return CreateLayout(text); });
  drawn_.Paint(painter, {0, 0, width, height});
}

platform::DialogState DialogWindow::State() {
  platform::DialogState state;
  state.title = app_.Title();
  state.terminated = app_.Terminated();
  state.boxes = app_.boxes_shown().text();
  platform::WindowState& w = state.window;
  w.caption = window_.get_title();
  w.client = {fixed_.get_width(), fixed_.get_height()};
  // GTK does not tell where a window is on the screen (Wayland has no such
  // thing): the client area's place inside the window's surface instead.
  double x = 0, y = 0, surface_x = 0, surface_y = 0;
  fixed_.translate_coordinates(window_, 0, 0, x, y);
  window_.get_surface_transform(surface_x, surface_y);
  w.client_offset = std::array<int, 2>{static_cast<int>(x + surface_x), static_cast<int>(y + surface_y)};
  w.resizable = window_.get_resizable();
  // Shown: on the screen and laid out, so that its controls can be clicked.
  w.visible = window_.get_mapped() && fixed_.get_width() > 0;
  w.themed = true;  // labels are always drawn transparently
  w.font = spec_.font.name;
  w.font_height = spec_.font.height;
  w.background = ToRgb(spec_.background);
  w.icon = window_.get_icon_name();
  // The tab order as focus walks the widgets.
  std::vector<const void*> children;
  for (Gtk::Widget* child = fixed_.get_first_child(); child; child = child->get_next_sibling())
    children.push_back(child);
  state.tab_order = tab_order_.Names(children);
  drawn_.AppendStates(&state.controls);
  for (const auto& button : buttons_) state.controls.push_back(button->State());
  for (const auto& bar : bars_) state.controls.push_back(bar->State());
  return state;
}

void DialogWindow::WriteStateFile() {
  if (state_file_) state_file_->Update(State());
}

}  // namespace sondar::gtk
