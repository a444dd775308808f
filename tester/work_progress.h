// The HTTP client's work notifications for one response body, written once
// for every client: each client only reports the bytes it moves.
//
// Begin with the declared length (0 when none is declared), then one work
// notification with the running total for each full block and one for the
// remainder, and work-end once the body is over: also after a failed
// transfer and after a handler threw. A declared length of 0 gives none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "platform/platform.h"

namespace sondar {

/// The three handlers a client was given.
struct WorkHandlers {
  std::function<void(platform::WorkMode, std::int64_t max)> begin;
  std::function<void(platform::WorkMode, std::int64_t count)> work;
  std::function<void(platform::WorkMode)> end;
};

/// An HTTP client that keeps the handlers it is given for its WorkProgress;
/// a client only implements Get.
class HttpClientWithHandlers : public platform::HttpClient {
 public:
  void SetOnWorkBegin(std::function<void(platform::WorkMode, std::int64_t)> handler) override {
    handlers_.begin = std::move(handler);
  }
  void SetOnWork(std::function<void(platform::WorkMode, std::int64_t)> handler) override {
    handlers_.work = std::move(handler);
  }
  void SetOnWorkEnd(std::function<void(platform::WorkMode)> handler) override { handlers_.end = std::move(handler); }

 protected:
  WorkHandlers handlers_;
};

/// One response body's notifications. A handler's exception passes through
/// the call that ran it; work-end still comes, from Finish or at the latest
/// from the destructor (where a throwing work-end handler is ignored).
class WorkProgress {
 public:
  WorkProgress(const WorkHandlers& handlers, std::int64_t block_size);
  ~WorkProgress();
  WorkProgress(const WorkProgress&) = delete;
  WorkProgress& operator=(const WorkProgress&) = delete;

  /// The body begins; declared < 0 when the response declares no length.
  void Begin(std::int64_t declared);
  /// bytes more body bytes arrived.
  void Add(std::size_t bytes);
  /// The body is over, whole or not: the remainder (unless a handler has
  /// thrown), then work-end. Later calls do nothing.
  void Finish();

  /// Body bytes counted so far.
  std::int64_t total() const { return total_; }

 private:
  void Notify(const std::function<void()>& call);

  const WorkHandlers& handlers_;
  std::int64_t block_;
  bool begun_ = false;  // work-begin delivered, work-end still due
  bool handler_threw_ = false;
  std::int64_t total_ = 0;
  std::int64_t reported_ = 0;  // running total of the last work notification
};

}  // namespace sondar
