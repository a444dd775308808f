// A whole test run as a user makes it: the real probe, embedded in this
// executable, against the real mirror daemon on loopback.
#include <sys/socket.h>

#include <fstream>

#include <gtest/gtest.h>

#include "Unit1.h"
#include "daemon_process.h"
#include "platform/headless/headless.h"
#include "platform/posix/embedded_resources.h"
#include "platform/posix/system_posix.h"
#include "test_http_server.h"

namespace sondar {
namespace {

using std::string;

// A file that can't be opened reads as an empty string, so callers have to check the size.
string ReadAll(const string& path) {
  std::ifstream in(path, std::ios::binary);
  return string(std::istreambuf_iterator<char>(in), {});
}

TEST(EmbeddedProbe, IsTheProbeExecutableByteForByte) {
  const posix::EmbeddedResource* r = posix::FindResource(posix::LinkedResources(), "RESOURCE_sipalg");
  ASSERT_NE(r, nullptr);
  const string probe = ReadAll(SONDAR_KELVARO);
  // Without a minimum size, an unreadable probe file and an empty resource would compare equal.
  ASSERT_GT(probe.size(), 1000u);
  // Comparing inside EXPECT_TRUE makes a mismatch print the two sizes instead of both binaries.
  EXPECT_TRUE(r->bytes == probe) << r->bytes.size() << " bytes embedded, " << probe.size() << " in the probe";
}

TEST(WholeRun, RealProbeAgainstTheRealDaemon) {
  mirror::testing::DaemonProcess daemon({});  // throws with what it said when it does not start
  // The handler ignores the request and answers with the same 70000-byte body; the progress bar's
  // final position is checked against that number.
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

  // Both runs use one form, so the second starts from the labels, pictures and button text the
  // first left and must end in the same state.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The click is only queued here; it takes effect inside Run, and the checks rely on the test
    // being over when Run returns.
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
    // The probe's file must be gone after the run, while ProbePath still holds its name for the
    // next check.
    EXPECT_FALSE(sys.FileExists(ProbePath));
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(ProbePath.rfind(scratch.path() + "/sondar-", 0), 0u) << ProbePath;
    EXPECT_EQ(w.label("Label1").text, "Testování dokončeno");
    EXPECT_EQ(w.button("Button1").text, "Testovat znovu");
    EXPECT_TRUE(w.button("Button1").enabled);
    EXPECT_FALSE(w.picture("Image1").visible);
    EXPECT_FALSE(w.picture("Image1").animate);
    EXPECT_TRUE(w.picture("Image2").visible);
    EXPECT_FALSE(w.bar("ProgressBar1").visible);
    // The bar is hidden but keeps its last position, the full body length.
    EXPECT_EQ(w.bar("ProgressBar1").position, 70000);
    EXPECT_NE(w.label("Label_rychlost").text.find("b/s"), string::npos);
    EXPECT_TRUE(app.boxes.empty());
  }
  // One download and one probe launch for each of the two runs.
  EXPECT_EQ(web.Requests().size(), 2u);
  EXPECT_EQ(sys.launches.size(), 2u);
}

}  // namespace
}  // namespace sondar
