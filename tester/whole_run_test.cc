// A whole test run as a user makes it: the real probe, embedded in this
// executable, against the real mirror daemon on loopback.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "Unit1.h"
#include "platform/headless/headless.h"
#include "platform/posix/embedded_resources.h"
#include "platform/posix/system_posix.h"
#include "test_http_server.h"

extern char** environ;

namespace sondar {
namespace {

using std::string;

// kelvaro-daemon on 127.0.0.1 with a port of its choosing, stopped by PID.
class Daemon {
 public:
  Daemon() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    string path = SONDAR_DAEMON;
    std::vector<string> args = {path, "--address", "127.0.0.1", "--port", "0"};
    std::vector<char*> argv;
    for (string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    // "listening on 127.0.0.1:PORT", within 10 s.
    string line;
    char c;
    while (pid_ > 0 && line.find('\n') == string::npos) {
      pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0 || read(out_, &c, 1) != 1) break;
      line += c;
    }
    std::smatch m;
    if (std::regex_search(line, m, std::regex("^listening on 127\\.0\\.0\\.1:([0-9]+)\n"))) port_ = std::stoi(m[1]);
    first_line_ = line;
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  int port() const { return port_; }
  const string& first_line() const { return first_line_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  string first_line_;
};

string ReadAll(const string& path) {
  std::ifstream in(path, std::ios::binary);
  return string(std::istreambuf_iterator<char>(in), {});
}

TEST(EmbeddedProbe, IsTheProbeExecutableByteForByte) {
  const posix::EmbeddedResource* r = posix::FindResource(posix::LinkedResources(), "RESOURCE_sipalg");
  ASSERT_NE(r, nullptr);
  const string probe = ReadAll(SONDAR_KELVARO);
  ASSERT_GT(probe.size(), 1000u);
  EXPECT_TRUE(r->bytes == probe) << r->bytes.size() << " bytes embedded, " << probe.size() << " in the probe";
}

TEST(WholeRun, RealProbeAgainstTheRealDaemon) {
  Daemon daemon;
  ASSERT_GT(daemon.port(), 0) << "daemon said: " << daemon.first_line();
  testing::ScriptedHttpServer web([](const string&) {
    return testing::ScriptedResponse{
        {"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\nConnection: close\r\n\r\n", string(70000, 'x')}};
  });
  testing::ScratchDir scratch;
  posix::PosixSystem real(posix::LinkedResources(), scratch.path());
  headless::HeadlessSystem sys(real);
  headless::HeadlessApplication app;
  app.SetTitle(kApplicationTitle);
  // The parameter text is split at blanks, so the address may carry the
  // daemon's port and a free local UDP port (5060 may be taken).
  const int local_port = testing::FreeLoopbackPort(SOCK_DGRAM);
  TesterSettings settings = TesterSettings::BuiltIn();
  settings.DetectorServerAddress =
      "127.0.0.1 -sp " + std::to_string(daemon.port()) + " -lp " + std::to_string(local_port);
  settings.SpeedTestUrl = web.Url("/X-Lite_Win32_1104o_56125_100106.rar");
  TForm1 form(app, sys, settings);
  headless::HeadlessWindow& w = *app.window();

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    app.QueueClick("Button1");
    app.Run();
    EXPECT_EQ(ProbeExitCode, 11u);
    EXPECT_EQ(w.label("Label_udp").text, "UDP: ALG není aktivní, blahopřejeme");
    EXPECT_EQ(w.label("Label_tcp").text, "TCP: ALG není aktivní, blahopřejeme");
    EXPECT_EQ(w.label("Label_udp").font_color, platform::kColorBlue);
    EXPECT_EQ(w.label("Label_tcp").font_color, platform::kColorBlue);
    EXPECT_TRUE(w.picture("Image_ok").visible);
    EXPECT_FALSE(w.picture("Image_ko").visible);
    EXPECT_FALSE(w.button("Button_web").visible);
    EXPECT_FALSE(sys.FileExists(ProbePath));
    EXPECT_EQ(ProbePath.rfind(scratch.path() + "/sondar-", 0), 0u) << ProbePath;
    EXPECT_EQ(w.label("Label1").text, "Testování dokončeno");
    EXPECT_EQ(w.button("Button1").text, "Testovat znovu");
    EXPECT_TRUE(w.button("Button1").enabled);
    EXPECT_FALSE(w.picture("Image1").visible);
    EXPECT_FALSE(w.picture("Image1").animate);
    EXPECT_TRUE(w.picture("Image2").visible);
    EXPECT_FALSE(w.bar("ProgressBar1").visible);
    EXPECT_EQ(w.bar("ProgressBar1").position, 70000);
    EXPECT_NE(w.label("Label_rychlost").text.find("b/s"), string::npos);
    EXPECT_TRUE(app.boxes.empty());
  }
  EXPECT_EQ(web.Requests().size(), 2u);
  EXPECT_EQ(sys.launches.size(), 2u);
}

}  // namespace
}  // namespace sondar
