/*
 * Turns command events into calls on the library or the runtime monitor and mirrors the values in
 * effect to the online database. An action passes its work as a lambda to Answer, which finds the
 * request, runs the work in the calling thread and sends the text it returns. The setters call the
 * library first and, once it has taken the values, hand a writer lambda to WriteApplied, which
 * queues it on m_pointWriter. The queued job runs later under m_pointsMutex, which it shares with
 * the set-up of the point handles. Initialize must make the handles before it queues the start-up
 * values, because a write to an empty handle is skipped without an error.
 */
#include "zarn/zarnActions.hpp"

#include "zarn/events.hpp"

#include "sek/replyBound.hpp"
#include "sek/shownConfig.hpp"
#include "skolt/boundedLine.hpp"
#include "skolt/logger.hpp"
#include "vorn/defs/enums.hpp"
#include "zarnlib/runtimeMonitor.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <utility>

namespace zarn {

namespace {

const std::string kCentroidGroup = "centroid/";
const std::string kModeGroup = "mode/";

// Highest number SetMode accepts, itself included: 8 goes on to CameraFromCommandNumber, 9 is
// refused. A number in range can still yield no camera.
constexpr std::uint32_t kHighestCameraNumber = 8;

using juv::pesk::PykPeskTimestamp;

// Writes the value with the action's time stamp, quality 0, no flag, no source; an empty handle
// (a point that is not available) is skipped.
template <class T>
void Write(const ZarnActions::Point<T>& point, const T& value, PykPeskTimestamp time) {
  if (point) point->WriteValue(value, time, juv::pesk::PykPeskDpQuality::GOOD, false, nullptr);
}

// The modes that take their tip/tilt from field stabilization need an active camera.
bool NeedsCamera(vorn::defs::VornControlMode mode) {
  using vorn::defs::VornControlMode;
  return mode == VornControlMode::TEL_DRIVEN || mode == VornControlMode::INS_DRIVEN_CASCADE ||
         mode == VornControlMode::HIGH_ORDER_CASCADE;
}

}  // namespace

ZarnActions::ZarnActions(const std::string& name, sek::Application& app, DataContext& dataContext)
    : sek::ConfigurableActionGroup(name), m_app(app), m_dataContext(dataContext) {
  VORN_TRACE_ENTRY();
}

ZarnActions::~ZarnActions() { VORN_TRACE_ENTRY(); }

void ZarnActions::Initialize() {
  VORN_TRACE_ENTRY();
  // The values in effect are queued on the first call alone. A repeated Initialize would otherwise
  // put them, with their old time stamp, over what was written to the points since.
  const bool first = !m_setUp;
  m_setUp = true;
  SetupPeskPoints();
  if (first) WriteValuesInEffect(m_dataContext.GetValuesTakenTime());
}

// Parameters are ignored; the values written at start-up come from the library.
void ZarnActions::Configure(const std::vector<std::string>& /*parameters*/) { VORN_TRACE_ENTRY(); }

std::string ZarnActions::AlgorithmName(std::uint32_t option) {
  switch (option) {
    case 1: return "Thresholded";
    case 2: return "Num. Brightest";
    case 3: return "Centre of Gravity";
    default: return "Unknown";
  }
}

// Takes the mutex and leaves the work to SetupPeskPointsLocked. The split is needed because a
// queued job already holds m_pointsMutex when it repeats the set-up, and a std::mutex must not be
// locked twice by one thread.
void ZarnActions::SetupPeskPoints() {
  VORN_TRACE_ENTRY();
  std::lock_guard lock(m_pointsMutex);
  SetupPeskPointsLocked();
}

// Must be called without holding m_pointsMutex: the queued jobs need that mutex to finish.
bool ZarnActions::WaitPointsWritten(std::chrono::milliseconds timeout) { return m_pointWriter.Drain(timeout); }

// The caller must hold m_pointsMutex, since this fills the handles and changes m_pointsPending and
// m_setupFailure.
void ZarnActions::SetupPeskPointsLocked() {
  // m_algorithm is made first, so a filled handle means an earlier set-up got at least that far.
  // Such a set-up is repeated only if the database failed. After another exception, such as
  // algorithm_index existing with a different type, the points behind it stay unmade and their
  // writes are skipped.
  if (m_algorithm && !m_pointsPending) return;
  VORN_LOG_BOUNDED_DEBUG("Setting up PESK data points");
  auto& pesk = m_dataContext.GetPeskInterface();
  // A handle made by an earlier run is kept; only the missing ones are made.
  const auto make = [&pesk](auto& handle, const std::string& name, const auto& initial) {
    using T = std::decay_t<decltype(initial)>;
    if (handle) return;
    handle = pesk.template GetCreateDataPoint<T>(name, initial);
    if (!handle) VORN_LOG_BOUNDED_ERROR("Error getting data point: {}", name);
  };
  // Cleared before the attempt, so that only a new database failure sets it again. The old value
  // tells the handler below whether this outage has already been logged.
  const bool wasPending = std::exchange(m_pointsPending, false);
  try {
    make(m_algorithm, kCentroidGroup + "algorithm", std::string());
    // The type of the initial value selects the type of the point, which is why uint32_t{0} and
    // 0.0f are spelled out: a plain 0 would ask for an int point.
    make(m_algorithmIndex, kCentroidGroup + "algorithm_index", std::uint32_t{0});
    make(m_threshold, kCentroidGroup + "threshold", 0.0f);
    make(m_numBrightestPixels, kCentroidGroup + "num_brightest_pixels", std::uint32_t{0});
    make(m_refPosX, kCentroidGroup + "ref_pos_x", std::uint32_t{0});
    make(m_refPosY, kCentroidGroup + "ref_pos_y", std::uint32_t{0});
    make(m_centBoxWidth, kCentroidGroup + "cent_box_width", std::uint32_t{0});
    make(m_centBoxHeight, kCentroidGroup + "cent_box_height", std::uint32_t{0});
    make(m_currentMode, kModeGroup + "current_mode", std::string());
  } catch (const juv::pesk::PykPeskUnavailable& e) {
    // The database failed, not the points: the client has logged it at ERROR, and the writing of
    // the next command makes the rest (said once, not at each of its tries).
    m_pointsPending = true;
    m_setupFailure = e.what();
    if (!wasPending) VORN_LOG_BOUNDED_WARN("Exception setting up centroid algorithm data point: {}", e.what());
  } catch (const std::exception& e) {
    VORN_LOG_BOUNDED_ERROR("Exception setting up centroid algorithm data point: {}", e.what());
  }
}

// The job's result steers the point writer: true ends the job, false has it tried again. The job
// outlives the action that posted it, so it owns all it needs by value, apart from this. The
// lambda is mutable because `counted` has to keep its value from one try to the next.
template <class Write>
void ZarnActions::WriteApplied(const char* command, std::string what, PykPeskTimestamp time, Write write) {
  // Tried again while the database fails; each job counted once among those the outage left
  // unwritten, and said at the 1st, 10th, 100th ... of them.
  m_pointWriter.Post(command, [this, what = std::move(what), time, write = std::move(write), counted = false]() mutable {
    // Held for the whole try, so the set-up cannot change a handle while it is being written; it
    // also guards m_unwritten.
    std::lock_guard lock(m_pointsMutex);
    if (m_pointsPending) SetupPeskPointsLocked();
    try {
      // Thrown to the handler just below, so that a set-up that failed again is counted, logged
      // and retried exactly like a failed write. m_setupFailure supplies the reason for the log.
      if (m_pointsPending) throw juv::pesk::PykPeskUnavailable(m_setupFailure);
      write(time);
      m_unwritten.Written();
      return true;
    } catch (const juv::pesk::PykPeskUnavailable& e) {
      // A job that fails on three tries raises the count once. If ten commands are left unwritten,
      // the first logs the plain text and the tenth adds "(10 left unwritten since it failed)";
      // the second to ninth log nothing here.
      if (!std::exchange(counted, true)) {
        const std::uint64_t unwritten = m_unwritten.Failed();
        if (unwritten == 1) {
          VORN_LOG_BOUNDED_WARN("{}: {}", what, e.what());
        } else if (juv::pesk::detail::IsLogCount(unwritten)) {
          VORN_LOG_BOUNDED_WARN("{} ({} left unwritten since it failed): {}", what, unwritten, e.what());
        }
      }
      return false;
    } catch (const std::exception& e) {
      VORN_LOG_BOUNDED_WARN("{}: {}", what, e.what());
      // An error other than an unavailable database ends the job after this one try, with its WARN
      // as the only trace.
      return true;
    }
  });
}

template <class Write>
void ZarnActions::WriteApplied(const char* command, Write write) {
  // The time is read here, in the action's thread, and not in the job, so a write that succeeds
  // only after several tries still carries the time of the command.
  WriteApplied(command, fmt::format("{}: applied, but not written to the online database", command),
               juv::pesk::PykPeskUtil::Now(), std::move(write));
}

// The lambda copies the values but reaches the handles through this when it runs, so it also finds
// handles that were made after it was queued. The return type is deduced, so this definition and
// the two after it must stay above the functions that call them.
auto ZarnActions::OptionsWriter(std::uint32_t option, float threshold, std::uint32_t count) {
  return [this, option, threshold, count](PykPeskTimestamp now) {
    Write(m_algorithmIndex, option, now);
    Write(m_algorithm, AlgorithmName(option), now);
    Write(m_threshold, threshold, now);
    Write(m_numBrightestPixels, count, now);
  };
}

// All four arguments have the same type, so the compiler will not notice a swapped pair; callers
// must keep the order x, y, width, height.
auto ZarnActions::ReferenceWriter(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  return [this, x, y, width, height](PykPeskTimestamp now) {
    Write(m_refPosX, x, now);
    Write(m_refPosY, y, now);
    Write(m_centBoxWidth, width, now);
    Write(m_centBoxHeight, height, now);
  };
}

// m_currentMode is the last point the set-up makes, so it is missing whenever the set-up stopped
// early. That case is logged here, whereas Write alone would skip it silently.
auto ZarnActions::ModeWriter(std::string name) {
  return [this, name = std::move(name)](PykPeskTimestamp now) {
    if (m_currentMode) {
      Write(m_currentMode, name, now);
    } else {
      VORN_LOG_BOUNDED_WARN("Current VORN Control Mode not written to PESK - data point not setup");
    }
  };
}

// The values are read from the library now, in the caller's thread; only the time stamp comes from
// outside.
void ZarnActions::WriteValuesInEffect(PykPeskTimestamp taken) {
  auto& lib = m_dataContext.GetLibMain();
  const auto options = lib.GetImageProcessing_COpt();
  const auto [x, y] = lib.GetImageProcessing_RefPos();
  const auto [width, height] = lib.GetImageProcessing_CentBox();
  // Under the commands' keys: a command's newer values take their place.
  WriteApplied("SetCOpt", "Start-up: the centroiding options in effect are not written to the online database", taken,
               OptionsWriter(std::get<0>(options), std::get<1>(options), std::get<2>(options)));
  WriteApplied("SetCRef", "Start-up: the reference position in effect is not written to the online database", taken,
               ReferenceWriter(x, y, width, height));
  WriteApplied("SetMode", "Start-up: the control mode in effect is not written to the online database", taken,
               ModeWriter(vorn::to_string(lib.GetControlMode())));
}

// Once the event is found, one of three replies goes out: the text of the work, "ERROR " with the
// exception's text, or the ReplyTooLarge exception itself. The work therefore reports an expected
// failure by returning its text, and need not catch what the library throws.
template <class Event, class Work>
void ZarnActions::Answer(drelm::Context* context, const char* command, Work&& work) {
  const Event* event = sek::GetEvent<Event>(context);
  // Without the event there is no request to reply to, so logging is all that can be done.
  if (event == nullptr) {
    VORN_LOG_ERROR("{} event has no associated request!", command);
    return;
  }
  std::string reply;
  try {
    reply = work(*event);
  } catch (const sek::ReplyTooLarge& e) {
    // The reply would pass the request/reply server's bound: the error is the answer.
    VORN_LOG_BOUNDED_WARN("{}: {}", command, e.what());
    // std::current_exception gives the exception being handled, so this call has to stay inside
    // the catch block.
    event->GetRequest().SetReplyException(std::current_exception());
    return;
  } catch (const std::exception& e) {
    VORN_LOG_BOUNDED_ERROR("{}: {}", command, e.what());
    reply = std::string("ERROR ") + e.what();
  } catch (...) {
    VORN_LOG_BOUNDED_ERROR("{}: unknown exception", command);
    reply = "ERROR unknown exception";
  }
  event->GetRequest().SetReplyValue(reply);
}

void ZarnActions::GetConfig(drelm::Context* context) {
  VORN_TRACE_ENTRY();
  Answer<Events::GetConfig>(context, "GetConfig", [this](const auto&) {
    try {
      // The database's password masked; held to the server's bound as it is made.
      return sek::ShownConfigReply(m_dataContext.GetConfig());
    } catch (const sek::ReplyTooLarge&) {
      // Passed on for Answer to send as an error reply; the handler below would turn it into
      // ordinary text.
      throw;
    } catch (const std::exception& e) {
      const std::string text = std::string("Error while retrieving config: ") + e.what();
      VORN_LOG_BOUNDED_ERROR("{}", text);
      // Returned as a normal result, so Answer sends it as it stands, without putting "ERROR " in
      // front.
      return text;
    }
  });
}

void ZarnActions::SetCRef(drelm::Context* context) {
  VORN_TRACE_ENTRY();
  Answer<Events::SetCRef>(context, "SetCRef", [this](const Events::SetCRef& event) -> std::string {
    const auto& ref = *event.GetRequest().GetRequestPayload();
    const std::uint32_t x = ref.getRefPosX();
    const std::uint32_t y = ref.getRefPosY();
    const std::uint32_t width = ref.getCentBoxWidth();
    const std::uint32_t height = ref.getCentBoxHeight();
    const bool taken = m_dataContext.GetLibMain().SetImageProcessing_CRef(x, y, width, height);
    VORN_LOG_BOUNDED_DEBUG("SetCRef, ref_pos = [{}, {}], box_size = [{}, {}], status: {}", x, y, width, height, taken ? 1 : 0);
    // Leaving before WriteApplied keeps refused values out of the database, and the points go on
    // showing the earlier ones.
    if (!taken) return "ERROR Zarnlib failed to set CRef for image processing";
    WriteApplied("SetCRef", ReferenceWriter(x, y, width, height));
    return "OK";
  });
}

void ZarnActions::SetCOpt(drelm::Context* context) {
  VORN_TRACE_ENTRY();
  Answer<Events::SetCOpt>(context, "SetCOpt", [this](const Events::SetCOpt& event) -> std::string {
    const auto& options = *event.GetRequest().GetRequestPayload();
    const std::uint32_t option = options.getOption();
    const float threshold = options.getThreshold();
    const std::uint32_t count = options.getNumBrightestPixels();
    VORN_LOG_BOUNDED_DEBUG("Received SetCOpt, Option = {}, Threshold = {:g}, NumBrightestPixels = {}", option,
                   static_cast<double>(threshold), count);
    auto& lib = m_dataContext.GetLibMain();
    if (!lib.SetImageProcessing_COpt(option, threshold, count)) {
      return "ERROR Zarnlib failed to set COptions for image processing";
    }
    // What is in effect, as GetCOpt answers it: an algorithm keeps only its own parameter (the
    // threshold of the thresholded one, the count of N brightest pixels), the other is 0.
    const auto taken = lib.GetImageProcessing_COpt();
    // For option 1 with threshold 2.5 and count 40, the points show 1, "Thresholded", 2.5 and 0.
    WriteApplied("SetCOpt", OptionsWriter(std::get<0>(taken), std::get<1>(taken), std::get<2>(taken)));
    return "OK";
  });
}

void ZarnActions::SetMode(drelm::Context* context) {
  VORN_TRACE_ENTRY();
  Answer<Events::SetMode>(context, "SetMode", [this](const Events::SetMode& event) -> std::string {
    const auto& request = *event.GetRequest().GetRequestPayload();
    // The checks do not stop at the first failure, and a later one overwrites the text. An unknown
    // mode together with camera 9 logs both errors, but the reply names only the camera.
    std::string error;
    bool valid = true;
    const std::optional<vorn::defs::VornControlMode> mode =
        vorn::defs::ControlModeFromCommandNumber(static_cast<std::uint32_t>(request.getCtrlMode()));
    if (!mode) {
      error = "Control Mode handler not implemented";
      VORN_LOG_BOUNDED_ERROR("SetMode: {}", error);
      valid = false;
    }
    const auto cameraNumber = static_cast<std::uint32_t>(request.getCamera());
    std::optional<vorn::defs::Camera> camera;
    if (cameraNumber > kHighestCameraNumber) {
      error = "Active Camera handler not implemented";
      VORN_LOG_BOUNDED_ERROR("SetMode: {}", error);
      valid = false;
    } else {
      // An empty result is no error yet; whether a camera is required depends on the mode and is
      // checked below.
      camera = vorn::defs::CameraFromCommandNumber(cameraNumber);
    }
    VORN_LOG_BOUNDED_DEBUG("Received SetMode command: CtrlMode = {}, Camera = {}", mode ? vorn::to_string(*mode) : "UNKNOWN",
                   camera ? vorn::to_string(*camera) : "NONE");
    // `valid` has to be tested first: it is what guarantees that mode holds a value before *mode
    // is read.
    if (valid && NeedsCamera(*mode) && !camera) {
      error = "Active Camera not specifed for control mode using FS tip/tilt";
      VORN_LOG_BOUNDED_ERROR("SetMode: {}", error);
      valid = false;
    }
    // The prefix here is "ERR ", as in the two GP centering replies, while SetCRef, SetCOpt and
    // Answer use "ERROR ". A client that compares replies depends on the difference.
    if (!valid) return "ERR " + error;
    auto& lib = m_dataContext.GetLibMain();
    lib.SetVornMode(*mode, camera);
    // The mode is read back from the library, so the point shows what the library reports and not
    // what was requested.
    WriteApplied("SetMode", ModeWriter(vorn::to_string(lib.GetControlMode())));
    return "OK";
  });
}

void ZarnActions::GetCRef(drelm::Context* context) {
  VORN_TRACE_ENTRY();
  Answer<Events::GetCRef>(context, "GetCRef", [this](const auto&) {
    auto& lib = m_dataContext.GetLibMain();
    const auto [x, y] = lib.GetImageProcessing_RefPos();
    const auto [width, height] = lib.GetImageProcessing_CentBox();
    // Doubled braces are fmt's escape for literal ones. Position 10, 20 with a box of 8 by 6 gives
    // {"refPosX":10, "refPosY":20, "centBoxWidth":8, "centBoxHeight":6}.
    return fmt::format("{{\"refPosX\":{}, \"refPosY\":{}, \"centBoxWidth\":{}, \"centBoxHeight\":{}}}", x, y, width,
                       height);
  });
}

void ZarnActions::GetCOpt(drelm::Context* context) {
  VORN_TRACE_ENTRY();
  Answer<Events::GetCOpt>(context, "GetCOpt", [this](const auto&) {
    const auto [option, threshold, count] = m_dataContext.GetLibMain().GetImageProcessing_COpt();
    // The option goes out as its number; the algorithm's name appears only in the database point.
    return fmt::format("{{\"options\":{}, \"threshold\":{}, \"numBrightestPixels\":{}}}", option, threshold, count);
  });
}

void ZarnActions::GetControlMode(drelm::Context* context) {
  VORN_TRACE_ENTRY();
  Answer<Events::GetControlMode>(context, "GetControlMode",
                                 [this](const auto&) { return vorn::to_string(m_dataContext.GetLibMain().GetControlMode()); });
}

void ZarnActions::GetActiveCameraFs(drelm::Context* context) {
  VORN_TRACE_ENTRY();
  Answer<Events::GetActiveCameraFs>(context, "GetActiveCameraFs", [this](const auto&) {
    return vorn::to_string(m_dataContext.GetLibMain().GetActiveCameraFs());
  });
}

void ZarnActions::EnableGPCentering(drelm::Context* context) {
  VORN_TRACE_ENTRY();
  Answer<Events::EnableGPCentering>(context, "EnableGPCentering", [this](const auto&) -> std::string {
    VORN_LOG_BOUNDED_DEBUG("Received EnableGPCentering");
    // The library's result only selects the reply; no point is written for GP centering, here or
    // when it is disabled.
    return m_dataContext.GetLibMain().EnableGPCentering() ? "OK" : "ERR Zarnlib failed to enable GP centering";
  });
}

void ZarnActions::DisableGPCentering(drelm::Context* context) {
  VORN_TRACE_ENTRY();
  Answer<Events::DisableGPCentering>(context, "DisableGPCentering", [this](const auto&) -> std::string {
    VORN_LOG_BOUNDED_DEBUG("Received DisableGPCentering");
    return m_dataContext.GetLibMain().DisableGPCentering() ? "OK" : "ERR Zarnlib failed to disable GP centering";
  });
}

// Clears the guiding flag that StartGuiding sets. Both work on the runtime monitor's state alone,
// without LibMain or the points, so their lambdas capture nothing.
void ZarnActions::Handover(drelm::Context* context) {
  VORN_TRACE_ENTRY();
  Answer<Events::Handover>(context, "Handover", [](const auto&) -> std::string {
    vorn::zarn::RuntimeMonitor::GetStateData()->SetGuiding(false);
    return "OK";
  });
}

void ZarnActions::StartGuiding(drelm::Context* context) {
  VORN_TRACE_ENTRY();
  Answer<Events::StartGuiding>(context, "StartGuiding", [](const auto&) -> std::string {
    vorn::zarn::RuntimeMonitor::GetStateData()->SetGuiding(true);
    return "OK";
  });
}

}  // namespace zarn
