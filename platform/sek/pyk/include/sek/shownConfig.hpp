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

#include <string>

namespace sek {

// The value of the key as it may be shown; the key is compared as Config::GetParam looks it up.
std::string ShownConfigValue(const std::string& key, const std::string& value);

// The whole configuration as YAML as it may be shown: Config::Print's text, the secret masked.
std::string ShownConfig(const Config& config);

}  // namespace sek
