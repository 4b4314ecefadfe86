// The address of a pesk database: which one it names, the backend that serves it, and how it is
// shown.
//
// Order (PykPesk::DefaultAddress): the process's default (SetDefaultAddress, from the program's
// cfg/pesk_db), the environment variable PESK_DB, the built-in file "vorn/pesk.db" in the user's
// state folder ($XDG_STATE_HOME when absolute, else ~/.local/state).
// Backend (MakeBackend): "redis://..." is Redis, "sqlite:///path" (no query or fragment) and a plain
// path are SQLite; any other scheme, an empty address and a time-out that is not positive are
// refused with std::invalid_argument naming the address masked. A client of the built-in file makes
// its missing folders for the owner alone (0700); a configured file's folder must exist.
// Masking (Masked): the credentials of a network address and the values of its parameters (but
// user, password_env and password_file) are shown as "***", under both readings of an address whose
// parts hold '@', '?' or '#'; a sqlite:// address's query or fragment is masked so; a plain file path
// is shown as it stands. No text this library makes shows an address other than masked.
//
// Threads: pure functions; DefaultAddress and SetDefaultAddress are safe from any thread.
#pragma once

#include "backend.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace juv::pesk::detail {

// Throws std::invalid_argument naming the address when it is malformed, or the time-out when it is
// not positive.
std::unique_ptr<Backend> MakeBackend(const std::string& address, std::chrono::milliseconds timeout);

// PykPesk::BuiltInAddress, empty when the user has no home folder.
std::string BuiltInFile();

// The address as it may be shown: credentials replaced by "***" (PykPesk::MaskAddress).
std::string Masked(const std::string& address);
// A value taken from an address's parameters (a password file's path) as it may be shown: what
// follows a '?', '&' or '#' in it is masked as the parameters of an address are.
std::string MaskedParameterValue(const std::string& value);

}  // namespace juv::pesk::detail
