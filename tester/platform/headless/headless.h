// The headless backend: a test double of the platform layer. Every control's
// state can be read, window messages are queued and "pumped" by the code under
// test, the clock can be set, and chosen operations can be made to fail. The
// operating-system operations that are not faked go to a real System.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/tab_order.h"
#include "work_progress.h"

namespace sondar::headless {

class HeadlessApplication;

class HeadlessLabel : public platform::Label {
 public:
  explicit HeadlessLabel(const platform::ControlSpec& layout);
  void SetText(const std::string& text) override;
  void SetFontColor(platform::Color color) override;
  void SetVisible(bool visible) override;
  void SetOnClick(platform::Handler handler) override;

  const platform::ControlSpec& layout;
  std::string text;
  platform::Color font_color;
  bool visible;
  std::vector<std::string> history;  // every text set, in order, from creation on
  platform::Handler on_click;
};

class HeadlessButton : public platform::Button {
 public:
  explicit HeadlessButton(const platform::ControlSpec& layout);
  void SetText(const std::string& text) override;
  void SetEnabled(bool enabled) override;
  void SetVisible(bool visible) override;
  void SetOnClick(platform::Handler handler) override;

  const platform::ControlSpec& layout;
  std::string text;
  bool enabled = true;
  bool visible;
  platform::Handler on_click;
};

class HeadlessPicture : public platform::Picture {
 public:
  explicit HeadlessPicture(const platform::ControlSpec& layout);
  void SetVisible(bool visible) override;
  void SetAnimate(bool animate) override;

  const platform::ControlSpec& layout;
  bool visible;
  bool animate = false;
};

class HeadlessProgressBar : public platform::ProgressBar {
 public:
  explicit HeadlessProgressBar(const platform::ControlSpec& layout);
  void SetVisible(bool visible) override;
  void SetMax(std::int32_t max) override;
  void SetPosition(std::int32_t position) override;

  const platform::ControlSpec& layout;
  bool visible;
  std::int32_t max;
  std::int32_t position;
};

class HeadlessWindow : public platform::Window, private platform::TabHost {
 public:
  HeadlessWindow(HeadlessApplication& app, const platform::FormSpec& layout);
  ~HeadlessWindow() override;
  platform::Label* AddLabel(const platform::ControlSpec& layout) override;
  platform::Button* AddButton(const platform::ControlSpec& layout) override;
  platform::Picture* AddPicture(const platform::ControlSpec& layout) override;
  platform::ProgressBar* AddProgressBar(const platform::ControlSpec& layout) override;
  void Show() override;

  /// Controls by field name; throw std::out_of_range for an unknown name.
  HeadlessLabel& label(const std::string& name) const;
  HeadlessButton& button(const std::string& name) const;
  HeadlessPicture& picture(const std::string& name) const;
  HeadlessProgressBar& bar(const std::string& name) const;
  /// Every control's state, one line per control in creation order.
  std::string Dump() const;
  /// The controls that take focus, in the order the keyboard walks them.
  std::vector<std::string> TabWalk() const { return tab_order_.Names(children_); }

  const platform::FormSpec& layout;
  bool shown = false;
  std::string focused;  // the control that has the focus, by name

 private:
  void PutLast(const void* control) override;
  bool CanFocus(const void* control) const override;
  bool Focus(const void* control) override;

  HeadlessApplication& app_;
  std::vector<std::string> order_;
  std::vector<const void*> children_;  // buttons and bars, in focus order
  platform::TabOrder tab_order_;
  std::map<std::string, std::unique_ptr<HeadlessLabel>> labels_;
  std::map<std::string, std::unique_ptr<HeadlessButton>> buttons_;
  std::map<std::string, std::unique_ptr<HeadlessPicture>> pictures_;
  std::map<std::string, std::unique_ptr<HeadlessProgressBar>> bars_;
};

/// A message box or error box that was shown.
struct ShownBox {
  std::string caption;
  std::string text;
  bool error_icon;
};

class HeadlessApplication : public platform::Application {
 public:
  void Initialize() override;
  void SetMainFormOnTaskBar(bool on) override;
  void SetTitle(const std::string& title) override;
  std::string Title() const override;
  std::unique_ptr<platform::Window> CreateMainWindow(const platform::FormSpec& layout) override;
  /// Dispatches queued messages until the window is closed or none are left
  /// (with no user at the keyboard nothing else would ever come).
  void Run() override;
  void ProcessMessages() override;
  bool Terminated() const override;
  void ShowException(const std::string& text) override;
  void MessageBox(const std::string& text) override;

  /// Queues a click on the named button or label; like a real click it is
  /// dropped at dispatch if the control is hidden or (a button) disabled.
  void QueueClick(const std::string& name);
  /// Queues closing the dialog.
  void QueueClose();
  /// Queues any action, run when messages are next dispatched.
  void Queue(std::function<void()> action);

  /// The main window (nullptr before CreateMainWindow).
  HeadlessWindow* window() const { return window_; }
  void ForgetWindow(HeadlessWindow* w);

  bool initialized = false;
  bool main_form_on_task_bar = false;
  std::vector<ShownBox> boxes;  // message and error boxes, in order
  int process_messages_calls = 0;
  /// Called at every ProcessMessages, before the queue is dispatched.
  std::function<void()> on_process_messages;

 private:
  void Dispatch(const std::function<void()>& action);

  std::string title_;
  bool terminated_ = false;
  std::deque<std::function<void()>> queue_;
  HeadlessWindow* window_ = nullptr;
};

/// Stands in for a started probe: reports "still running" for a number of
/// reads, then an exit code.
struct FakeProbe {
  std::uint64_t running_reads = 0;
  std::uint32_t exit_code = 0;
};

/// An HTTP client whose transfer is a test's function: it gets the client's
/// notification handlers and answers like Get.
using HttpScriptHandlers = WorkHandlers;
using HttpScript = std::function<bool(const std::string& url, const HttpScriptHandlers&)>;

class HeadlessSystem : public platform::System {
 public:
  /// real: where operations that are not faked go (must outlive this).
  explicit HeadlessSystem(platform::System& real);

  std::string TempDir() override;
  bool DeleteFile(const std::string& path) override;
  bool FileExists(const std::string& path) override;
  std::string_view Resource(const std::string& name) override;
  void WriteFile(const std::string& path, std::string_view bytes) override;
  platform::ProcessHandle Launch(const std::string& file, const std::string& params) override;
  std::uint32_t ExitStatus(platform::ProcessHandle process) override;
  void Release(platform::ProcessHandle process) override;
  std::optional<std::string> LocalAddress() override;
  /// Records the URL; never starts a browser.
  void OpenUrl(const std::string& url) override;
  std::int64_t NowMs() override;
  std::unique_ptr<platform::HttpClient> CreateHttpClient(const platform::HttpClientSpec& layout) override;

  // Fakes and injected failures.
  std::map<std::string, std::string> resources;  // found before the real ones, letter case ignored
  bool fail_resource_write = false;              // WriteFile throws
  bool fail_probe_start = false;                 // Launch answers kNoProcess
  std::optional<FakeProbe> fake_probe;           // Launch starts no process
  std::optional<std::string> local_address;      // instead of the real lookup
  std::function<std::int64_t()> clock;           // instead of the real clock
  HttpScript http_script;                        // instead of the real client

  /// Sets the clock to a fixed time.
  void SetClock(std::int64_t ms);

  // What happened.
  std::vector<std::string> opened_urls;
  struct LaunchRecord {
    std::string file, params;
    platform::ProcessHandle process;
  };
  std::vector<LaunchRecord> launches;
  int released = 0;

 private:
  platform::System& real_;
  std::uint64_t fake_reads_ = 0;
};

constexpr platform::ProcessHandle kFakeProcess = ~platform::ProcessHandle{0};

}  // namespace sondar::headless
