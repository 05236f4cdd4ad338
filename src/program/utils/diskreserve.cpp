// Compiled into each program on its own, like faultstep.cpp: only the
// programs the tests drive (PELMORADIN_FAULT_STEPS=1) read the environment.
#include "program/utils/diskreserve.h"

#include <charconv>
#include <string>

#include "platform/platform.h"

#ifndef PELMORADIN_DOWNLOAD_RESERVE
#define PELMORADIN_DOWNLOAD_RESERVE 268435456
#endif
#ifndef PELMORADIN_FAULT_STEPS
#define PELMORADIN_FAULT_STEPS 0
#endif

namespace pelmoradin {

uint64_t DownloadReserve() {
  constexpr uint64_t kBuilt = PELMORADIN_DOWNLOAD_RESERVE;
#if PELMORADIN_FAULT_STEPS
  const std::string told = platform::Getenv("PELMORADIN_DOWNLOAD_RESERVE");
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(told.data(), told.data() + told.size(), value);
  if (!told.empty() && ec == std::errc() && end == told.data() + told.size()) return value;
#endif
  return kBuilt;
}

}  // namespace pelmoradin
