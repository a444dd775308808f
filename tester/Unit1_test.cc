/*
 * Drives the tester's dialog on a headless backend and checks what a user would notice: label
 * texts with their history, colours, visibility, message boxes, started probes and opened pages. A
 * fixture supplies a fake probe, a fixed address and a scripted download; a test adjusts these,
 * creates the form, queues a click and pumps the message loop until the run is over. Checks or
 * input needed in the middle of a run hook into message processing or into the download script.
 * ProbePath, ProbeParams and ProbeExitCode are globals that outlive a form, so a test relying on
 * them must set them or complete a run first.
 */
#include "Unit1.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "form_layout.h"
#include "platform/headless/headless.h"
#include "system_posix.h"
#include "test_http_server.h"

namespace sondar {
namespace {

using headless::FakeProbe;
using headless::HeadlessApplication;
using headless::HeadlessSystem;
using headless::HeadlessWindow;
using headless::HttpScriptHandlers;
using platform::kColorBlue;
using platform::kColorRed;
using platform::kColorWindowText;
using platform::WorkMode;
using std::string;
using std::vector;

// Label texts are compared whole, so the wording, the prefix and the UTF-8 bytes must match what
// the form sets.
const string kNotActiveUdp = "UDP: ALG není aktivní, blahopřejeme";
const string kNotActiveTcp = "TCP: ALG není aktivní, blahopřejeme";
const string kActiveUdp = "UDP: ALG je aktivní, pokuste se ho vypnout";
const string kActiveTcp = "TCP: ALG je aktivní, pokuste se ho vypnout";
// These differ from the designed texts "UDP: nezjištěno" and "TCP: nezjištěno", which lets a test
// tell a probe that ended without a verdict from one that never ran.
const string kUnknownUdp = "udp: nezjištěno :-) ";
const string kUnknownTcp = "tcp: nezjištěno :-) ";

// A dialog on the headless backend. The probe, the address lookup and the
// download are faked unless a test asks for the real ones.
struct DialogTest : ::testing::Test {
  DialogTest() {
    // Another test stores the probe as "Resource_sipalg" and it is found as well, so the lookup
    // must not depend on upper or lower case.
    sys.resources["RESOURCE_SIPALG"] = "#!/bin/sh\nexit 11\n";
    // The second number is the exit code; the first sets how long the fake goes on reporting that
    // it still runs, 0 being the shortest.
    sys.fake_probe = FakeProbe{2, 11};
    sys.local_address = "198.51.100.7";
    // Records the address and reports failure without calling any handler, so by default a run has
    // a download attempt but no progress and no rate.
    sys.http_script = [this](const string& url, const HttpScriptHandlers&) {
      downloads.push_back(url);
      return false;
    };
    // Open() builds the form directly instead of going through RunTester, so the fixture supplies
    // the title itself.
    app.SetTitle(kApplicationTitle);
  }

  // Separate from the constructor so that a test can change settings and fakes first. A second
  // call replaces the form, so w has to be fetched again; a pointer to the earlier window must not
  // be used after that.
  void Open() {
    form = std::make_unique<TForm1>(app, sys, settings);
    w = app.window();
  }

  // One press of the button, pumped until the run is over.
  void Press() {
    // Going through the queue instead of calling Button1Click directly keeps the rule that a
    // disabled or hidden button ignores its click.
    app.QueueClick("Button1");
    app.Run();
  }

  testing::ScratchDir scratch;
  // Member order matters here: real needs the path of scratch, and sys needs real.
  posix::PosixSystem real{{}, scratch.path()};
  HeadlessSystem sys{real};
  HeadlessApplication app;
  TesterSettings settings{"192.0.2.1", "http://speed.test.invalid/X-Lite_Win32_1104o_56125_100106.rar",
                          "http://help.test.invalid/ustredna/help/index.php/Sip_alg",
                          "http://probe.test.invalid/wiki/dovrik/Kelvaro", "http://maker.test.invalid/"};
  vector<string> downloads;
  // Declared after sys and app because the form holds references to both: members are destroyed in
  // reverse order, so the form goes first.
  std::unique_ptr<TForm1> form;
  HeadlessWindow* w = nullptr;
};

TEST_F(DialogTest, StartUpShowsTheRestingDialog) {
  // Checked from inside the message loop, while the dialog exists.
  bool checked = false;
  // Queued before RunTester creates the window, so the window is looked up inside the task. The
  // flag checked catches the case that the task never runs, which would otherwise let the test
  // pass without a single check.
  app.Queue([&] {
    HeadlessWindow& d = *app.window();
    checked = true;
    EXPECT_TRUE(d.shown);
    EXPECT_STREQ(d.layout.caption, "Sondar");
    EXPECT_EQ(d.label("Label1").text, "");
    // The history starts with the designed text; the empty entry after it is the work of
    // FormCreate.
    EXPECT_EQ(d.label("Label1").history, (vector<string>{"*********", ""}));
    EXPECT_EQ(d.label("Label_udp").text, "UDP: nezjištěno");
    EXPECT_EQ(d.label("Label_tcp").text, "TCP: nezjištěno");
    EXPECT_EQ(d.label("Label2").text, "IP: nezjištěno");
    EXPECT_EQ(d.label("Label_rychlost").text, "Rychlost: nezjištěno");
    EXPECT_EQ(d.button("Button1").text, "Testování");
    EXPECT_TRUE(d.button("Button1").enabled);
    EXPECT_TRUE(d.button("Button1").visible);
    EXPECT_FALSE(d.button("Button_web").visible);
    EXPECT_FALSE(d.picture("Image_ok").visible);
    EXPECT_FALSE(d.picture("Image_ko").visible);
    EXPECT_FALSE(d.bar("ProgressBar1").visible);
    EXPECT_FALSE(d.picture("Image1").visible);
    EXPECT_FALSE(d.picture("Image1").animate);
    EXPECT_TRUE(d.picture("Image2").visible);
    EXPECT_EQ(d.label("Label3").font_color, kColorBlue);
    EXPECT_EQ(d.label("Label4").font_color, kColorBlue);
    EXPECT_EQ(d.label("Label_udp").font_color, kColorWindowText);
  });
  RunTester(app, sys, settings);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(app.initialized);
  EXPECT_TRUE(app.main_form_on_task_bar);
  EXPECT_EQ(app.Title(), "Brenvik Sondar");
  EXPECT_TRUE(app.boxes.empty());
}

TEST_F(DialogTest, FormDescriptionIsTheDesignedOne) {
  const platform::FormSpec& f = MainFormSpec();
  EXPECT_EQ(f.client_width, 403);
  EXPECT_EQ(f.client_height, 301);
  EXPECT_STREQ(f.font.name, "Tahoma");
  EXPECT_EQ(f.font.height, -11);
  EXPECT_TRUE(f.fixed_dialog_border);
  EXPECT_FALSE(f.minimize_box || f.maximize_box || f.scaled);
  vector<string> order;
  for (const platform::ControlSpec& c : f.controls) order.push_back(c.name);
  // This is the order of the form description, not that of the fields in TForm1, where Button1
  // comes first.
  EXPECT_EQ(order,
            (vector<string>{"Image1", "Image2", "Label1", "Label_udp", "Label_tcp", "Label2", "Image_ko", "Image_ok",
                            "Label3", "Label4", "Label_rychlost", "Button1", "Button_web", "ProgressBar1"}));
  EXPECT_EQ(FindControl("Button1")->tab_order, 0);
  EXPECT_EQ(FindControl("Button_web")->tab_order, 1);
  EXPECT_EQ(FindControl("ProgressBar1")->tab_order, 2);
  EXPECT_EQ(FindControl("Label3")->cursor, platform::Cursor::kHandPoint);
  EXPECT_STREQ(FindControl("Label3")->text, "Program je freeware, k detekci využívá skript  Dovrik");
  EXPECT_STREQ(HttpSpec().user_agent, "Mozilla/3.0 (compatible; Indy Library)");
  EXPECT_EQ(HttpSpec().block_size, 32768);
}

struct OutcomeRow {
  // In the four codes with a verdict the first digit stands for UDP and the second for TCP, 1
  // meaning not active and 2 active: 12 is UDP not active, TCP active. Other codes count as
  // unknown, even 13 or 31 with one familiar digit.
  std::uint32_t code;
  string tcp;
  platform::Color tcp_color;
  string udp;
  platform::Color udp_color;
  // The help button goes with every row but 11. The sad face needs at least one active verdict, so
  // an unknown outcome shows the button with neither face.
  bool help_button, sad_face, happy_face;
};

// Names the row in test listings by its exit code alone.
void PrintTo(const OutcomeRow& row, std::ostream* os) { *os << "exit code " << row.code; }

// Runs the same scenario once per row; each row gets a fresh fixture, so counts such as downloads
// and released start at zero.
class OutcomeTest : public DialogTest, public ::testing::WithParamInterface<OutcomeRow> {};

TEST_P(OutcomeTest, RunShowsTheRowOfTheExitCode) {
  const OutcomeRow& row = GetParam();
  Open();
  // A previous run of the opposite kind: nothing is reset at the start.
  sys.fake_probe = FakeProbe{0, row.code == 11 ? 22u : 11u};
  // Leaves the opposite picture behind: before row 11 the sad face, red texts and the help button
  // are showing, before the other rows the happy face and blue texts. The second run must
  // therefore undo them, not merely set its own.
  Press();

  if (row.code == platform::kStillActive) {
    // The probe never ends by itself; closing the dialog ends the wait.
    sys.fake_probe = FakeProbe{~0ull, 0};
    // The order counts: the click starts the run, and the close is then met inside its wait for
    // the probe. Without the close that wait would not end, as this fake keeps running.
    app.QueueClick("Button1");
    app.QueueClose();
    app.Run();
    EXPECT_TRUE(app.Terminated());
  } else {
    sys.fake_probe = FakeProbe{3, row.code};
    // Drops the entries of the first run, so that the list below holds the second run alone.
    w->label("Label1").history.clear();
    Press();
    // A fake count of 3 gives four waiting lines, because the text is set once more than the
    // count. Setting an equal text again still adds an entry. The empty entry marks the end of the
    // wait, before the speed test begins.
    EXPECT_EQ(
        w->label("Label1").history,
        (vector<string>{"Inicializace", "Testuji sip alg", "Testuji sip alg, prosim strpeni",
                        "Testuji sip alg, prosim strpeni", "Testuji sip alg, prosim strpeni",
                        "Testuji sip alg, prosim strpeni", "", "Testuji rychlost downloadu", "Testování dokončeno"}));
  }
  EXPECT_EQ(ProbeExitCode, row.code);
  EXPECT_EQ(w->label("Label_tcp").text, row.tcp);
  EXPECT_EQ(w->label("Label_tcp").font_color, row.tcp_color);
  EXPECT_EQ(w->label("Label_udp").text, row.udp);
  EXPECT_EQ(w->label("Label_udp").font_color, row.udp_color);
  EXPECT_EQ(w->button("Button_web").visible, row.help_button);
  EXPECT_EQ(w->picture("Image_ko").visible, row.sad_face);
  EXPECT_EQ(w->picture("Image_ok").visible, row.happy_face);

  // The rest of the run and the resting state, whatever the outcome.
  EXPECT_EQ(w->label("Label1").text, "Testování dokončeno");
  EXPECT_EQ(w->label("Label2").text, "198.51.100.7");
  // One download for each of the two runs, also when the dialog was closed during the second.
  EXPECT_EQ(downloads.size(), 2u);
  EXPECT_EQ(w->button("Button1").text, "Testovat znovu");
  EXPECT_TRUE(w->button("Button1").enabled);
  EXPECT_FALSE(w->picture("Image1").visible);
  EXPECT_FALSE(w->picture("Image1").animate);
  EXPECT_TRUE(w->picture("Image2").visible);
  // One process handle released per run; the run whose wait was cut short by closing gives up its
  // handle too.
  EXPECT_EQ(sys.released, 2);
  EXPECT_FALSE(sys.FileExists(ProbePath));
  EXPECT_TRUE(app.boxes.empty());
}

// Builds the row for a code without a verdict: both texts unknown in the default colour, the help
// button shown, no face.
const OutcomeRow UnknownOutcome(std::uint32_t code) {
  return {code, kUnknownTcp, kColorWindowText, kUnknownUdp, kColorWindowText, true, false, false};
}

// The name of each case is built from its code, and googletest requires unique names, so a code
// may appear only once in this list.
INSTANTIATE_TEST_SUITE_P(
    ExitCodes, OutcomeTest,
    ::testing::Values(OutcomeRow{11, kNotActiveTcp, kColorBlue, kNotActiveUdp, kColorBlue, false, false, true},
                      OutcomeRow{12, kActiveTcp, kColorRed, kNotActiveUdp, kColorBlue, true, true, false},
                      OutcomeRow{21, kNotActiveTcp, kColorBlue, kActiveUdp, kColorRed, true, true, false},
                      OutcomeRow{22, kActiveTcp, kColorRed, kActiveUdp, kColorRed, true, true, false},
                      UnknownOutcome(1), UnknownOutcome(0), UnknownOutcome(13), UnknownOutcome(14), UnknownOutcome(23),
                      UnknownOutcome(24), UnknownOutcome(31), UnknownOutcome(32), UnknownOutcome(34),
                      UnknownOutcome(41), UnknownOutcome(42), UnknownOutcome(43), UnknownOutcome(44),
                      UnknownOutcome(112), UnknownOutcome(platform::kStillActive)),
    [](const ::testing::TestParamInfo<OutcomeRow>& p) { return "code" + std::to_string(p.param.code); });

TEST_F(DialogTest, ProbeIsWrittenAndStartedWithItsParameters) {
  Open();
  string written;
  // Look at the file while the probe "runs".
  app.on_process_messages = [&] {
    // Message processing happens repeatedly during the wait; only the first successful read is
    // kept. The file has to be read here because the run deletes it before it ends.
    if (written.empty()) {
      std::ifstream in(ProbePath, std::ios::binary);
      written.assign(std::istreambuf_iterator<char>(in), {});
    }
  };
  Press();
  EXPECT_EQ(ProbePath, sys.TempDir() + "kelvaro.exe");
  // The parameter string starts with a blank, and the launch receives it unchanged.
  EXPECT_EQ(ProbeParams, " -n -si 192.0.2.1");
  ASSERT_EQ(sys.launches.size(), 1u);
  EXPECT_EQ(sys.launches[0].file, ProbePath);
  EXPECT_EQ(sys.launches[0].params, " -n -si 192.0.2.1");
  EXPECT_EQ(written, "#!/bin/sh\nexit 11\n");
  EXPECT_FALSE(sys.FileExists(ProbePath));
  EXPECT_EQ(downloads, vector<string>{settings.SpeedTestUrl});
}

TEST_F(DialogTest, ProbeThatCannotStartShowsErrorAndKeepsTheOutcome) {
  Open();
  sys.fail_probe_start = true;
  // A value that no run here produces. If the outcome were evaluated after the failed start, this
  // code would count as unknown and change both labels and the help button.
  ProbeExitCode = 4242;
  Press();
  ASSERT_EQ(app.boxes.size(), 1u);
  EXPECT_EQ(app.boxes[0].caption, "Brenvik Sondar");
  EXPECT_EQ(app.boxes[0].text, "Error!");
  EXPECT_FALSE(app.boxes[0].error_icon);
  EXPECT_EQ(ProbeExitCode, 4242u);
  EXPECT_EQ(w->label("Label_udp").text, "UDP: nezjištěno");
  EXPECT_EQ(w->label("Label_tcp").text, "TCP: nezjištěno");
  EXPECT_FALSE(w->button("Button_web").visible);
  EXPECT_FALSE(w->picture("Image_ok").visible || w->picture("Image_ko").visible);
  // "Testuji sip alg" stays until the speed test begins.
  EXPECT_EQ(w->label("Label1").history, (vector<string>{"*********", "", "Inicializace", "Testuji sip alg",
                                                        "Testuji rychlost downloadu", "Testování dokončeno"}));
  // No process was started, so there is no handle to release; the probe file is removed all the
  // same.
  EXPECT_EQ(sys.released, 0);
  EXPECT_FALSE(sys.FileExists(ProbePath));
  EXPECT_EQ(w->label("Label2").text, "198.51.100.7");
  EXPECT_EQ(w->button("Button1").text, "Testovat znovu");
}

TEST_F(DialogTest, ProbeThatCannotBeWrittenStopsTheRunInItsRunningState) {
  // Both passes share one fixture. The write failure stays switched on in the second pass, so the
  // message naming the resource also shows that the lookup comes before the write.
  for (const bool missing_resource : {false, true}) {
    SCOPED_TRACE(missing_resource ? "no resource" : "write fails");
    app.boxes.clear();
    if (missing_resource) {
      sys.resources.clear();
    } else {
      sys.fail_resource_write = true;
    }
    Open();
    Press();
    ASSERT_EQ(app.boxes.size(), 1u);
    EXPECT_EQ(app.boxes[0].caption, "Brenvik Sondar");
    EXPECT_TRUE(app.boxes[0].error_icon);
    EXPECT_NE(app.boxes[0].text.find(missing_resource ? "Resource_sipalg" : "kelvaro.exe"), string::npos)
        << app.boxes[0].text;
    EXPECT_TRUE(sys.launches.empty());
    EXPECT_TRUE(downloads.empty());
    EXPECT_FALSE(app.Terminated());
    // The failure leaves the handler before the resting state is restored: the button stays
    // disabled, the animation goes on and the status line keeps its first text.
    EXPECT_FALSE(w->button("Button1").enabled);
    EXPECT_TRUE(w->picture("Image1").visible);
    EXPECT_TRUE(w->picture("Image1").animate);
    EXPECT_FALSE(w->picture("Image2").visible);
    EXPECT_EQ(w->label("Label1").text, "Inicializace");
    EXPECT_EQ(w->button("Button1").text, "Testování");

    // The dialog lives on: links work, the disabled button starts nothing.
    app.QueueClick("Label4");
    app.QueueClick("Button1");
    app.Run();
    EXPECT_EQ(sys.opened_urls, vector<string>{settings.MakerHomeUrl});
    EXPECT_EQ(app.boxes.size(), 1u);
    // The list belongs to sys, which outlives the form, so it is emptied for the next pass to
    // compare it whole.
    sys.opened_urls.clear();
  }
}

TEST_F(DialogTest, ClosingWhileTheRealProbeRunsEndsTheWaitButNotTheRun) {
  // A stand-in probe that runs until the test lets it go (at most 20 s).
  sys.fake_probe.reset();
  sys.resources.clear();
  // The marker files are named after $0, the script's own path, so the test finds them beside
  // ProbePath: .started is made by the script, .go by the test, and .done tells that the script
  // reached its end.
  sys.resources["Resource_sipalg"] =
      "#!/bin/sh\n: > \"$0.started\"\n"
      "for i in $(seq 400); do [ -e \"$0.go\" ] && break; sleep 0.05; done\n: > \"$0.done\"\nexit 11\n";
  Open();
  // The user closes the dialog once the probe is under way.
  app.on_process_messages = [&] {
    // Holds up the form's wait until the script has really begun, for at most 1000 × 10 ms = 10 s,
    // so that the close cannot arrive before there is a running process.
    for (int i = 0; i < 1000 && !sys.FileExists(ProbePath + ".started"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The hook is called again later in the run, for instance by further message processing; once
    // the close has been handled it queues no other.
    if (!app.Terminated()) app.QueueClose();
  };
  app.QueueClick("Button1");
  app.Run();
  unlink((ProbePath + ".started").c_str());

  EXPECT_TRUE(app.Terminated());
  // The script would end with 11, which shows both as not active. The still-running status and the
  // unknown texts show that the form stopped waiting without a result.
  EXPECT_EQ(ProbeExitCode, platform::kStillActive);
  EXPECT_EQ(w->label("Label_udp").text, kUnknownUdp);
  EXPECT_EQ(w->label("Label_tcp").text, kUnknownTcp);
  EXPECT_TRUE(w->button("Button_web").visible);
  EXPECT_EQ(w->label("Label2").text, "198.51.100.7");
  EXPECT_EQ(downloads.size(), 1u);
  EXPECT_EQ(w->label("Label1").text, "Testování dokončeno");
  EXPECT_EQ(w->button("Button1").text, "Testovat znovu");

  // The probe itself was not stopped, and once it ends it is reaped: no
  // zombie stays behind while the tester lives on.
  ASSERT_EQ(sys.launches.size(), 1u);
  // On the POSIX backend the process handle carries the process id, which the checks below rely
  // on.
  const auto pid = static_cast<pid_t>(sys.launches[0].process);
  // Stops the test before kill if there is no real process: an id of 0 or below would address a
  // process group instead of the probe.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(kill(pid, 0), 0);
  std::ofstream(ProbePath + ".go").put('\n');
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = kill(pid, 0) != 0;  // a zombie would still answer
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the probe was not reaped";
  EXPECT_TRUE(sys.FileExists(ProbePath + ".done")) << "the probe did not run to its end";
  // The run deletes only the probe file itself, so the markers made for this test are removed by
  // the test.
  unlink((ProbePath + ".go").c_str());
  unlink((ProbePath + ".done").c_str());
}

TEST_F(DialogTest, TempDirThatCannotBeMadeStopsTheRunInItsRunningState) {
  // The private directory would go under a plain file: mkdir fails, also for root.
  const string plain_file = scratch.path() + "/plain-file";
  std::ofstream(plain_file).put('x');
  // A second system is needed because the fixture's own is already tied to the usable scratch
  // directory. The locals are destroyed in reverse order, so the dialog goes before the systems it
  // refers to.
  posix::PosixSystem broken_real{{}, plain_file};
  HeadlessSystem broken{broken_real};
  broken.resources = sys.resources;
  broken.fake_probe = FakeProbe{0, 11};
  TForm1 dialog(app, broken, settings);
  w = app.window();
  Press();
  ASSERT_EQ(app.boxes.size(), 1u);
  EXPECT_EQ(app.boxes[0].caption, "Brenvik Sondar");
  EXPECT_TRUE(app.boxes[0].error_icon);
  EXPECT_NE(app.boxes[0].text.find("Cannot create directory"), string::npos) << app.boxes[0].text;
  EXPECT_TRUE(broken.launches.empty());
  EXPECT_TRUE(downloads.empty());
  EXPECT_FALSE(w->button("Button1").enabled);
  EXPECT_TRUE(w->picture("Image1").visible);
  EXPECT_TRUE(w->picture("Image1").animate);
  EXPECT_FALSE(w->picture("Image2").visible);
  EXPECT_EQ(w->label("Label1").text, "Inicializace");
}

TEST_F(DialogTest, LinksOpenTheirPagesAlsoDuringARun) {
  Open();
  app.QueueClick("Label3");
  app.QueueClick("Label4");
  app.QueueClick("Button_web");  // hidden at start: the click goes nowhere
  app.Run();
  EXPECT_EQ(sys.opened_urls, (vector<string>{settings.ProbeHomeUrl, settings.MakerHomeUrl}));

  // During the wait for the probe, a queued click is handled at once.
  sys.opened_urls.clear();
  // Exit code 12 is chosen because its outcome shows the help button, which the last part of this
  // test clicks.
  sys.fake_probe = FakeProbe{5, 12};
  vector<string> status_at_open;
  const int calls_before = app.process_messages_calls;
  app.on_process_messages = [&, calls_before] {
    // True only for the first message processing of this run, so the click is queued once however
    // often the wait loop comes round.
    if (app.process_messages_calls == calls_before + 1) {
      app.QueueClick("Label3");
      // Queued behind the click, so it reads the status line right after the page was opened. The
      // waiting text there proves that the run was still going on.
      app.Queue([&] { status_at_open.push_back(w->label("Label1").text); });
    }
  };
  Press();
  EXPECT_EQ(sys.opened_urls, vector<string>{settings.ProbeHomeUrl});
  EXPECT_EQ(status_at_open, vector<string>{"Testuji sip alg, prosim strpeni"});

  // The help button, shown by the run, opens the help page.
  app.on_process_messages = nullptr;
  app.QueueClick("Button_web");
  app.Run();
  // The list was not emptied since the run, so the page opened during the wait still comes first.
  EXPECT_EQ(sys.opened_urls, (vector<string>{settings.ProbeHomeUrl, settings.HelpPageUrl}));
}

// The expected values pin the order of the integer steps: bytes per millisecond are cut off first,
// then multiplied by 8. Thus 999 bytes in 1000 ms give 0, not 7. Above 1024 the result is divided
// by 1024 and cut off again: 128000 gives 128 × 8 = 1024 and stays kb/s, 129000 gives 1032 and
// becomes 1 Mb/s. An elapsed time of 0 yields 0 instead of a division by zero.
TEST(RateText, KilobitsAndMegabitsPerSecond) {
  struct Case {
    std::int64_t count, elapsed;
    const char* text;
  } cases[] = {
      {100000, 1000, "800 kb/s"}, {1000000, 1000, "7 Mb/s"}, {128000, 1000, "1024 kb/s"},     {129000, 1000, "1 Mb/s"},
      {5000, 0, "0 kb/s"},        {999, 1000, "0 kb/s"},     {1000000000, 1000, "7812 Mb/s"}, {0, 1000, "0 kb/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(RateText(c.count, c.elapsed), c.text) << c.count << "/" << c.elapsed;
}

TEST_F(DialogTest, DownloadDrivesTheBarAndTheRateByTheClock) {
  // Set by hand, so that each elapsed time is exact. The clock holds a reference to it, and so
  // does the download script.
  std::int64_t now = 50000;
  sys.clock = [&] { return now; };
  vector<string> seen;  // bar and label as the handlers leave them
  auto look = [&] {
    const auto& bar = w->bar("ProgressBar1");
    seen.push_back(string(bar.visible ? "shown " : "hidden ") + std::to_string(bar.max) + " " +
                   std::to_string(bar.position) + " " + w->label("Label_rychlost").text);
  };
  sys.http_script = [&](const string&, const HttpScriptHandlers& h) {
    now = 60000;  // time before the body does not count
    h.begin(WorkMode::kRead, 1000000);
    look();
    now = 61000;
    h.work(WorkMode::kRead, 100000);
    look();
    now = 59000;  // a clock set back: the distance counts
    h.work(WorkMode::kRead, 1000000);
    look();
    now = 62000;
    h.work(WorkMode::kRead, 258000);
    look();
    h.end(WorkMode::kRead);
    look();
    return false;  // e.g. an error status after its body
  };
  Open();
  Press();
  // With the start at 60000, the second reading is 100000 / 1000 × 8 = 800 kb/s. The clock at
  // 59000 is again 1000 ms away, giving 8000 and so 7 Mb/s. At 62000 it is 258000 / 2000 = 129,
  // times 8 = 1032, shown as 1 Mb/s.
  EXPECT_EQ(seen, (vector<string>{"shown 1000000 0 Rychlost: nezjištěno", "shown 1000000 100000 800 kb/s",
                                  "shown 1000000 1000000 7 Mb/s", "shown 1000000 258000 1 Mb/s",
                                  "hidden 1000000 258000 1 Mb/s"}));
  EXPECT_EQ(w->label("Label_rychlost").text, "1 Mb/s");
  EXPECT_EQ(w->label("Label1").text, "Testování dokončeno");

  // The next run: the bar keeps its old position until the first work, a
  // body without declared length sets the maximum to 0, a notification in
  // the first millisecond shows 0, and a huge length stays positive.
  seen.clear();
  sys.http_script = [&](const string&, const HttpScriptHandlers& h) {
    h.begin(WorkMode::kRead, 0);
    look();
    h.work(WorkMode::kRead, 32768);
    look();
    // Larger than the biggest signed 32-bit value, so the maximum is held at 2147483647. The
    // position stays at 32768, as work-begin does not touch it.
    h.begin(WorkMode::kRead, 5'000'000'000);
    look();
    h.end(WorkMode::kRead);
    return true;
  };
  Press();
  EXPECT_EQ(seen, (vector<string>{"shown 0 258000 1 Mb/s", "shown 0 32768 0 kb/s", "shown 2147483647 32768 0 kb/s"}));
}

TEST_F(DialogTest, FailedDownloadBeforeTheBodyShowsNothing) {
  Open();
  Press();  // the default script fails without a body
  EXPECT_FALSE(w->bar("ProgressBar1").visible);
  // The designed text is the only entry: a failed download neither writes to the rate label nor
  // opens a message box.
  EXPECT_EQ(w->label("Label_rychlost").history, vector<string>{"Rychlost: nezjištěno"});
  EXPECT_EQ(w->label("Label1").text, "Testování dokončeno");
  EXPECT_TRUE(app.boxes.empty());
}

TEST_F(DialogTest, WorkNotificationsKeepTheDialogResponsive) {
  sys.http_script = [&](const string&, const HttpScriptHandlers& h) {
    h.begin(WorkMode::kRead, 65536);
    app.QueueClick("Label4");
    // Queued behind the click, so the link is opened before the dialog is closed.
    app.QueueClose();  // the download goes on to its end regardless
    h.work(WorkMode::kRead, 32768);
    // Checked inside the script, directly after the work notification returns, so the click and
    // the close must have been handled within that one call.
    EXPECT_EQ(sys.opened_urls, vector<string>{settings.MakerHomeUrl});
    EXPECT_TRUE(app.Terminated());
    h.work(WorkMode::kRead, 65536);
    h.end(WorkMode::kRead);
    return true;
  };
  Open();
  Press();
  EXPECT_EQ(w->bar("ProgressBar1").position, 65536);
  EXPECT_EQ(w->label("Label1").text, "Testování dokončeno");
}

// The whole download path on real HTTP: curl against nginx serving a file
// of several MiB, with a clock that advances one second per reading.
TEST_F(DialogTest, DownloadFromNginx) {
  const string nginx = SONDAR_NGINX;
  if (nginx.empty()) GTEST_SKIP() << "nginx not installed";
  const std::int64_t size = 5 * 1024 * 1024 + 123;
  {
    std::ofstream out(scratch.path() + "/X-Lite_Win32_1104o_56125_100106.rar", std::ios::binary);
    for (std::int64_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
  }
  testing::NginxServer server(nginx, scratch.path());
  ASSERT_TRUE(server.running()) << server.error();
  // Has to be set before Open(), because the form keeps its own copy of the settings.
  settings.SpeedTestUrl = server.Url("/X-Lite_Win32_1104o_56125_100106.rar");
  // Without a script the request goes to the real HTTP client.
  sys.http_script = nullptr;
  std::int64_t now = 0;
  // Work-begin and every work notification read the clock once, so notification number n sees n ×
  // 1000 ms elapsed.
  sys.clock = [&] { return now += 1000; };
  Open();
  Press();
  const auto& bar = w->bar("ProgressBar1");
  EXPECT_FALSE(bar.visible);
  EXPECT_EQ(bar.max, size);
  EXPECT_EQ(bar.position, size);
  // 161 notifications (160 full blocks and the remainder), one second apart.
  const auto& rates = w->label("Label_rychlost").history;
  // The extra entry is the designed text, which stands at index 0.
  ASSERT_EQ(rates.size(), 1u + 161u);
  EXPECT_EQ(rates[1], RateText(32768, 1000));
  EXPECT_EQ(rates.back(), RateText(size, 161000));
  // 5243003 bytes / 161000 ms is cut off to 32, times 8 = 256. The first block gives the same
  // figure, 32768 / 1000 = 32.
  EXPECT_EQ(rates.back(), "256 kb/s");
}

}  // namespace
}  // namespace sondar
