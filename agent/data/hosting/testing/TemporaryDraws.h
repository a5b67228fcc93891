// Fixed random parts for the temporary names drawn while a test runs.

#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "agent/data/hosting/TemporaryFiles.h"

namespace hostingtest {

// Draws `values` in turn (round and round) until destroyed, then restores
// the draw it replaced.
class ScopedTemporaryDraws {
 public:
  explicit ScopedTemporaryDraws(std::vector<std::uint64_t> values)
      : previous_(
            zr::ReplaceTemporaryDraw([values = std::move(values), next = std::make_shared<std::size_t>(0)] {
              return values[(*next)++ % values.size()];
            })) {}
  ~ScopedTemporaryDraws() { zr::ReplaceTemporaryDraw(std::move(previous_)); }
  ScopedTemporaryDraws(const ScopedTemporaryDraws&) = delete;
  ScopedTemporaryDraws& operator=(const ScopedTemporaryDraws&) = delete;

 private:
  zr::TemporaryDraw previous_;
};

}  // namespace hostingtest
