/*
 * Keeps a dialog entirely in memory so that tests can drive it and read it back. Control setters
 * just store values, and the window holds the controls by name. Clicks, closing and other actions
 * become functions in the application's queue, and they take effect when Run or ProcessMessages
 * takes them out and passes them to Dispatch. The system object checks its fakes on each call and
 * otherwise forwards to the real System. Windows report their destruction to the application and
 * HTTP clients may refer to the system's script, so the application and the system must outlive
 * what they create.
 */
#include "headless.h"

#include <cstdio>
#include <stdexcept>

#include "platform/error_box.h"

namespace sondar::headless {
namespace {

// Colours without a name here come out in hex. %06X sets a minimum width, not a maximum: 0x00FF00
// gives "#00FF00", while an unlisted system colour such as kSystemColor | 5 gives "#80000005",
// which still fits the buffer.
std::string ColorName(platform::Color c) {
  switch (c) {
    case platform::kColorWindowText:
      return "windowtext";
    case platform::kColorButtonFace:
      return "buttonface";
    case platform::kColorBlue:
      return "blue";
    case platform::kColorRed:
      return "red";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%06X", static_cast<unsigned>(c));
  return buf;
}

// Changes ASCII letters only, independent of the locale, so the bytes of other UTF-8 characters
// pass through untouched.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string s) {
  for (char& c : s) c = Lower(c);
  return s;
}

// Throws instead of returning null. QueueClick relies on that exception to move on from buttons to
// labels.
template <typename T>
T& Find(const std::map<std::string, std::unique_ptr<T>>& map, const std::string& name) {
  auto it = map.find(name);
  if (it == map.end()) throw std::out_of_range("no control " + name);
  return *it->second;
}

// A client driven by a test's script instead of a network.
class ScriptedHttpClient : public HttpClientWithHandlers {
 public:
  // Reads the system's script at each Get, so a test can change it between runs.
  explicit ScriptedHttpClient(const HttpScript& script) : script_(script) {}
  // The script answers only success or failure and reports progress through the handlers; it is
  // not given body, which therefore stays empty even on success. If the system's script has been
  // cleared since this client was created, the answer is false.
  bool Get(const std::string& url, std::string* body) override {
    body->clear();
    return script_ ? script_(url, handlers_) : false;
  }

 private:
  const HttpScript& script_;
};

}  // namespace

// The control keeps a reference to its spec, so the spec must outlive it. The history starts with
// the designed text, and SetText adds an entry even when the text is unchanged.
HeadlessLabel::HeadlessLabel(const platform::ControlSpec& s)
    : layout(s), text(s.text), font_color(s.font_color), visible(s.visible), history{s.text} {}
void HeadlessLabel::SetText(const std::string& t) {
  text = t;
  history.push_back(t);
}
void HeadlessLabel::SetFontColor(platform::Color c) { font_color = c; }
void HeadlessLabel::SetVisible(bool v) { visible = v; }
void HeadlessLabel::SetOnClick(platform::Handler h) { on_click = std::move(h); }

HeadlessButton::HeadlessButton(const platform::ControlSpec& s) : layout(s), text(s.text), visible(s.visible) {}
void HeadlessButton::SetText(const std::string& t) { text = t; }
void HeadlessButton::SetEnabled(bool e) { enabled = e; }
void HeadlessButton::SetVisible(bool v) { visible = v; }
void HeadlessButton::SetOnClick(platform::Handler h) { on_click = std::move(h); }

HeadlessPicture::HeadlessPicture(const platform::ControlSpec& s) : layout(s), visible(s.visible) {}
void HeadlessPicture::SetVisible(bool v) { visible = v; }
void HeadlessPicture::SetAnimate(bool a) { animate = a; }

HeadlessProgressBar::HeadlessProgressBar(const platform::ControlSpec& s)
    : layout(s), visible(s.visible), max(s.bar_max), position(s.bar_position) {}
void HeadlessProgressBar::SetVisible(bool v) { visible = v; }
void HeadlessProgressBar::SetMax(std::int32_t m) { max = m; }
void HeadlessProgressBar::SetPosition(std::int32_t p) { position = p; }

HeadlessWindow::HeadlessWindow(HeadlessApplication& app, const platform::FormSpec& s) : layout(s), app_(app) {}

// Clears the application's plain pointer to this window, so clicks dispatched later find null and
// are dropped.
HeadlessWindow::~HeadlessWindow() { app_.ForgetWindow(this); }

platform::Label* HeadlessWindow::AddLabel(const platform::ControlSpec& s) {
  // Names must be unique within the window: a second label of the same name would replace and
  // destroy the first, and Dump looks each name up by kind, labels first.
  order_.push_back(s.name);
  return (labels_[s.name] = std::make_unique<HeadlessLabel>(s)).get();
}
platform::Button* HeadlessWindow::AddButton(const platform::ControlSpec& s) {
  order_.push_back(s.name);
  HeadlessButton* button = (buttons_[s.name] = std::make_unique<HeadlessButton>(s)).get();
  // The control's address is its identity for the tab order; CanFocus and Focus compare against
  // the same pointer.
  children_.push_back(button);
  tab_order_.Add(s, button);
  return button;
}
platform::Picture* HeadlessWindow::AddPicture(const platform::ControlSpec& s) {
  order_.push_back(s.name);
  return (pictures_[s.name] = std::make_unique<HeadlessPicture>(s)).get();
}
platform::ProgressBar* HeadlessWindow::AddProgressBar(const platform::ControlSpec& s) {
  order_.push_back(s.name);
  HeadlessProgressBar* bar = (bars_[s.name] = std::make_unique<HeadlessProgressBar>(s)).get();
  children_.push_back(bar);
  tab_order_.Add(s, bar);
  return bar;
}
void HeadlessWindow::Show() {
  // The order is settled before the first focus is chosen, since that choice depends on it.
  tab_order_.Arrange(*this);
  shown = true;
  tab_order_.FocusFirst(*this);
}

// Moves a control to the end without duplicating it: with a, b, c, PutLast(a) leaves b, c, a.
void HeadlessWindow::PutLast(const void* control) {
  std::erase(children_, control);
  children_.push_back(control);
}
bool HeadlessWindow::CanFocus(const void* control) const {
  for (const auto& [name, b] : buttons_)
    if (b.get() == control) return b->visible && b->enabled;
  // Bars have no enabled state, so being visible is enough.
  for (const auto& [name, g] : bars_)
    if (g.get() == control) return g->visible;
  return false;
}
bool HeadlessWindow::Focus(const void* control) {
  for (const auto& [name, b] : buttons_)
    if (b.get() == control) focused = name;
  for (const auto& [name, g] : bars_)
    if (g.get() == control) focused = name;
  return true;
}

HeadlessLabel& HeadlessWindow::label(const std::string& name) const { return Find(labels_, name); }
HeadlessButton& HeadlessWindow::button(const std::string& name) const { return Find(buttons_, name); }
HeadlessPicture& HeadlessWindow::picture(const std::string& name) const { return Find(pictures_, name); }
HeadlessProgressBar& HeadlessWindow::bar(const std::string& name) const { return Find(bars_, name); }

// Hidden controls are listed too. A visible bar named B with maximum 10 and position 3 gives "B:
// visible max=10 position=3".
std::string HeadlessWindow::Dump() const {
  std::string out;
  auto flag = [](bool on, const char* yes, const char* no) { return std::string(on ? yes : no); };
  for (const std::string& name : order_) {
    std::string line = name + ":";
    if (auto it = labels_.find(name); it != labels_.end()) {
      const HeadlessLabel& l = *it->second;
      line += " text=\"" + l.text + "\" color=" + ColorName(l.font_color) + " " + flag(l.visible, "visible", "hidden");
    } else if (auto b = buttons_.find(name); b != buttons_.end()) {
      line += " text=\"" + b->second->text + "\" " + flag(b->second->visible, "visible", "hidden") + " " +
              flag(b->second->enabled, "enabled", "disabled");
    } else if (auto p = pictures_.find(name); p != pictures_.end()) {
      line += " " + flag(p->second->visible, "visible", "hidden") + " " + flag(p->second->animate, "animated", "still");
    } else if (auto g = bars_.find(name); g != bars_.end()) {
      line += " " + flag(g->second->visible, "visible", "hidden") + " max=" + std::to_string(g->second->max) +
              " position=" + std::to_string(g->second->position);
    }
    out += line + "\n";
  }
  return out;
}

void HeadlessApplication::Initialize() { initialized = true; }
void HeadlessApplication::SetMainFormOnTaskBar(bool on) { main_form_on_task_bar = on; }
void HeadlessApplication::SetTitle(const std::string& t) { title_ = t; }
std::string HeadlessApplication::Title() const { return title_; }

std::unique_ptr<platform::Window> HeadlessApplication::CreateMainWindow(const platform::FormSpec& layout) {
  // The caller owns the window; the application keeps only a plain pointer, which the window's
  // destructor resets.
  auto w = std::make_unique<HeadlessWindow>(*this, layout);
  window_ = w.get();
  return w;
}

void HeadlessApplication::ForgetWindow(HeadlessWindow* w) {
  // The comparison keeps the destruction of an older window from clearing the pointer to a newer
  // one.
  if (window_ == w) window_ = nullptr;
}

void HeadlessApplication::Dispatch(const std::function<void()>& action) { platform::RunHandler(*this, action); }

void HeadlessApplication::Run() {
  while (!terminated_ && !queue_.empty()) {
    // The action leaves the queue before it runs, because it may queue more or call
    // ProcessMessages itself, and must not be found there again.
    std::function<void()> action = std::move(queue_.front());
    queue_.pop_front();
    Dispatch(action);
  }
}

void HeadlessApplication::ProcessMessages() {
  ++process_messages_calls;
  // Runs before the loop, so whatever the hook queues is dispatched within this same call.
  if (on_process_messages) on_process_messages();
  // Unlike Run, this goes on after a close: with a close and then a click queued, Run leaves the
  // click waiting, while this dispatches both.
  while (!queue_.empty()) {
    std::function<void()> action = std::move(queue_.front());
    queue_.pop_front();
    Dispatch(action);
  }
}

bool HeadlessApplication::Terminated() const { return terminated_; }

void HeadlessApplication::ShowException(const std::string& text) { boxes.push_back({title_, text, true}); }

void HeadlessApplication::MessageBox(const std::string& text) { boxes.push_back({title_, text, false}); }

void HeadlessApplication::QueueClick(const std::string& name) {
  // The name is looked up at dispatch, so the click meets the control as earlier queued actions
  // left it.
  queue_.push_back([this, name] {
    if (!window_) return;
    try {
      HeadlessButton& b = window_->button(name);
      if (b.visible && b.enabled && b.on_click) b.on_click();
      return;
    } catch (const std::out_of_range&) {
    }
    // For a name that no label has either, this throws, and the exception goes to RunHandler
    // through Dispatch.
    HeadlessLabel& l = window_->label(name);
    if (l.visible && l.on_click) l.on_click();
  });
}

void HeadlessApplication::QueueClose() {
  queue_.push_back([this] { terminated_ = true; });
}

void HeadlessApplication::Queue(std::function<void()> action) { queue_.push_back(std::move(action)); }

HeadlessSystem::HeadlessSystem(platform::System& real) : real_(real) {}

std::string HeadlessSystem::TempDir() { return real_.TempDir(); }
bool HeadlessSystem::DeleteFile(const std::string& path) { return real_.DeleteFile(path); }
bool HeadlessSystem::FileExists(const std::string& path) { return real_.FileExists(path); }

std::string_view HeadlessSystem::Resource(const std::string& name) {
  // Both sides are lowered, so the letter case of the test's key doesn't matter. The returned view
  // points into the map's string and holds only while that entry is unchanged.
  for (const auto& [key, bytes] : resources)
    if (LowerText(key) == LowerText(name)) return bytes;
  return real_.Resource(name);
}

void HeadlessSystem::WriteFile(const std::string& path, std::string_view bytes) {
  if (fail_resource_write) throw std::runtime_error("Cannot create file \"" + path + "\". Permission denied");
  real_.WriteFile(path, bytes);
}

platform::ProcessHandle HeadlessSystem::Launch(const std::string& file, const std::string& params) {
  platform::ProcessHandle h = platform::kNoProcess;
  // An injected failure takes precedence over a fake probe when both are set.
  if (fail_probe_start) {
    h = platform::kNoProcess;
  } else if (fake_probe) {
    // Fake launches share one handle value and one counter, so a new launch starts the count
    // again.
    fake_reads_ = 0;
    h = kFakeProcess;
  } else {
    h = real_.Launch(file, params);
  }
  // Failed starts are recorded as well, with kNoProcess as their handle.
  launches.push_back({file, params, h});
  return h;
}

std::uint32_t HeadlessSystem::ExitStatus(platform::ProcessHandle process) {
  if (process != kFakeProcess) return real_.ExitStatus(process);
  // With running_reads = 2, the first two reads see 0 and 1 and answer kStillActive; the third
  // sees 2 and gets the exit code. fake_probe must stay set for as long as the fake handle is
  // read.
  if (fake_reads_++ < fake_probe->running_reads) return platform::kStillActive;
  return fake_probe->exit_code;
}

void HeadlessSystem::Release(platform::ProcessHandle process) {
  ++released;
  // The fake handle counts as released but must not reach the real system, which never issued it.
  if (process != kFakeProcess) real_.Release(process);
}

std::optional<std::string> HeadlessSystem::LocalAddress() {
  if (local_address) return *local_address;
  return real_.LocalAddress();
}

void HeadlessSystem::OpenUrl(const std::string& url) { opened_urls.push_back(url); }

std::int64_t HeadlessSystem::NowMs() { return clock ? clock() : real_.NowMs(); }

void HeadlessSystem::SetClock(std::int64_t ms) {
  // Time stands still at ms until the clock is set again.
  clock = [ms] { return ms; };
}

std::unique_ptr<platform::HttpClient> HeadlessSystem::CreateHttpClient(const platform::HttpClientSpec& layout) {
  // The choice is made at creation: a script set later does not affect a real client that already
  // exists. The client refers to http_script itself, not to a copy.
  if (http_script) return std::make_unique<ScriptedHttpClient>(http_script);
  return real_.CreateHttpClient(layout);
}

}  // namespace sondar::headless
