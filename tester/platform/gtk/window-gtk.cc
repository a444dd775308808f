#include "window-gtk.h"

#include <gdkmm/general.h>
#include <glibmm/fileutils.h>
#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/eventcontrollermotion.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/shortcutcontroller.h>

#include <algorithm>
#include <utility>

#include "app-gtk.h"
#include "picture-gtk.h"

namespace sondar::gtk {
namespace {

using platform::Color;
using platform::ControlSpec;

// Frames of a GIF without delays of their own are shown this long, and the
// state file is refreshed as often; both only while the loop runs, as on
// Windows.
constexpr unsigned kFrameMs = 100;
constexpr unsigned kStateMs = 100;

// The Windows system colours the dialog uses, as the system shows them by
// default: the dialog looks the same on every desktop theme.
std::uint32_t ToRgb(Color color) {
  if (!(color & platform::kSystemColor)) return color & 0xFFFFFFu;
  switch (color) {
    case platform::kColorButtonFace: return 0xF0F0F0u;
    case platform::kColorWindowText:
    default: return 0x000000u;
  }
}

void SetSource(const Cairo::RefPtr<Cairo::Context>& cr, Color color) {
  const std::uint32_t rgb = ToRgb(color);
  cr->set_source_rgb(((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

}  // namespace

// A control without a widget of its own, painted by the dialog.
class GraphicControl {
 public:
  GraphicControl(DialogWindow& window, const ControlSpec& layout)
      : window_(window), spec_(layout), visible_(layout.visible) {
    x_ = layout.left;
    y_ = layout.top;
    width_ = layout.width;
    height_ = layout.height;
    if (layout.fill_parent) {
      x_ = y_ = 0;
      width_ = window.layout().client_width;
      height_ = window.layout().client_height;
    }
  }
  virtual ~GraphicControl() = default;
  virtual void Paint(const Cairo::RefPtr<Cairo::Context>& cr) = 0;
  virtual platform::ControlState State() const = 0;

  bool visible() const { return visible_; }
  bool Contains(double x, double y) const { return x >= x_ && y >= y_ && x < x_ + width_ && y < y_ + height_; }
  bool hand_cursor() const { return spec_.cursor == platform::Cursor::kHandPoint; }
  const platform::Handler& on_click() const { return on_click_; }

 protected:
  void ChangeVisible(bool visible) {
    if (visible == visible_) return;
    visible_ = visible;
    window_.Invalidate();
  }
  platform::ControlState CommonState(const char* kind) const {
    platform::ControlState state;
    state.name = spec_.name;
    state.kind = kind;
    state.visible = visible_;
    state.rect = {x_, y_, width_, height_};
    return state;
  }

  DialogWindow& window_;
  const ControlSpec& spec_;
  bool visible_;
  int x_, y_, width_, height_;
  platform::Handler on_click_;
};

class GtkLabelControl : public GraphicControl, public platform::Label {
 public:
  GtkLabelControl(DialogWindow& window, const ControlSpec& layout)
      : GraphicControl(window, layout), color_(layout.font_color), text_(layout.text) {
    layout_ = window.CreateLayout(text_);
    AutoSize();
  }

  void SetText(const std::string& text) override {
    if (text == text_) return;  // an unchanged text is not repainted
    text_ = text;
    layout_->set_text(text_);
    AutoSize();
    window_.Invalidate();
  }
  void SetFontColor(Color color) override {
    if (color == color_) return;
    color_ = color;
    window_.Invalidate();
  }
  void SetVisible(bool visible) override { ChangeVisible(visible); }
  void SetOnClick(platform::Handler handler) override { on_click_ = std::move(handler); }

  void Paint(const Cairo::RefPtr<Cairo::Context>& cr) override {
    // Transparent: only the text, over whatever lies behind it.
    SetSource(cr, color_);
    cr->move_to(x_, y_);
    layout_->show_in_cairo_context(cr);
  }

  platform::ControlState State() const override {
    platform::ControlState state = CommonState("label");
    state.text = text_;
    state.color = ToRgb(color_);
    state.hand_cursor = hand_cursor();
    return state;
  }

 private:
  // A label is as large as its text; an empty one keeps the height of a line.
  void AutoSize() {
    int width = 0, height = 0;
    if (text_.empty()) {
      layout_->set_text(" ");
      layout_->get_pixel_size(width, height);
      layout_->set_text("");
    } else {
      layout_->get_pixel_size(width, height);
    }
    width_ = width;
    height_ = height;
  }

  Color color_;
  std::string text_;
  Glib::RefPtr<Pango::Layout> layout_;
};

class GtkPictureControl : public GraphicControl, public platform::Picture {
 public:
  GtkPictureControl(DialogWindow& window, const ControlSpec& layout) : GraphicControl(window, layout) {
    image_ = PictureFrames::FromResource(std::string(kResourcePrefix) + "pictures/" +
                                         platform::PictureResourceName(layout.picture));
  }
  ~GtkPictureControl() override { timer_.disconnect(); }

  void SetVisible(bool visible) override { ChangeVisible(visible); }
  void SetAnimate(bool animate) override {
    if (!image_ || image_->frame_count() < 2 || animate == animate_) return;
    animate_ = animate;
    timer_.disconnect();
    if (animate_) {
      timer_ = Glib::signal_timeout().connect(
          [this] {
            image_->NextFrame();
            if (visible_) window_.Invalidate();
            return true;
          },
          kFrameMs);
    }
  }

  void Paint(const Cairo::RefPtr<Cairo::Context>& cr) override {
    if (!image_) return;
    // Stretched pictures fill their control; others are drawn unscaled at
    // its top-left corner and cut off at its edges.
    cr->save();
    cr->rectangle(x_, y_, width_, height_);
    cr->clip();
    cr->translate(x_, y_);
    if (spec_.stretch) cr->scale(static_cast<double>(width_) / image_->width(), static_cast<double>(height_) / image_->height());
    Gdk::Cairo::set_source_pixbuf(cr, image_->current(), 0, 0);
    cr->paint();
    cr->restore();
  }

  platform::ControlState State() const override {
    platform::ControlState state = CommonState("picture");
    state.animate = animate_;
    if (image_) {
      state.picture = std::array<int, 2>{image_->width(), image_->height()};
      state.frames = image_->frame_count();
      state.frame = image_->frame();
    }
    return state;
  }

 private:
  std::unique_ptr<PictureFrames> image_;
  bool animate_ = false;
  sigc::connection timer_;
};

// A widget's rectangle in the client area (its border box), or the designed
// one before it has been laid out.
std::array<int, 4> WidgetRect(Gtk::Widget& widget, const ControlSpec& layout) {
  graphene_rect_t bounds;
  Gtk::Widget* parent = widget.get_parent();
  if (!parent || widget.get_width() <= 0 || !gtk_widget_compute_bounds(widget.gobj(), parent->gobj(), &bounds))
    return {layout.left, layout.top, layout.width, layout.height};
  return {static_cast<int>(bounds.origin.x), static_cast<int>(bounds.origin.y), static_cast<int>(bounds.size.width),
          static_cast<int>(bounds.size.height)};
}

class GtkButtonControl : public platform::Button {
 public:
  GtkButtonControl(DialogWindow& window, const ControlSpec& layout) : window_(window), spec_(layout) {
    button_.set_label(layout.text);
    button_.set_visible(layout.visible);
    button_.signal_clicked().connect([this] {
      if (on_click_) window_.Post(on_click_);
    });
  }

  void SetText(const std::string& text) override { button_.set_label(text); }
  void SetEnabled(bool enabled) override { button_.set_sensitive(enabled); }
  void SetVisible(bool visible) override { button_.set_visible(visible); }
  void SetOnClick(platform::Handler handler) override { on_click_ = std::move(handler); }

  Gtk::Button& widget() { return button_; }
  const ControlSpec& layout() const { return spec_; }
  platform::ControlState State() {
    platform::ControlState state;
    state.name = spec_.name;
    state.kind = "button";
    state.visible = button_.get_visible();
    state.rect = WidgetRect(button_, spec_);
    state.text = button_.get_label();
    state.enabled = button_.get_sensitive();
    return state;
  }

 private:
  DialogWindow& window_;
  const ControlSpec& spec_;
  Gtk::Button button_;
  platform::Handler on_click_;
};

class GtkBarControl : public platform::ProgressBar {
 public:
  explicit GtkBarControl(const ControlSpec& layout)
      : spec_(layout), min_(layout.bar_min), max_(layout.bar_max), position_(layout.bar_position) {
    bar_.set_visible(layout.visible);
    Update();
  }

  void SetVisible(bool visible) override { bar_.set_visible(visible); }
  void SetMax(std::int32_t max) override {
    max_ = max < min_ ? min_ : max;
    Update();
  }
  void SetPosition(std::int32_t position) override {
    position_ = position;
    Update();
  }

  Gtk::ProgressBar& widget() { return bar_; }
  const ControlSpec& layout() const { return spec_; }
  platform::ControlState State() {
    platform::ControlState state;
    state.name = spec_.name;
    state.kind = "progress_bar";
    state.visible = bar_.get_visible();
    state.rect = WidgetRect(bar_, spec_);
    state.max = max_;
    state.position = std::clamp(position_, min_, max_);
    return state;
  }

 private:
  // Like the Windows control: the position is kept inside the range.
  void Update() {
    const std::int32_t position = std::clamp(position_, min_, max_);
    bar_.set_fraction(max_ > min_ ? static_cast<double>(position - min_) / (max_ - min_) : 0.0);
  }

  const ControlSpec& spec_;
  Gtk::ProgressBar bar_;
  std::int32_t min_, max_, position_;
};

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
  click->signal_pressed().connect([this](int, double x, double y) { pressed_ = ControlAt(x, y); });
  click->signal_released().connect([this](int, double x, double y) {
    // A click is a press and a release on the same control.
    GraphicControl* pressed = std::exchange(pressed_, nullptr);
    if (pressed && ControlAt(x, y) == pressed && pressed->on_click()) Post(pressed->on_click());
  });
  canvas_.add_controller(click);
  auto motion = Gtk::EventControllerMotion::create();
  motion->signal_motion().connect([this](double x, double y) {
    const GraphicControl* control = ControlAt(x, y);
    const bool hand = control && control->hand_cursor();
    if (hand == hand_shown_) return;
    hand_shown_ = hand;
    canvas_.set_cursor(hand ? "pointer" : "default");
  });
  canvas_.add_controller(motion);

  // Alt+F4 closes the dialog also where no window manager offers it.
  auto keys = Gtk::ShortcutController::create();
  keys->add_shortcut(Gtk::Shortcut::create(Gtk::ShortcutTrigger::parse_string("<Alt>F4"),
                                           Gtk::NamedAction::create("window.close")));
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
  graphics_.clear();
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
    app_.Dispatch(handler);
    return false;
  }));
}

platform::Label* DialogWindow::AddLabel(const ControlSpec& layout) {
  auto label = std::make_unique<GtkLabelControl>(*this, layout);
  GtkLabelControl* raw = label.get();
  graphics_.push_back(std::move(label));
  return raw;
}

platform::Picture* DialogWindow::AddPicture(const ControlSpec& layout) {
  auto picture = std::make_unique<GtkPictureControl>(*this, layout);
  GtkPictureControl* raw = picture.get();
  graphics_.push_back(std::move(picture));
  return raw;
}

void DialogWindow::Place(Gtk::Widget& widget, const ControlSpec& layout) {
  widget.set_size_request(layout.width, layout.height);
  fixed_.put(widget, layout.left, layout.top);
}

platform::Button* DialogWindow::AddButton(const ControlSpec& layout) {
  buttons_.push_back(std::make_unique<GtkButtonControl>(*this, layout));
  Place(buttons_.back()->widget(), layout);
  return buttons_.back().get();
}

platform::ProgressBar* DialogWindow::AddProgressBar(const ControlSpec& layout) {
  bars_.push_back(std::make_unique<GtkBarControl>(layout));
  Place(bars_.back()->widget(), layout);
  return bars_.back().get();
}

void DialogWindow::Show() {
  // Focus moves through the widgets in their order: make it the tab order.
  std::vector<std::pair<int, Gtk::Widget*>> order;
  for (const auto& b : buttons_) order.emplace_back(b->layout().tab_order, &b->widget());
  for (const auto& b : bars_) order.emplace_back(b->layout().tab_order, &b->widget());
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [tab, widget] : order)
    if (Gtk::Widget* last = fixed_.get_last_child(); last != widget) widget->insert_after(fixed_, *last);
  window_.present();
  // Focus goes to the first control in tab order that can take it.
  for (const auto& [tab, widget] : order)
    if (tab >= 0 && widget->get_visible() && widget->get_sensitive() && widget->grab_focus()) break;
  WriteStateFile();
}

void DialogWindow::Paint(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height) {
  SetSource(cr, spec_.background);
  cr->rectangle(0, 0, width, height);
  cr->fill();
  for (const auto& control : graphics_)
    if (control->visible()) control->Paint(cr);
}

GraphicControl* DialogWindow::ControlAt(double x, double y) const {
  for (auto it = graphics_.rbegin(); it != graphics_.rend(); ++it)
    if ((*it)->visible() && (*it)->Contains(x, y)) return it->get();
  return nullptr;
}

platform::DialogState DialogWindow::State() {
  platform::DialogState state;
  state.title = app_.Title();
  state.terminated = app_.Terminated();
  state.boxes = app_.boxes_shown();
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
  for (Gtk::Widget* child = fixed_.get_first_child(); child; child = child->get_next_sibling()) {
    for (const auto& b : buttons_)
      if (&b->widget() == child && b->layout().tab_order >= 0) state.tab_order.push_back(b->layout().name);
    for (const auto& b : bars_)
      if (&b->widget() == child && b->layout().tab_order >= 0) state.tab_order.push_back(b->layout().name);
  }
  for (const auto& control : graphics_) state.controls.push_back(control->State());
  for (const auto& button : buttons_) state.controls.push_back(button->State());
  for (const auto& bar : bars_) state.controls.push_back(bar->State());
  return state;
}

void DialogWindow::WriteStateFile() {
  if (state_file_) state_file_->Update(State());
}

}  // namespace sondar::gtk
