// Helpers of the camera-input tests (with the shared-memory helpers of the shmif tests): calibration files found
// through the resource lookup, the library's registries, camera nodes, peko frames with a spot at a known position, and
// a brox stream whose datagrams are made by the network library's sender and can be sent as they are, dropped,
// reordered or altered on their way to an input on 127.0.0.1.
#pragma once

#include "../../../common/shmif/test/shmTestSupport.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/resamplerManager.hpp"
#include "zarnlib/runtimeMonitor.hpp"

#include "configng/configDocument.hpp"
#include "fenwa/brox.hpp"
#include "fenwa/quilp.hpp"
#include "fenwa/udpSocket.hpp"
#include "fenwa/wire.hpp"
#include "sek/config.hpp"
#include "vorn/common/fits.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "vorn/image_processing/descrambler.hpp"
#include "vorn/testing/testSupport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <typeindex>
#include <vector>

namespace camtest {

namespace fs = std::filesystem;
namespace fv = fenwa::v1;
using vorn::common::Fits;
using vorn::defs::AlignedFrame;

inline constexpr std::size_t kPekoImageColumns = 840;
inline constexpr std::size_t kPekoImageRows = 816;
inline constexpr std::size_t kPekoRawPixels = 960 * 816;

// Points the resource lookup ($INTROOT/resource) at a temporary directory while it lives.
class ResourceRoot {
 public:
  ResourceRoot() {
    if (const char* v = std::getenv("INTROOT")) m_introot = v;
    if (const char* v = std::getenv("CFGPATH")) m_cfgpath = v;
    ::setenv("INTROOT", m_dir.Path().c_str(), 1);
    ::unsetenv("CFGPATH");
  }
  ~ResourceRoot() {
    m_introot ? (void)::setenv("INTROOT", m_introot->c_str(), 1) : (void)::unsetenv("INTROOT");
    m_cfgpath ? (void)::setenv("CFGPATH", m_cfgpath->c_str(), 1) : (void)::unsetenv("CFGPATH");
  }
  // The file's place for the resource path (created with its folders by the FITS layer).
  fs::path Resource(const std::string& relative) const { return m_dir.Path() / "resource" / relative; }

 private:
  vorn::testing::TempDir m_dir;
  std::optional<std::string> m_introot, m_cfgpath;
};

inline void WriteFloatImage(const fs::path& path, float value, std::size_t columns, std::size_t rows) {
  const AlignedFrame<float> frame(columns * rows, value);
  auto h = Fits::FitsFileWrite(path.string(), true);
  Fits::WriteImgPriv(h, frame.data(), frame.size(), FLOAT_IMG, TFLOAT, {columns, rows});
}

// A peko calibration: a shuffled descrambling table (the default resource), a zero master bias and
// a flat of ones, at "calib/peko_dark.fits" and "calib/peko_flat.fits".
class PekoCalibration {
 public:
  PekoCalibration() {
    std::vector<std::uint32_t> all(kPekoRawPixels);
    std::iota(all.begin(), all.end(), 0u);
    std::mt19937 rng(7);
    std::shuffle(all.begin(), all.end(), rng);
    table.assign(all.begin(), all.begin() + kPekoImageColumns * kPekoImageRows);
    auto h = Fits::FitsFileWrite(root.Resource("data/scrambling/peko_descrambling_vector.fits").string(), true);
    Fits::WriteImgPriv(h, table.data(), table.size(), LONG_IMG, TUINT, {table.size()});
    WriteFloatImage(root.Resource("calib/peko_dark.fits"), 0.0f, kPekoImageColumns, kPekoImageRows);
    WriteFloatImage(root.Resource("calib/peko_flat.fits"), 1.0f, kPekoImageColumns, kPekoImageRows);
  }

  // The raw (scrambled) frame whose descrambled image is image (840 x 816); unused raw positions 0.
  std::vector<std::uint16_t> Scramble(const std::vector<std::uint16_t>& image) const {
    std::vector<std::uint16_t> raw(kPekoRawPixels, 0);
    for (std::size_t i = 0; i < image.size(); ++i) raw[table[i]] = image[i];
    return raw;
  }

  ResourceRoot root;
  AlignedFrame<std::uint32_t> table;
};

// A Marana calibration: zero master bias and flat of ones, 2048 x 2048.
class MaranaCalibration {
 public:
  MaranaCalibration() {
    WriteFloatImage(root.Resource("calib/marana_dark.fits"), 0.0f, 2048, 2048);
    WriteFloatImage(root.Resource("calib/marana_flat.fits"), 1.0f, 2048, 2048);
  }
  ResourceRoot root;
};

// An image of columns x rows: background plus a Gaussian spot of the given peak at (x0, y0),
// rounded to whole counts.
inline std::vector<std::uint16_t> SpotImage(std::size_t columns, std::size_t rows, double x0, double y0,
                                            double sigma = 1.5, double peak = 30000.0, std::uint16_t background = 100) {
  std::vector<std::uint16_t> image(columns * rows, background);
  const auto lo = [](double c) { return static_cast<std::size_t>(std::max(0.0, c - 12)); };
  for (std::size_t y = lo(y0); y < std::min<std::size_t>(rows, static_cast<std::size_t>(y0 + 13)); ++y) {
    for (std::size_t x = lo(x0); x < std::min<std::size_t>(columns, static_cast<std::size_t>(x0 + 13)); ++x) {
      const double d2 = (x - x0) * (x - x0) + (y - y0) * (y - y0);
      image[y * columns + x] =
          static_cast<std::uint16_t>(background + std::lround(peak * std::exp(-d2 / (2 * sigma * sigma))));
    }
  }
  return image;
}

// The library's registries as LibMain::SetupThreads leaves them: the built-in resampler definition
// only, a fresh runtime monitor, no data-synchronisation slot.
class Registries {
 public:
  Registries() : m_config("zarn", "ERROR") {
    vorn::zarn::DataSyncManager::CreateInstance();
    vorn::zarn::ResamplerManager::CreateInstance(m_config, "resamplers");
    vorn::zarn::RuntimeMonitor::CreateInstance(m_config);
  }

 private:
  sek::Config m_config;
};

// The centroid-error resampler of a camera (default configuration).
inline std::shared_ptr<vorn::signal_processing::Resampler<vorn::defs::CentroidError>> CentroidErrorResampler(
    vorn::defs::Camera camera) {
  const vorn::zarn::ResamplerId id{std::type_index(typeid(vorn::defs::CentroidError)), "default_resampler",
                                   static_cast<int>(camera)};
  return std::static_pointer_cast<vorn::signal_processing::Resampler<vorn::defs::CentroidError>>(
      vorn::zarn::ResamplerManager::GetInstance().GetResampler(id));
}

// Waits until the resampler delivers the sample of that id; empty after 5 s.
inline std::optional<vorn::defs::CentroidError> AwaitSample(
    vorn::signal_processing::Resampler<vorn::defs::CentroidError>& resampler, std::uint32_t id) {
  std::optional<vorn::defs::CentroidError> got;
  vorn::testing::WaitFor(
      [&] {
        if (resampler.HasSamples()) got = resampler.GetSample();
        return got && got->sample_id == id;
      },
      std::chrono::seconds(5));
  if (got && got->sample_id == id) return got;
  return std::nullopt;
}

inline juv::configng::PykConfigNode Node(const std::string& yaml) {
  return juv::configng::PykConfigDocument::FromText("cfg:\n" + yaml).Instances()["cfg"];
}

// The node of an imaging input listening on 127.0.0.1:port, with the noise removal of the
// calibration files "calib/<noise>_dark.fits" and "_flat.fits" (none for an empty name) and extra
// keys (two-space indented).
inline std::string ImagingYaml(const std::string& camera, int port, const std::string& noise,
                               const std::string& extra = "") {
  const std::string noiseRemoval =
      noise.empty()
          ? std::string()
          : fmt::format("  noise_removal: {{dark_path: calib/{0}_dark.fits, flat_path: calib/{0}_flat.fits}}\n", noise);
  return fmt::format(
      "  camera_id: {}\n  busy: false\n  listen_ip: 127.0.0.1\n  listen_udp: {}\n  iface_name: lo\n"
      "  timeout: 20 ms\n{}{}",
      camera, port, noiseRemoval, extra);
}

// --- Wavefront sensor --------------------------------------------------------------------------

// A region of a wavefront-sensor layout: corners (half-open) and reference point.
struct WfsRegion {
  std::uint16_t x0, x1, y0, y1;
  float ref_x, ref_y;
};

// The sensor's layout of side x side regions of 24 x 24 pixels in the 840 x 816 frame, row by row,
// clear of the reference columns 0-19 and 820-839: region (i, j) spans columns 24 + 24 i .. 48 + 24 i
// and rows 12 + 24 j .. 36 + 24 j, its reference point at its centre. 33 x 33 = 1089 regions is the
// full sensor.
inline std::vector<WfsRegion> WfsGrid(std::size_t side = 33) {
  std::vector<WfsRegion> regions;
  for (std::size_t j = 0; j < side; ++j) {
    for (std::size_t i = 0; i < side; ++i) {
      const auto x = static_cast<std::uint16_t>(24 + 24 * i), y = static_cast<std::uint16_t>(12 + 24 * j);
      regions.push_back({x, static_cast<std::uint16_t>(x + 24), y, static_cast<std::uint16_t>(y + 24), x + 12.0f,
                         y + 12.0f});
    }
  }
  return regions;
}

// The element types of the three wavefront-sensor files as written.
enum class RoiType { kInt16, kInt32 };
enum class MatrixType { kFloat, kDouble };

// The wavefront-sensor data files under a resource root: the region table "wfs/rois.fits" (4 x n),
// the reference points "wfs/refs.fits" (2 x n) and the control matrix "wfs/cm.fits" (2n x 52, values
// from a seeded generator in [-0.01, 0.01), kept in `matrix`).
class WfsFiles {
 public:
  WfsFiles(const ResourceRoot& root, const std::vector<WfsRegion>& regions, RoiType roiType = RoiType::kInt16,
           MatrixType matrixType = MatrixType::kFloat)
      : matrix(2 * regions.size() * 52) {
    const std::size_t n = regions.size();
    std::vector<std::int32_t> corners;
    std::vector<double> refs;
    for (const auto& r : regions) {
      corners.insert(corners.end(), {r.x0, r.x1, r.y0, r.y1});
      refs.insert(refs.end(), {r.ref_x, r.ref_y});
    }
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-0.01f, 0.01f);
    for (auto& v : matrix) v = value(rng);
    if (roiType == RoiType::kInt16) {
      const std::vector<std::int16_t> narrow(corners.begin(), corners.end());
      Write(root.Resource("wfs/rois.fits"), narrow.data(), narrow.size(), SHORT_IMG, TSHORT, {4, n});
    } else {
      Write(root.Resource("wfs/rois.fits"), corners.data(), corners.size(), LONG_IMG, TINT, {4, n});
    }
    if (matrixType == MatrixType::kFloat) {
      const std::vector<float> f(refs.begin(), refs.end());
      Write(root.Resource("wfs/refs.fits"), f.data(), f.size(), FLOAT_IMG, TFLOAT, {2, n});
      Write(root.Resource("wfs/cm.fits"), matrix.data(), matrix.size(), FLOAT_IMG, TFLOAT, {2 * n, 52});
    } else {
      Write(root.Resource("wfs/refs.fits"), refs.data(), refs.size(), DOUBLE_IMG, TDOUBLE, {2, n});
      const std::vector<double> d(matrix.begin(), matrix.end());
      Write(root.Resource("wfs/cm.fits"), d.data(), d.size(), DOUBLE_IMG, TDOUBLE, {2 * n, 52});
    }
  }

  // Writes one image of any shape (for files the tests break on purpose).
  static void Write(const fs::path& path, const void* data, std::size_t count, int bitpix, int type,
                    const Fits::Dimensions& dims) {
    auto h = Fits::FitsFileWrite(path.string(), true);
    Fits::WriteImgPriv(h, data, count, bitpix, type, dims);
  }

  std::vector<float> matrix;
};

// An 840 x 816 image of background 100 with one Gaussian spot (sigma 1.5 pixels, given peak) in
// every region, at its reference point moved by offsets[i] (at most 3 pixels, so that each spot
// stays inside its region).
inline std::vector<std::uint16_t> SpotGridImage(const std::vector<WfsRegion>& regions,
                                                const std::vector<std::pair<double, double>>& offsets,
                                                double peak = 20000.0) {
  std::vector<std::uint16_t> image(kPekoImageColumns * kPekoImageRows, 100);
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const double x0 = regions[i].ref_x + offsets[i].first, y0 = regions[i].ref_y + offsets[i].second;
    for (std::size_t y = regions[i].y0; y < regions[i].y1; ++y) {
      for (std::size_t x = regions[i].x0; x < regions[i].x1; ++x) {
        const double d2 = (x - x0) * (x - x0) + (y - y0) * (y - y0);
        image[y * kPekoImageColumns + x] = static_cast<std::uint16_t>(100 + std::lround(peak * std::exp(-d2 / 4.5)));
      }
    }
  }
  return image;
}

// Spot offsets of a frame: a different pattern per seed, each coordinate in [-2, 2).
inline std::vector<std::pair<double, double>> SpotOffsets(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-2.0, 2.0);
  std::vector<std::pair<double, double>> offsets(n);
  for (auto& o : offsets) o = {d(rng), d(rng)};
  return offsets;
}

// Records the datagrams a sender hands to its socket.
class CaptureSocket final : public fv::TxSocket {
 public:
  std::error_code Send(std::span<const ::iovec> pieces) noexcept override {
    std::vector<std::byte> d;
    for (const auto& p : pieces) {
      const auto* b = static_cast<const std::byte*>(p.iov_base);
      d.insert(d.end(), b, b + p.iov_len);
    }
    datagrams.push_back(std::move(d));
    return {};
  }
  std::vector<std::vector<std::byte>> datagrams;
};

using Datagrams = std::vector<std::vector<std::byte>>;

// The datagrams of brox samples as the network library sends them, and a socket to send them to a
// port on 127.0.0.1.
class BroxStream {
 public:
  // packets: leader, payload packets and trailer; units: data units (2 bytes) per sample; topic: the
  // quilp topic id of every packet.
  BroxStream(int port, std::uint16_t packets, std::uint8_t extSize, std::uint32_t units, std::int32_t topic = 0)
      : m_tx(TxConfig(port), nullptr),
        m_quilp(QuilpConfig(packets, topic), m_capture, nullptr),
        m_brox(BroxConfig(extSize, units), m_quilp) {}

  // One sample's datagrams: leader, payload packets, trailer; time: the quilp time stamp of every
  // packet (empty: now).
  Datagrams Make(std::uint32_t sampleId, std::span<const std::byte> ext, std::span<const std::uint16_t> pixels,
                 std::uint8_t status = 0, std::optional<hirlo::Hirlo::time_point> time = std::nullopt) {
    m_capture.datagrams.clear();
    m_brox.SetSampleId(sampleId);
    const auto e = m_brox.SendSample(ext, std::as_bytes(pixels), {}, time, std::nullopt, status);
    if (e) throw std::runtime_error("brox sender: " + e.message());
    return std::move(m_capture.datagrams);
  }

  void Send(const Datagrams& datagrams) {
    for (const auto& d : datagrams) Send(d);
  }
  void Send(const std::vector<std::byte>& d) {
    ::iovec v{const_cast<std::byte*>(d.data()), d.size()};
    (void)m_tx.Send({&v, 1});
  }

 private:
  static fv::UdpTxSocket::Config TxConfig(int port) {
    fv::UdpTxSocket::Config c;
    c.ip.dst = fv::Ipv4("127.0.0.1");
    c.udp.dst = static_cast<std::uint16_t>(port);
    c.txbuf_size = 1 << 20;
    return c;
  }
  static fv::quilp::Sender::Config QuilpConfig(std::uint16_t packets, std::int32_t topic) {
    fv::quilp::Sender::Config c;
    c.num_frames = packets;
    c.topic_id = topic;
    return c;
  }
  static fv::brox::Sender::Config BroxConfig(std::uint8_t extSize, std::uint32_t units) {
    fv::brox::Sender::Config c;
    c.endianness = fv::brox::kLittleEndian;
    c.leader_extended_info_size = extSize;
    c.frame_size = units;
    c.data_unit_size = 2;
    return c;
  }

  fv::UdpTxSocket m_tx;
  CaptureSocket m_capture;
  fv::quilp::Sender m_quilp;
  fv::brox::Sender m_brox;
};

// Header fields of a captured brox datagram.
inline void SetSampleId(std::vector<std::byte>& d, std::uint32_t id) {
  fv::wire::StoreBe32(&d[fv::wire::kOffSampleId], id);
}
inline void SetLeaderPacketCount(std::vector<std::byte>& d, std::uint16_t p) { fv::wire::StoreBe16(&d[48], p); }
inline void SetLeaderDataSize(std::vector<std::byte>& d, std::uint32_t n) { fv::wire::StoreBe32(&d[44], n); }
inline void SetTopic(std::vector<std::byte>& d, std::int32_t topic) {
  fv::wire::StoreBe32(&d[fv::wire::kOffTopic], static_cast<std::uint32_t>(topic));
}
inline void SetFrameCount(std::vector<std::byte>& d, std::uint16_t n) {
  fv::wire::StoreBe16(&d[fv::wire::kOffFrameCount], n);
}

// The 8-byte exposure field of a peko leader.
inline std::vector<std::byte> ExposureBytes(hirlo::Hirlo::time_point t) {
  std::vector<std::byte> b(8);
  hirlo::detail::TransportTimepoint(t).ToBytes(b.data());
  return b;
}

// The system call a thread of this process is blocked in, or -1 while it runs (or when it cannot
// be read).
inline long BlockedIn(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (f >> number) ? number : -1;
}

// Starts a unit and stops it when it goes.
template <class Unit>
class Started {
 public:
  explicit Started(Unit& unit) : m_unit(unit) { m_unit.Start().get(); }
  ~Started() { m_unit.Stop(); }

 private:
  Unit& m_unit;
};

}  // namespace camtest
