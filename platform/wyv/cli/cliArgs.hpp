// The command-line client's conversion of words into a command's arguments, by the command's
// description: a word per text, number, bool or enumeration (its name or number); a structure as
// one JSON object word or as one word per field in order; a sequence as one JSON array word or as
// values separated by commas.
#pragma once

#include "wyv/rr/interface.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vornctl {

// The arguments as a JSON array; std::invalid_argument naming the argument and the word when a
// word does not fit, or when there are too few or too many words.
nlohmann::json ConvertArguments(const juv::wyv::rr::CommandDesc& command, const std::vector<std::string>& words);

}  // namespace vornctl
