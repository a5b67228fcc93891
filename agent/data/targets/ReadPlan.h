// How much each read of one remote stream asks the peer for. A remote read
// carries its buffer both ways (the request at the length asked for, the
// reply at the same length whatever was delivered), so every byte asked
// beyond what the stream holds is paid twice on the wire.
//
// With the stream's length known (a file measured before it was opened, the
// signature of a file of known size) a read asks at most for what remains,
// and the read that only finds the end asks for kEndProbeBytes. Without it
// the first read asks for kFirstUnknownBytes. Beyond the expectation (a
// stream longer than measured, or none known) every read that comes back
// full doubles the next ask, up to the caller's limit, so a stream that grew
// is still read whole in a few calls. A peer that delivers less than asked
// only moves the expectation by what it delivered.
//
// Thread: one caller at a time (not synchronised).

#pragma once

#include <cstdint>
#include <optional>

namespace zr {

class CReadPlan {
 public:
  static constexpr unsigned int kEndProbeBytes = 64;
  static constexpr unsigned int kFirstUnknownBytes = 64u << 10;

  // `expected`: the bytes the stream is expected to hold; none when unknown.
  explicit CReadPlan(std::optional<std::uint64_t> expected);

  // The count to ask for when the caller wants `wanted` bytes and one call
  // may carry `most`: at most both, and never 0 unless `wanted` is 0.
  [[nodiscard]] unsigned int Ask(unsigned int wanted, unsigned int most) const;
  // Records that a read asked for `asked` bytes delivered `count`.
  void Delivered(unsigned int asked, unsigned int count);

 private:
  std::uint64_t remaining_ = 0;  // expected bytes not yet delivered
  unsigned int beyond_;          // ask once remaining_ is 0
};

}  // namespace zr
