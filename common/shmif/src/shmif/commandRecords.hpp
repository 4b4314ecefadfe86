// The records of the command/reply topic pairs on which the supervisor is the client and a process
// outside the system is the server (shmCmdReplyClient.hpp):
//
//   pair (base)                  command (base + "_cmd")                 reply (base + "_reply")
//   <switch block topic>         ArrayUInt32Command, 48 bytes, segment   ArrayUInt32Reply, 40, segment
//   "telif"                      TelescopeDataInterfaceCommand, 72, queue  SimpleReply, 16, queue
//   "m1_offload", "block_control"  GnuRadioBlockCommand, 792, queue        SimpleReply, 16, queue
//
// Format (docs/shared-memory.md): plain records, little-endian, natural alignment, copied whole.
// Every command begins with an int64 TAI time stamp (ns) and a uint32 command counter that the
// sender increments before each command, in a 16-byte head. Every padding byte is a named member,
// so a value-initialised record ({}) is all zero; the static checks hold the offsets the servers
// rely on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vorn::common::shmif {

// A read or a write of a switch block's values (at most five, one per switch position).
struct ArrayUInt32Command {
  static constexpr std::size_t kMaxValues = 5;

  std::int64_t timestamp;    // TAI ns, taken just before the send
  std::uint32_t counter;     // incremented before every send
  std::uint8_t padding_12[4];
  std::uint8_t read;         // 1: read the values; 0: set them
  std::uint8_t padding_17[3];
  std::uint32_t num_values;  // the number of values of a write
  std::uint32_t values[kMaxValues];
  std::uint8_t padding_44[4];

  // What a new client holds: all zero, one value.
  static constexpr ArrayUInt32Command Initial() noexcept {
    ArrayUInt32Command c{};
    c.num_values = 1;
    return c;
  }
};

// A switch server's answer: the block's values.
struct ArrayUInt32Reply {
  std::uint8_t head[16];     // written by the server, not read
  std::uint32_t num_values;  // how many of the values are meaningful
  std::uint32_t values[ArrayUInt32Command::kMaxValues];
};

// The enabled directions of the thirteen telescope data interfaces (systems 1 to 13, in order):
// 0 inbound, 1 outbound, 2 both, 3 none.
struct TelescopeDataInterfaceCommand {
  static constexpr std::size_t kSystems = 13;

  std::int64_t timestamp;
  std::uint32_t counter;
  std::uint8_t padding_12[4];
  std::uint32_t data_flow[kSystems];
  std::uint8_t padding_68[4];
};

// A command to a processing block of the controllers' process; its body is the server's.
struct GnuRadioBlockCommand {
  std::int64_t timestamp;
  std::uint32_t counter;
  std::uint8_t padding_12[4];
  std::uint8_t body[776];
};

// The answer of the "telif", "m1_offload" and "block_control" servers.
struct SimpleReply {
  std::uint8_t head[12];  // written by the server, not read
  std::uint32_t status;   // 0: the command succeeded; any other value: it failed
};

static_assert(std::is_trivially_copyable_v<ArrayUInt32Command> && std::is_standard_layout_v<ArrayUInt32Command>);
static_assert(std::is_trivially_copyable_v<ArrayUInt32Reply> && std::is_standard_layout_v<ArrayUInt32Reply>);
static_assert(std::is_trivially_copyable_v<TelescopeDataInterfaceCommand> &&
              std::is_standard_layout_v<TelescopeDataInterfaceCommand>);
static_assert(std::is_trivially_copyable_v<GnuRadioBlockCommand> && std::is_standard_layout_v<GnuRadioBlockCommand>);
static_assert(std::is_trivially_copyable_v<SimpleReply> && std::is_standard_layout_v<SimpleReply>);

static_assert(sizeof(ArrayUInt32Command) == 48);
static_assert(offsetof(ArrayUInt32Command, counter) == 8 && offsetof(ArrayUInt32Command, read) == 16 &&
              offsetof(ArrayUInt32Command, num_values) == 20 && offsetof(ArrayUInt32Command, values) == 24 &&
              offsetof(ArrayUInt32Command, padding_44) == 44);
static_assert(sizeof(ArrayUInt32Reply) == 40);
static_assert(offsetof(ArrayUInt32Reply, num_values) == 16 && offsetof(ArrayUInt32Reply, values) == 20);
static_assert(sizeof(TelescopeDataInterfaceCommand) == 72);
static_assert(offsetof(TelescopeDataInterfaceCommand, counter) == 8 &&
              offsetof(TelescopeDataInterfaceCommand, data_flow) == 16 &&
              offsetof(TelescopeDataInterfaceCommand, padding_68) == 68);
static_assert(sizeof(GnuRadioBlockCommand) == 792);
static_assert(sizeof(SimpleReply) == 16 && offsetof(SimpleReply, status) == 12);

}  // namespace vorn::common::shmif
