// The state-chart loader and machine under arbitrary documents: a document either loads or raises
// ChartError, and a loaded chart runs every event id it names without failing an invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace drelm_fuzz {

int FuzzChart(const std::uint8_t* data, std::size_t size);
std::vector<std::string> MakeSeedInputs();

}  // namespace drelm_fuzz
