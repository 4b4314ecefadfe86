// A program's configuration as it may be shown to a client (GetConfig) or written to a log line:
// every value as it stands but that of the key holding a secret (sek::Config::kSecretKey,
// "cfg/pesk_db", the online database's address), which is shown with its password masked as
// juv::pesk::PykPesk::MaskAddress shows an address ("redis://:***@db-host:6379/0",
// "redis://h:1?user=vorn&password=***"; an address without credentials, a file path and
// password_file or password_env unchanged). A value of that key that is no text (a map or a
// sequence, which no program takes for an address) is shown as "***" whole.
//
// Threads: any thread; sek::Config guards its own document.
#pragma once

#include "sek/config.hpp"

#include <cstddef>
#include <ostream>
#include <string>

namespace sek {

// The value of the key as it may be shown; the key is compared as Config::GetParam looks it up.
std::string ShownConfigValue(const std::string& key, const std::string& value);

// The whole configuration as YAML as it may be shown: Config::Print's text, the secret masked.
std::string ShownConfig(const Config& config);
// The same text, written to the stream as it is made (a write that throws stops it there).
void WriteShownConfig(const Config& config, std::ostream& out);
// The same text as a command's reply (GetConfig's whole configuration), held to the request/reply
// server's bound: once it would pass the bound it is given up and sek::ReplyTooLarge ("reply of more
// than 1048576 bytes exceeds the bound of 1048576 (the whole configuration)") is thrown
// (sek/replyBound.hpp). The second form holds it to a bound of `bound` bytes instead.
std::string ShownConfigReply(const Config& config);
std::string ShownConfigReply(const Config& config, std::size_t bound);

}  // namespace sek
