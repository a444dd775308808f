// Prints how long a diff takes and the most heap it holds at once, for a
// mirrored probe request and for large line lists.
//   cmake --build <build> --target sondar_diff_bench && <build>/src/lib/diff/sondar_diff_bench

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <string>

#include "diff/diff.h"

namespace {

// Heap accounting: every block carries its size in front of it.
std::size_t g_in_use = 0;
// Highest g_in_use since measure last reset it; inputs still alive are part of it.
std::size_t g_peak = 0;
// A block starts with its size, but the gap is a full maximum alignment: malloc aligns the block
// that far, and adding the same amount keeps the address handed out just as aligned.
constexpr std::size_t HEADER = alignof(std::max_align_t);

void* counted_allocate(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + HEADER));
  if (!block) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  // Only the requested size counts, not the header or what malloc adds. The counters are plain
  // integers, so allocation must stay on one thread.
  g_in_use += size;
  if (g_in_use > g_peak) g_peak = g_in_use;
  return block + HEADER;
}

void counted_free(void* p) {
  if (!p) return;
  unsigned char* block = static_cast<unsigned char*>(p) - HEADER;
  g_in_use -= *reinterpret_cast<std::size_t*>(block);
  std::free(block);
}

}  // namespace

// These replace the global operators, so the strings, vectors and map inside the diff are counted
// without any change to it. The set belongs together: a pointer from counted_allocate lies HEADER
// bytes into its malloc block, and a delete that did not step back would free an address malloc
// never gave out.
void* operator new(std::size_t size) { return counted_allocate(size); }
void* operator new[](std::size_t size) { return counted_allocate(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using sondar::Diff;
using sondar::Lines;

// The length is written as given, not computed from the body. Changing only ip alters five lines
// (Via, Call-ID, Contact, o= and c=); changing length too alters a sixth.
Lines probe_request(const std::string& ip, int length) {
  return {
      "INVITE sip:kelvaro-daemon@192.0.2.1:5060 SIP/2.0\n",
      "Via: SIP/2.0/UDP " + ip + ":5060;rport;branch=z9hG4bKq3kx7m2p\n",
      "Max-Forwards: 5\n",
      "To: <sip:kelvaro-daemon@192.0.2.1:5060>\n",
      "From: \"Kelvaro\" <sip:kelvaro@probe.brenvik.invalid>;tag=h4v9w2ra\n",
      "Call-ID: 8dq2mxz7ke@" + ip + "\n",
      "CSeq: 417 INVITE\n",
      "Contact: <sip:0123@" + ip + ":5060;transport=udp>\n",
      "Allow: INVITE\n",
      "Content-Type: application/sdp\n",
      "Content-Length: " + std::to_string(length) + "\n",
      "\n",
      "v=7\n",
      "o=t6fy3n2b 48213907 5520931 IN IP4 " + ip + "\n",
      "s=-\n",
      "c=IN IP4 " + ip + "\n",
      "t=0 0\n",
      "m=audio 4827 RTP/AVP 8 0 3 101\n",
      "a=rtpmap:8 PCMA/8000\n",
      "a=rtpmap:0 PCMU/8000\n",
      "a=rtpmap:3 GSM/8000\n",
      "a=rtpmap:101 telephone-event/8000\n",
      "a=fmtp:101 0-15\n",
      "a=ptime:20\n",
  };
}

// Runs one diff and render `runs` times; prints the time per run, the peak
// heap of one run beyond its inputs, and the report size.
void measure(const char* name, const Lines& a, const Lines& b, int runs) {
  std::size_t report_size = 0;
  std::size_t base = g_in_use;
  // Restarts the peak at the level of the inputs. Each Diff dies at the end of its loop turn, so
  // the peak is that of the costliest single run, not a sum over runs.
  g_peak = g_in_use;
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < runs; ++r) {
    Diff diff(a, b);
    report_size = diff.to_diff().size();
  }
  auto stop = std::chrono::steady_clock::now();
  double us = std::chrono::duration<double, std::micro>(stop - start).count() / runs;
  std::printf(
      "%-44s %6zu x %6zu lines  %12.2f us  peak heap %10zu bytes"
      "  report %zu bytes\n",
      name, a.size(), b.size(), us, g_peak - base, report_size);
}

Lines random_lines(std::mt19937& rng, std::size_t count, unsigned alphabet) {
  Lines lines(count);
  for (std::string& line : lines) line = "line " + std::to_string(rng() % alphabet) + "\n";
  return lines;
}

// Copies a and rewrites about one line in `every`.
Lines edited_copy(std::mt19937& rng, const Lines& a, unsigned every) {
  Lines b;
  for (const std::string& line : a) {
    // Three of every * 3 outcomes edit the line: with every = 100 that is 3 in 300, or 1%.
    switch (rng() % (every * 3)) {
      case 0:
        b.push_back("changed " + line);
        break;  // replaced
      case 1:
        break;  // dropped
      case 2:
        b.push_back(line);
        b.push_back("new\n");
        break;  // inserted
      default:
        b.push_back(line);
    }
  }
  return b;
}

}  // namespace

int main() {
  std::mt19937 rng(7);
  Lines sent = probe_request("192.168.1.10", 250);
  measure("probe request, address rewritten", sent, probe_request("10.20.30.4", 250), 100000);
  // The new address is two characters shorter and stands in two body lines, so the matching length
  // is 250 - 4 = 246.
  measure("probe request, address and length", sent, probe_request("10.20.30.4", 246), 100000);
  measure("probe request, empty mirror", sent, {}, 100000);
  measure("probe request, equal", sent, sent, 100000);

  Lines distinct = random_lines(rng, 10000, 1000000);
  measure("10000 distinct lines, 1% edited", distinct, edited_copy(rng, distinct, 100), 10);
  Lines reversed(distinct.rbegin(), distinct.rend());
  measure("10000 distinct lines, reversed", distinct, reversed, 10);
  // The fewer the kinds, the more matching pairs the search visits: with 2 kinds a line has about
  // 5000 equal partners, some 50 million pairs in all, hence a single run.
  for (unsigned alphabet : {2u, 4u, 26u, 1000u}) {
    std::string name = "10000 random lines of " + std::to_string(alphabet) + " kinds";
    Lines a = random_lines(rng, 10000, alphabet);
    Lines b = random_lines(rng, 10000, alphabet);
    measure(name.c_str(), a, b, 1);
  }
  std::printf("(a 10000 x 10000 table of 4-byte cells would hold %zu bytes)\n", std::size_t{10000} * 10000 * 4);
  return 0;
}
