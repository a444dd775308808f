/*
 * Draws the request's random tokens from one generator shared by the whole process. It is seeded
 * on first use, and the functions that draw from it or reseed it hold engine_mutex meanwhile.
 */
#include "random_tokens.h"

#include <chrono>
#include <mutex>
#include <random>

namespace kelvaro::tokens {
namespace {

// The alternate-port runs build their requests on two threads at once.
std::mutex engine_mutex;

// Call with engine_mutex held: the static's initialisation is thread-safe by itself, but draws
// through the returned reference are not.
std::mt19937_64& engine() {
  static std::mt19937_64 rng = [] {
    // random_device alone is deterministic on some old mingw runtimes; mix in the clock.
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(),
                      static_cast<unsigned>(std::chrono::high_resolution_clock::now().time_since_epoch().count()),
                      static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count() >> 32)};
    return std::mt19937_64(seq);
  }();
  return rng;
}

}  // namespace

std::string random_string(size_t length, std::string_view chars) {
  std::string out;
  // With no characters, size() - 1 below would wrap around to the largest size_t and the index
  // would run out of bounds.
  if (chars.empty()) return out;
  out.reserve(length);
  std::uniform_int_distribution<size_t> pick(0, chars.size() - 1);
  std::lock_guard<std::mutex> lock(engine_mutex);
  for (size_t i = 0; i < length; ++i) out += chars[pick(engine())];
  return out;
}

// Takes no lock itself: random_string already does, and locking a std::mutex twice on one thread
// is undefined.
std::string tag() { return random_string(8); }

std::string branch() { return "z9hG4bK" + random_string(8); }

std::string call_id() { return random_string(10); }

std::string cseq() {
  std::uniform_int_distribution<int> pick(0, 998);
  std::lock_guard<std::mutex> lock(engine_mutex);
  return std::to_string(pick(engine()));
}

void seed(uint64_t value) {
  std::lock_guard<std::mutex> lock(engine_mutex);
  engine().seed(value);
}

}  // namespace kelvaro::tokens
