// The actions that answer the "ZarnCmds" commands (group "ActionsGetMode", registered as
// "ZarnActions.<command>"), and the service's nine online-database points.
//
// Each action finds the request in the event the machine handles (exactly its own class of
// Events; otherwise ERROR "<Command> event has no associated request!" and nothing else), does its
// work against LibMain and the runtime monitor, writes what changed to its points and answers one
// text (docs/zarn.md lists every reply). An exception on the way (from the library or the monitor)
// is logged at ERROR and answered "ERROR <text>", so no request waits for the client's time-out.
// GetConfig answers the configuration with the online database's password masked
// (sek/shownConfig.hpp), held to the request/reply server's bound as it is made: a configuration
// whose text would pass it is answered with the error sek::ReplyTooLarge instead, "reply of more
// than 1048576 bytes exceeds the bound of 1048576 (the whole configuration)" (sek/replyBound.hpp),
// logged at WARN.
// The online database is written only after the library took the values, and not by the action:
// the point writer (sek/pointWriter.hpp) writes them after the reply, so that no command waits on
// the database. "OK" says that the library took the values; a database that fails then does not
// undo the command: the writing is tried again each second, until it goes through or a newer command
// of the same name replaces it, and the failure is logged at WARN ("SetCOpt: applied, but not
// written to the online database: <reason>") at the 1st, 10th, 100th ... command the outage left
// unwritten ("... (10 left unwritten since it failed): <reason>"); a failure more than the
// database's relapse window after points were last written starts the count anew.
//
// Points (under the interface's prefix; made once, by Initialize, with these initial values):
// "centroid/algorithm" text "", "centroid/algorithm_index" uint32 0, "centroid/threshold" float 0,
// "centroid/num_brightest_pixels" uint32 0, "centroid/ref_pos_x", "centroid/ref_pos_y",
// "centroid/cent_box_width", "centroid/cent_box_height" uint32 0, "mode/current_mode" text "".
// They show what is in effect: the first Initialize writes what the library holds (the
// configuration's centroiding options and reference position, the control mode it starts in),
// stamped with the time the library took them, over what an earlier run left; then SetCOpt, SetCRef
// and SetMode write theirs after the library took the values, all with one time stamp (the
// command's). SetCOpt and SetMode write what the library answers afterwards (GetCOpt's options: an
// algorithm keeps only its own parameter, the other is 0), SetCRef the values it was given. A point
// that could not be made is skipped. When the database failed while the points were made, the
// writing of the next of those (the start-up's included) makes the missing ones first.
//
// Threads: the actions in the event loop's thread; the points' handles are used under their own
// mutex, by the set-up (Initialize) and the point writer's thread.
#pragma once

#include "zarn/dataContext.hpp"

#include "drelm/context.hpp"
#include "pesk/pykPesk.hpp"
#include "sek/actionMgr.hpp"
#include "sek/application.hpp"
#include "sek/pointWriter.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarn {

class ZarnActions : public sek::ConfigurableActionGroup {
 public:
  template <class T>
  using Point = std::shared_ptr<juv::pesk::PykPeskDataPoint<T>>;

  ZarnActions(const std::string& name, sek::Application& app, DataContext& dataContext);
  ~ZarnActions() override;

  // Makes the points (SetupPeskPoints); the first time, then hands the writing of the values in effect
  // to the point writer (WriteValuesInEffect).
  void Initialize() override;
  void Configure(const std::vector<std::string>& parameters) override;

  void GetConfig(drelm::Context* context);
  void SetCRef(drelm::Context* context);
  void SetCOpt(drelm::Context* context);
  void SetMode(drelm::Context* context);
  void GetCRef(drelm::Context* context);
  void GetCOpt(drelm::Context* context);
  void GetControlMode(drelm::Context* context);
  void GetActiveCameraFs(drelm::Context* context);
  void EnableGPCentering(drelm::Context* context);
  void DisableGPCentering(drelm::Context* context);
  void Handover(drelm::Context* context);
  void StartGuiding(drelm::Context* context);

  // Makes the nine points once (a later call after a successful one does nothing). A point that
  // cannot be had logs "Error getting data point: <name>"; an exception ends the set-up with
  // "Exception setting up centroid algorithm data point: <text>", keeping the points made before;
  // when it was the database's failure, the next call makes the points still missing.
  void SetupPeskPoints();
  // Waits until the points of the commands answered so far are written (or failed); false when
  // they are not after `timeout`.
  bool WaitPointsWritten(std::chrono::milliseconds timeout);

  // The algorithm text written for an option code: "Thresholded" (1), "Num. Brightest" (2),
  // "Centre of Gravity" (3), "Unknown" (any other).
  static std::string AlgorithmName(std::uint32_t option);

 private:
  // Finds the request, runs work(payload-holding event) and answers its text; an exception is
  // answered "ERROR <text>", but sek::ReplyTooLarge, which is the answer itself (an error reply).
  template <class Event, class Work>
  void Answer(drelm::Context* context, const char* command, Work&& work);
  // Hands write(the command's time stamp) to the point writer for a command the library took; there
  // it first makes the points missing after a database failure; an error is logged at WARN, not
  // passed on, and a failure of the database tried again. `write` takes what it writes by value.
  template <class Write>
  void WriteApplied(const char* command, Write write);
  // The same with the text of its WARN ("<what>: <reason>") and the time stamp given.
  template <class Write>
  void WriteApplied(const char* command, std::string what, juv::pesk::PykPeskTimestamp time, Write write);
  // The writes of each command's points, taking what they write by value.
  auto OptionsWriter(std::uint32_t option, float threshold, std::uint32_t count);
  auto ReferenceWriter(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
  auto ModeWriter(std::string name);
  // Hands the writing of what the library holds (centroiding options, reference position, control
  // mode) to the point writer, under the commands' keys, stamped with the time the library took it.
  void WriteValuesInEffect(juv::pesk::PykPeskTimestamp taken);
  void SetupPeskPointsLocked();

  Point<std::string> m_algorithm;
  Point<std::uint32_t> m_algorithmIndex;
  Point<float> m_threshold;
  Point<std::uint32_t> m_numBrightestPixels;
  Point<std::uint32_t> m_refPosX;
  Point<std::uint32_t> m_refPosY;
  Point<std::uint32_t> m_centBoxWidth;
  Point<std::uint32_t> m_centBoxHeight;
  Point<std::string> m_currentMode;
  bool m_pointsPending = false;  // the database failed while the points were made
  std::string m_setupFailure;    // why, then
  sek::UnwrittenCount m_unwritten;  // the commands an outage left unwritten, for the WARN
  std::mutex m_pointsMutex;      // guards the nine handles and the members above
  bool m_setUp = false;          // Initialize ran (main thread only)
  sek::Application& m_app;
  DataContext& m_dataContext;
  sek::PointWriter m_pointWriter;  // last: stopped (what waits written) before the handles go
};

}  // namespace zarn
