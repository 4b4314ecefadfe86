// Records of the AO chain's network streams, as they travel on the wire and sit in the latest-value
// slots that hand them between the stream threads.
//
// A brox sample record (BroxData) is the payload directly followed by the header that travels as
// the leader's extended information: no padding between them, so the two can be sent from one
// record. Payload floats are in host order unless a field says big-endian; time points in headers
// are 8-byte transport time points. Header bytes not named are zero. Static checks below hold the
// sizes and offsets the peers rely on.
#pragma once

#include "hirlo/hirlo.hpp"
#include "vorn/defs/sampleTypes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vorn::defs {

// Values of one M4 command, in M4 order: [0, 1] tip/tilt, [2, 4865] higher modes, the rest unfilled.
inline constexpr std::size_t M4_CMD_SIZE = 5352;
// Modes of the hesp modal controller.
inline constexpr std::size_t HESP_CMD_SIZE = 52;
// Values of the instrument's wavefront command: [0, 1] tip/tilt error, [2, 3] tip/tilt reference,
// [4, 4867] the higher modes.
inline constexpr std::size_t kInsCmdSize = 4868;
// Leading values of an M4 command that the command assembly fills and M4 reports as applied.
inline constexpr std::size_t kM4AppliedSize = 4866;

using TransportTimepoint = hirlo::detail::TransportTimepoint;

template <class Payload, class Header>
struct BroxData {
  Payload payload{};
  Header header{};
};

// ---- Streams received from the telescope --------------------------------------------------------

// M5's applied setpoint (quilp payload, 136 bytes; doubles little-endian, used as received).
struct M5PttAct {
  struct Payload {
    double piston{0.0};
    double tip{0.0};   // M5 frame
    double tilt{0.0};  // M5 frame
    std::array<std::uint8_t, 112> further{};  // not read
  };
};

// M4's capacitive-sensor feedback (quilp payload, 21416 bytes; all fields big-endian).
struct M4Feedback {
  struct Payload {
    std::array<std::uint32_t, M4_CMD_SIZE> values_be{};  // IEEE-754 float32 words, big-endian
    std::uint32_t counter_be{0};                         // one more in each sample
    std::uint32_t unused{0};
  };
};

// M4's echo of each applied command, "am:setpoint_applied" (quilp payload, 21432 bytes; numbers
// big-endian).
struct M4SetpointApplied {
  struct Payload {
    std::array<std::uint32_t, M4_CMD_SIZE> values_be{};  // IEEE-754 float32 words, in "am:setpoint" order
    TransportTimepoint applied_time{};
    std::array<std::uint8_t, 8> unused{};  // not read
    std::uint64_t tail_be{0};              // the low 32 bits are kept
  };
};

// The instrument's wavefront command (brox sample).
struct AoWavefrontCmdStream {
  struct Payload {
    std::array<float, kInsCmdSize> values{};  // host order as the brox receiver delivers them
  };
  struct ExtInfo {
    struct Header {
      std::uint8_t flags{0};  // bit 0: the command is valid
      std::array<std::uint8_t, 3> unused{};
    };
  };
};

// ---- Streams sent to the telescope -------------------------------------------------------------

// The M4 command, "am:setpoint" (quilp payload, 21416 bytes, sent as three frames; numbers
// big-endian).
struct M4Setpoint {
  struct Payload {
    std::array<std::uint32_t, M4_CMD_SIZE> values_be{};  // IEEE-754 float32 words
    std::uint64_t valid_be{0};                           // the command's valid flag, zero-extended (1)
  };
};

// ---- The AO output streams answering each instrument command ----------------------------------

struct AoM5PttAct {
  struct Payload {
    std::array<float, 3> values{};  // piston, tip, tilt
  };
  struct ExtInfo {
    struct Header {
      TransportTimepoint command_receive_time{};  // written at send
      TransportTimepoint m5_time{};               // time stamp of the M5 sample
      std::array<std::uint8_t, 16> zero{};
      std::uint8_t valid{0};
    };
  };
};

struct AoFieldStabilizationU4 {
  struct Payload {
    float tip{0.0f};
    float tilt{0.0f};
  };
  struct ExtInfo {
    struct Header {
      std::uint8_t valid{0};
      std::array<std::uint8_t, 3> zero{};
    };
  };
};

struct AoM4SetpointApplied {
  struct Payload {
    std::array<float, kM4AppliedSize> values{};
  };
  struct ExtInfo {
    // The command-source word: bit 8 set when the applied time is known; bits 9 to 11 name the
    // control mode family that produced the command; 0 when there was no command source.
    using CmdSource = std::uint16_t;
    static constexpr CmdSource kAppliedTimeKnown = 0x0100;

    struct Header {
      TransportTimepoint command_receive_time{};  // written at send
      TransportTimepoint applied_time{};
      std::array<std::uint8_t, 16> zero{};
      std::array<std::uint8_t, 2> cmd_source_be{};  // CmdSource, big-endian
      std::array<std::uint8_t, 2> zero_tail{};

      CmdSource GetCmdSource() const noexcept {
        return static_cast<CmdSource>((cmd_source_be[0] << 8) | cmd_source_be[1]);
      }
      void SetCmdSource(CmdSource word) noexcept {
        cmd_source_be[0] = static_cast<std::uint8_t>(word >> 8);
        cmd_source_be[1] = static_cast<std::uint8_t>(word & 0xffu);
      }
    };
  };
};

struct AoM4CapSensAct {
  struct Payload {
    std::array<float, M4_CMD_SIZE> values{};
  };
  struct ExtInfo {
    struct Header {
      std::uint8_t valid{0};
      std::array<std::uint8_t, 3> zero{};
    };
  };
};

// ---- Field-stabilization reference of the AO tasks ---------------------------------------------

struct FsRef {
  FloatVectorTT tt_err_ins{};     // instrument command values [0, 1] of the last split
  FloatVectorTT tt_ref_ins{};     // instrument command values [2, 3] of the last split
  FloatVectorTT m4_tt_applied{};  // M4's last valid answer minus the reference shape
};

// ---- Layout checks -----------------------------------------------------------------------------
namespace detail {
template <class P, class H>
struct HeaderOffset {
  using Record = BroxData<P, H>;
  static constexpr std::size_t value = offsetof(Record, header);
};
template <class P, class H>
constexpr bool kHeaderFollowsPayload = HeaderOffset<P, H>::value == sizeof(P);
}  // namespace detail

static_assert(sizeof(M5PttAct::Payload) == 136);
static_assert(sizeof(M4Feedback::Payload) == 21416);
static_assert(sizeof(M4Setpoint::Payload) == 21416 && offsetof(M4Setpoint::Payload, valid_be) == 21408);
static_assert(sizeof(M4SetpointApplied::Payload) == 21432);
static_assert(offsetof(M4SetpointApplied::Payload, applied_time) == 21408 &&
              offsetof(M4SetpointApplied::Payload, tail_be) == 21424);
static_assert(sizeof(AoWavefrontCmdStream::Payload) == 19472 && sizeof(AoWavefrontCmdStream::ExtInfo::Header) == 4);
static_assert(sizeof(AoM5PttAct::Payload) == 12 && sizeof(AoM5PttAct::ExtInfo::Header) == 33);
static_assert(offsetof(AoM5PttAct::ExtInfo::Header, valid) == 32);
static_assert(sizeof(AoFieldStabilizationU4::Payload) == 8 && sizeof(AoFieldStabilizationU4::ExtInfo::Header) == 4);
static_assert(sizeof(AoM4SetpointApplied::Payload) == 19464 && sizeof(AoM4SetpointApplied::ExtInfo::Header) == 36);
static_assert(offsetof(AoM4SetpointApplied::ExtInfo::Header, cmd_source_be) == 32);
static_assert(sizeof(AoM4CapSensAct::Payload) == 21408 && sizeof(AoM4CapSensAct::ExtInfo::Header) == 4);
static_assert(detail::kHeaderFollowsPayload<AoM5PttAct::Payload, AoM5PttAct::ExtInfo::Header>);
static_assert(detail::kHeaderFollowsPayload<AoFieldStabilizationU4::Payload, AoFieldStabilizationU4::ExtInfo::Header>);
static_assert(detail::kHeaderFollowsPayload<AoM4SetpointApplied::Payload, AoM4SetpointApplied::ExtInfo::Header>);
static_assert(detail::kHeaderFollowsPayload<AoM4CapSensAct::Payload, AoM4CapSensAct::ExtInfo::Header>);
static_assert(sizeof(FsRef) == 24);

}  // namespace vorn::defs
