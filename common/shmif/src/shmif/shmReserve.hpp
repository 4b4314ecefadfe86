// Reserving the memory of a shared-memory object when it is created.
//
// On tmpfs (/dev/shm) ftruncate gives a file its size without reserving a page of it, and a mapping
// made with MAP_POPULATE does not fail when the pages cannot be had: the first store to such a page
// raises SIGBUS instead. Every segment, user record and message queue we create is therefore
// reserved whole (posix_fallocate) before it is mapped, and a /dev/shm that cannot hold it fails the
// creation with a text that names the object, the bytes it needs and the bytes free; the caller
// removes what it created.
//
// Threads: any thread.
#pragma once

#include <cstddef>
#include <string>

namespace vorn::common::shmif {

// Reserves the first `bytes` of the open file: 0, or the error number (ENOSPC when /dev/shm is full).
// A file system that cannot reserve (EOPNOTSUPP) counts as reserved.
int ReserveShm(int fd, std::size_t bytes) noexcept;

// "No space in /dev/shm for the <kind> <path>: it needs <n> bytes (<bytes> in pages of <page>),
// <free> bytes are free"; n is `bytes` rounded up to whole pages, which is what the file takes.
std::string NoSpaceText(const std::string& kind, const std::string& path, std::size_t bytes);

}  // namespace vorn::common::shmif
