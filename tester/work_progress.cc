/*
 * Turns a client's byte counts into begin, work and end calls. The flag begun_ marks that an end
 * is owed, and whichever of Finish or the destructor comes first clears it.
 */
#include "work_progress.h"

#include <exception>

namespace sondar {

using platform::WorkMode;

// A block of 0 would keep the loop in Add from ending. The handlers are held by reference and must
// outlive this object.
WorkProgress::WorkProgress(const WorkHandlers& handlers, std::int64_t block_size)
    : handlers_(handlers), block_(block_size > 0 ? block_size : 32768) {}

WorkProgress::~WorkProgress() {
  if (!begun_) return;
  begun_ = false;
  try {
    if (handlers_.end) handlers_.end(WorkMode::kRead);
  } catch (...) {
    // Already unwinding from the transfer; its own failure is what counts.
  }
}

void WorkProgress::Notify(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    handler_threw_ = true;
    throw;
  }
}

void WorkProgress::Begin(std::int64_t declared) {
  if (declared == 0) return;  // an empty body brings no notifications
  // Set before the handler runs, so that end still follows if begin throws.
  begun_ = true;
  if (handlers_.begin) Notify([&] { handlers_.begin(WorkMode::kRead, declared > 0 ? declared : 0); });
}

void WorkProgress::Add(std::size_t bytes) {
  total_ += static_cast<std::int64_t>(bytes);
  if (!begun_ || handler_threw_) return;
  // After reads of 1000 and 40000 with 32768-byte blocks, one block is reported and 8232 bytes
  // wait.
  while (total_ - reported_ >= block_) {
    reported_ += block_;
    if (handlers_.work) Notify([&] { handlers_.work(WorkMode::kRead, reported_); });
  }
}

void WorkProgress::Finish() {
  if (!begun_) return;
  std::exception_ptr failure;
  if (!handler_threw_ && total_ > reported_) {
    reported_ = total_;
    try {
      if (handlers_.work) handlers_.work(WorkMode::kRead, reported_);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Cleared first, so a throwing end handler isn't called again by the destructor.
  begun_ = false;
  if (handlers_.end) handlers_.end(WorkMode::kRead);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace sondar
