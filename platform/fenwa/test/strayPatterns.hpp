// What a sender of stray packets does beside a stream of samples, as datagram sequences: the table of
// patterns that the quilp and brox receivers and the camera inputs are tried with. Each pattern
// mixes whole samples of the stream with packets of foreign samples (other sample ids and time
// stamps, the stream's topic and frame count) that never complete, or complete while a sample of the
// stream holds the caller's buffer; the receiver must hand out every sample of the stream whole, and
// give up each foreign sample once.
//
// A sample's datagrams are its packets in order: the first is a brox leader (a quilp sample's first
// frame), the last a trailer (its last frame), the others payload packets.
//
// The receivers' tests tally what a receiver hands out of such traffic the same way
// (ReceiveStrayResults, LossyRun), each with its own receive of one result (StrayReceived).
#pragma once

#include "fenwa/rxErrc.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace fenwa_test {

using StrayDatagram = std::vector<std::byte>;
using StrayDatagrams = std::vector<StrayDatagram>;

// Datagrams in the order they are sent, each marked as the stream's or a foreign sender's.
struct StrayTraffic {
  struct Item {
    bool foreign;
    StrayDatagram datagram;
  };
  std::vector<Item> items;
  void Stream(const StrayDatagram& d) { items.push_back({false, d}); }
  void Foreign(const StrayDatagram& d) { items.push_back({true, d}); }
  // A sample of the stream, whole.
  void StreamWhole(const StrayDatagrams& sample) {
    for (const auto& d : sample) Stream(d);
  }
  // Datagrams of the stream sent so far.
  std::size_t OfStream() const {
    return static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const Item& i) { return !i.foreign; }));
  }
};

// The foreign samples of a pattern, made on demand and counted: copies of one model sample, each
// datagram marked as the n-th foreign sample's when it is taken (so that the strays of a camera's
// frame cost no more than the datagrams sent).
class ForeignSamples {
 public:
  using Mark = std::function<void(StrayDatagram&, std::uint32_t n)>;
  class Sample {
   public:
    Sample(const ForeignSamples& of, std::uint32_t n) : m_of(&of), m_n(n) {}
    std::size_t size() const noexcept { return m_of->m_model.size(); }
    StrayDatagram operator[](std::size_t i) const {
      StrayDatagram d = m_of->m_model[i];
      m_of->m_mark(d, m_n);
      return d;
    }
    StrayDatagram front() const { return (*this)[0]; }
    StrayDatagram back() const { return (*this)[size() - 1]; }

   private:
    const ForeignSamples* m_of;
    std::uint32_t m_n;
  };

  // `model`: a sample's datagrams, with the stream's packet count; `mark(d, n)` makes a datagram of it
  // the n-th foreign sample's (from 0: its own sample id and time stamp).
  ForeignSamples(StrayDatagrams model, Mark mark) : m_model(std::move(model)), m_mark(std::move(mark)) {}
  Sample Next() { return Sample(*this, m_count++); }
  // Foreign samples made so far (each is to be given up once).
  std::uint32_t Count() const noexcept { return m_count; }

 private:
  StrayDatagrams m_model;
  Mark m_mark;
  std::uint32_t m_count = 0;
};

struct StrayPattern {
  const char* name;
  // Sent once, after the stream's first sample (sent alone, so that the receiver knows the stream).
  std::function<void(StrayTraffic&, ForeignSamples&)> before;
  // One sample of the stream with the strays around it.
  std::function<void(StrayTraffic&, const StrayDatagrams& sample, ForeignSamples&)> sample;
};

inline std::vector<StrayPattern> StrayPatterns() {
  const auto nothing = [](StrayTraffic&, ForeignSamples&) {};
  return {
      {"two payload packets, each of a new foreign sample, between every two packets of a sample", nothing,
       [](StrayTraffic& t, const StrayDatagrams& s, ForeignSamples& f) {
         for (std::size_t i = 0; i < s.size(); ++i) {
           t.Stream(s[i]);
           if (i + 1 == s.size()) break;
           for (int k = 0; k < 2; ++k) t.Foreign(f.Next()[1]);
         }
       }},
      {"three foreign samples of a leader and a trailer, then a new foreign leader before every packet",
       [](StrayTraffic& t, ForeignSamples& f) {
         for (int k = 0; k < 3; ++k) {
           const auto d = f.Next();
           t.Foreign(d.front());
           t.Foreign(d.back());
         }
       },
       [](StrayTraffic& t, const StrayDatagrams& s, ForeignSamples& f) {
         for (const auto& d : s) {
           t.Foreign(f.Next().front());
           t.Stream(d);
         }
       }},
      {"a quarter of a sample, three foreign samples of more packets (no trailer) and a foreign leader, "
       "then the sample's rest",
       nothing,
       [](StrayTraffic& t, const StrayDatagrams& s, ForeignSamples& f) {
         const std::size_t head = std::max<std::size_t>(s.size() / 4, 1);
         const std::size_t partial = std::min(head + 10, s.size() - 1);
         for (std::size_t i = 0; i < head; ++i) t.Stream(s[i]);
         for (int k = 0; k < 3; ++k) {
           const auto d = f.Next();
           for (std::size_t i = 0; i < partial; ++i) t.Foreign(d[i]);
         }
         t.Foreign(f.Next().front());
         for (std::size_t i = head; i < s.size(); ++i) t.Stream(s[i]);
       }},
      {"four foreign samples of a leader and half their payload before every sample", nothing,
       [](StrayTraffic& t, const StrayDatagrams& s, ForeignSamples& f) {
         for (int k = 0; k < 4; ++k) {
           const auto d = f.Next();
           for (std::size_t i = 0; i < std::max<std::size_t>(d.size() / 2, 1); ++i) t.Foreign(d[i]);
         }
         for (const auto& d : s) t.Stream(d);
       }},
      {"a whole foreign sample between two packets of a sample", nothing,
       [](StrayTraffic& t, const StrayDatagrams& s, ForeignSamples& f) {
         const std::size_t half = s.size() / 2;
         for (std::size_t i = 0; i < half; ++i) t.Stream(s[i]);
         const auto d = f.Next();
         for (std::size_t i = 0; i < d.size(); ++i) t.Foreign(d[i]);
         for (std::size_t i = half; i < s.size(); ++i) t.Stream(s[i]);
       }},
  };
}

// A pattern's traffic around the stream's samples: the first sent alone, the pattern's strays before
// the others, then each other sample with the strays around it.
inline StrayTraffic PatternTraffic(const StrayPattern& pattern, std::span<const StrayDatagrams> samples,
                                   ForeignSamples& foreign) {
  StrayTraffic traffic;
  traffic.StreamWhole(samples.front());
  pattern.before(traffic, foreign);
  for (const auto& sample : samples.subspan(1)) pattern.sample(traffic, sample, foreign);
  return traffic;
}

}  // namespace fenwa_test

namespace fenwa_test {

// What a lossy link does to the stream: a stretch of samples that each lose packets, longer than the
// stream's window of sample ids (300 samples), alone or with stray packets among them, after which the
// link is whole again. The receiver must follow the stream through the stretch: every whole sample is
// handed out at once (not after a give-up time), each sample that lost a packet and each foreign
// sample is given up once, and nothing else is refused.
struct LossyLink {
  const char* name;
  // The k-th sample of the stretch (from 0): what reaches the receiver of it, and of strays.
  std::function<void(StrayTraffic&, const StrayDatagrams& sample, std::uint32_t k, ForeignSamples&)> sample;
};

inline constexpr std::uint32_t kLossyStretch = 300;

inline std::vector<LossyLink> LossyLinks() {
  return {
      {"every sample loses one payload packet",
       [](StrayTraffic& t, const StrayDatagrams& s, std::uint32_t k, ForeignSamples&) {
         const std::size_t lost = 1 + k % (s.size() - 2);
         for (std::size_t i = 0; i < s.size(); ++i) {
           if (i != lost) t.Stream(s[i]);
         }
       }},
      {"every sample loses its leader (its first frame)",
       [](StrayTraffic& t, const StrayDatagrams& s, std::uint32_t, ForeignSamples&) {
         for (std::size_t i = 1; i < s.size(); ++i) t.Stream(s[i]);
       }},
      {"every sample loses its trailer (its last frame)",
       [](StrayTraffic& t, const StrayDatagrams& s, std::uint32_t, ForeignSamples&) {
         for (std::size_t i = 0; i + 1 < s.size(); ++i) t.Stream(s[i]);
       }},
      {"every tenth datagram of the stream lost (some samples come whole)",
       [](StrayTraffic& t, const StrayDatagrams& s, std::uint32_t k, ForeignSamples&) {
         for (std::size_t i = 0; i < s.size(); ++i) {
           if ((k * s.size() + i) % 10 != 9) t.Stream(s[i]);
         }
       }},
      {"every sample loses one payload packet, a foreign leader before it and a foreign payload packet "
       "among its packets",
       [](StrayTraffic& t, const StrayDatagrams& s, std::uint32_t k, ForeignSamples& f) {
         const std::size_t lost = 1 + k % (s.size() - 2);
         t.Foreign(f.Next().front());
         for (std::size_t i = 0; i < s.size(); ++i) {
           if (i == 2) t.Foreign(f.Next()[1]);
           if (i != lost) t.Stream(s[i]);
         }
       }},
      {"every other sample loses its trailer, a foreign payload packet after the first two packets of each "
       "whole one (every buffer held by samples of the stream with data, the whole one with fewer)",
       [](StrayTraffic& t, const StrayDatagrams& s, std::uint32_t k, ForeignSamples& f) {
         const bool whole = k % 2 == 1;
         for (std::size_t i = 0; i < s.size(); ++i) {
           if (whole && i == 2) t.Foreign(f.Next()[1]);
           if (whole || i + 1 != s.size()) t.Stream(s[i]);
         }
       }},
  };
}

}  // namespace fenwa_test

namespace fenwa_test {

// One result of a receiver: its error (std::errc::timed_out when the receive waited out its time-out),
// or the id of the sample it handed out and whether that is the stream's sample of that id, whole.
struct StrayReceived {
  std::error_code ec;
  std::uint32_t id = 0;
  bool whole = false;
};

// What a receiver handed out, in order: the samples by id ("21", or "21 changed" for one that is not
// the stream's sample of that id, whole) and the errors by value ("error 12").
struct StrayResults {
  std::vector<std::string> samples, errors;
};

// The samples `first` to `first + count - 1`, whole, as StrayResults lists them.
inline std::vector<std::string> SampleIds(std::uint32_t first, std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t k = 0; k < count; ++k) ids.push_back(std::to_string(first + k));
  return ids;
}

// Receives with `receive(timeout)` (a StrayReceived) until `expected` results came, or a receive waited
// out `wait`, then whatever else is queued (timeout 0).
template <class Receive>
StrayResults ReceiveStrayResults(std::size_t expected, std::chrono::nanoseconds wait, Receive&& receive) {
  StrayResults results;
  for (std::chrono::nanoseconds timeout = wait;;) {
    const StrayReceived r = receive(timeout);
    if (r.ec == std::errc::timed_out) break;
    if (r.ec) {
      results.errors.push_back("error " + std::to_string(r.ec.value()));
    } else {
      results.samples.push_back(std::to_string(r.id) + (r.whole ? "" : " changed"));
    }
    if (results.samples.size() + results.errors.size() == expected) timeout = std::chrono::nanoseconds(0);
  }
  return results;
}

// A run of the stream through a lossy link: after the stream's first sample a stretch of kLossyStretch
// samples as the link lets them through, then whole samples again, sent a sample at a time. It makes
// each sample's traffic and tallies what the receiver handed out against what it should.
struct LossyRun {
  // `firstId`: the sample id of the stream's first sample.
  LossyRun(const LossyLink& link, ForeignSamples& foreign, std::uint32_t firstId)
      : m_link(&link), m_foreign(&foreign), m_firstId(firstId) {}

  // What reaches the receiver of the stream's k-th sample (from 0) and of strays; the sample is then
  // due whole, or to be given up when it lost a datagram.
  StrayTraffic Traffic(const StrayDatagrams& sample, std::uint32_t k) {
    StrayTraffic traffic;
    if (k >= 1 && k <= kLossyStretch) {
      m_link->sample(traffic, sample, k - 1, *m_foreign);
    } else {
      traffic.StreamWhole(sample);
    }
    if (traffic.OfStream() == sample.size()) {
      want.push_back(std::to_string(m_firstId + k));
    } else {
      ++lossy;
    }
    return traffic;
  }

  // Takes what is queued (timeout 0), or, until every sample and report came, waits up to `timeout`
  // for each next result of `receive(timeout)` (a StrayReceived).
  template <class Receive>
  void Take(std::chrono::nanoseconds timeout, Receive&& receive) {
    for (;;) {
      const bool allCame = got.size() == want.size() && errors == lossy + m_foreign->Count();
      if (timeout != std::chrono::nanoseconds(0) && allCame) return;
      const StrayReceived r = receive(timeout);
      if (r.ec == std::errc::timed_out) return;
      if (r.ec == fenwa::v1::RxErrc::kSampleIncomplete) {
        ++errors;
      } else if (r.ec) {
        got.push_back("error " + std::to_string(r.ec.value()));
      } else {
        got.push_back(std::to_string(r.id) + (r.whole ? "" : " changed"));
      }
    }
  }

  std::vector<std::string> got;   // samples handed out, as StrayResults lists them, and errors but give-ups
  std::vector<std::string> want;  // the samples due whole
  std::size_t errors = 0;         // samples given up
  std::size_t lossy = 0;          // samples sent that lost a datagram

 private:
  const LossyLink* m_link;
  ForeignSamples* m_foreign;
  std::uint32_t m_firstId;
};

}  // namespace fenwa_test
