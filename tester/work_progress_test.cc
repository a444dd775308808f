/*
 * Feeds WorkProgress byte counts as a client would and compares the exact sequence of
 * notifications. Recorder supplies the handlers and can throw from the work handler at a chosen
 * count. The tests cover normal bodies, a client that leaves without Finish, and handlers that
 * throw.
 */
#include "work_progress.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sondar {
namespace {

using std::string;
using std::vector;

// Handlers that write their notifications down as "begin N", "work N", "end".
struct Recorder {
  // The handlers capture this, so a Recorder must stay where it was built: a copy's handlers would
  // still write to the original.
  Recorder() {
    handlers.begin = [this](platform::WorkMode, std::int64_t max) { events.push_back("begin " + std::to_string(max)); };
    handlers.work = [this](platform::WorkMode, std::int64_t n) {
      events.push_back("work " + std::to_string(n));
      // The event is written down before the throw, so the failing notification shows up in the
      // list. With 0 the handler never throws.
      if (throw_at_work && n >= throw_at_work) throw std::runtime_error("handler");
    };
    handlers.end = [this](platform::WorkMode) { events.push_back("end"); };
  }
  WorkHandlers handlers;
  vector<string> events;
  std::int64_t throw_at_work = 0;  // the work handler throws from this count on
};

TEST(WorkProgress, BlocksRemainderAndEnd) {
  struct Case {
    const char* name;
    std::int64_t declared;
    vector<std::size_t> reads;
    vector<string> events;
  };
  // In the second row the reads add up to 100000: three full blocks make 98304, and Finish reports
  // the remaining 1696 as the running total 100000.
  const vector<Case> cases = {
      {"one read per block", 65536, {32768, 32768}, {"begin 65536", "work 32768", "work 65536", "end"}},
      {"reads across blocks, remainder",
       100000,
       {1000, 40000, 59000},
       {"begin 100000", "work 32768", "work 65536", "work 98304", "work 100000", "end"}},
      {"one read of several blocks", 70000, {70000}, {"begin 70000", "work 32768", "work 65536", "work 70000", "end"}},
      {"small body", 10, {10}, {"begin 10", "work 10", "end"}},
      {"no declared length", -1, {20000, 20000}, {"begin 0", "work 32768", "work 40000", "end"}},
      {"declared length 0", 0, {}, {}},
      {"declared but nothing arrived", 5000, {}, {"begin 5000", "end"}},
      {"broken before the declared length", 100000, {40000}, {"begin 100000", "work 32768", "work 40000", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    {
      // The inner scope destroys progress before the events are compared, so an extra end from the
      // destructor would be seen.
      WorkProgress progress(rec.handlers, 32768);
      progress.Begin(c.declared);
      for (std::size_t n : c.reads) progress.Add(n);
      progress.Finish();
      progress.Finish();  // a second end is never delivered
    }
    EXPECT_EQ(rec.events, c.events);
  }
}

TEST(WorkProgress, EndComesAfterAFailureWithoutFinish) {
  // A client that leaves by an exception of its own never calls Finish.
  Recorder rec;
  try {
    WorkProgress progress(rec.handlers, 32768);
    progress.Begin(100000);
    progress.Add(40000);
    throw std::runtime_error("connection broken");
  } catch (const std::runtime_error&) {
  }
  // The 7232 bytes after the first block are not reported: the destructor delivers the end but no
  // remainder.
  EXPECT_EQ(rec.events, (vector<string>{"begin 100000", "work 32768", "end"}));
}

TEST(WorkProgress, HandlerThatThrowsStillGetsTheEnd) {
  struct Case {
    const char* name;
    std::int64_t throw_at_work;  // 0: the begin handler throws
    bool finish;                 // the client still calls Finish after the throw
    vector<string> events;
  };
  // In the third row the blocks at 32768 and 65536 stay below the limit; the throw comes from
  // inside Finish, which delivers the end before passing it on. The second Finish then adds
  // nothing.
  const vector<Case> cases = {
      {"work handler, then Finish", 32768, true, {"begin 70000", "work 32768", "end"}},
      {"work handler, no Finish", 32768, false, {"begin 70000", "work 32768", "end"}},
      {"remainder's work handler", 70000, true, {"begin 70000", "work 32768", "work 65536", "work 70000", "end"}},
      {"begin handler", 0, true, {"end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.throw_at_work = c.throw_at_work;
    // This replaces the recording handler, so no "begin" is written and "end" is the only event
    // expected.
    if (!c.throw_at_work) rec.handlers.begin = [](platform::WorkMode, std::int64_t) { throw std::runtime_error("x"); };
    bool thrown = false;
    {
      WorkProgress progress(rec.handlers, 32768);
      try {
        progress.Begin(70000);
        progress.Add(70000);
        progress.Finish();
      } catch (const std::runtime_error&) {
        thrown = true;
        // Must not throw again or report a remainder, as a handler has already failed.
        if (c.finish) progress.Finish();
      }
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(rec.events, c.events);
  }
}

}  // namespace
}  // namespace sondar
