/*
 * Supplies the storage behind the abstract argument classes of the vorntypes and vornif
 * namespaces. Each interface class has one final Data class in an unnamed namespace, so other code
 * obtains an object through Create and works with it through the interface's getters and setters.
 * Create gives a shared object whose fields are zero, false or empty, and clone gives an
 * independent copy owned by the caller. Setters store what they are given without checking it, and
 * nothing is locked, so threads that share an object while one of them changes it must synchronise
 * themselves.
 */
#include "vornif/commandTypes.hpp"
#include "vorntypes/commandTypes.hpp"

namespace vorntypes {

// The destructor of CentOptData runs this one, so it needs a body even though there is nothing to
// release. The same holds for the other interface classes below.
CentOpt::~CentOpt() = default;

namespace {
// A plain value holder: the copy constructor the compiler provides copies all fields, and clone
// relies on that. A field added later is copied too, provided that its own copy is independent.
class CentOptData final : public CentOpt {
 public:
  std::uint32_t getOption() const override { return m_option; }
  void setOption(std::uint32_t value) override { m_option = value; }
  float getThreshold() const override { return m_threshold; }
  // Stores NaN and infinity as well; these are refused later, when Codec<float> converts the
  // threshold for sending.
  void setThreshold(float value) override { m_threshold = value; }
  std::uint32_t getNumBrightestPixels() const override { return m_numBrightestPixels; }
  void setNumBrightestPixels(std::uint32_t value) override { m_numBrightestPixels = value; }
  // Copies the concrete object, which code holding a CentOpt could not do itself. The result is
  // owned and deleted through the interface type, which requires a virtual destructor there.
  std::unique_ptr<CentOpt> clone() const override { return std::make_unique<CentOptData>(*this); }

 private:
  // The braces matter: without them make_shared<CentOptData>() would still zero the fields, but
  // other ways of constructing the object could leave them undefined.
  std::uint32_t m_option{};
  float m_threshold{};
  std::uint32_t m_numBrightestPixels{};
};
}  // namespace

// The one way to get a new object from outside, since CentOptData is not visible there. The
// codec's Read starts from this and then sets each field.
std::shared_ptr<CentOpt> CentOpt::Create() { return std::make_shared<CentOptData>(); }

RefPos::~RefPos() = default;

namespace {
// Position and box size are held as separate unsigned numbers and are not compared with each
// other, so a box of width or height 0 is stored like any other.
class RefPosData final : public RefPos {
 public:
  std::uint32_t getRefPosX() const override { return m_refPosX; }
  void setRefPosX(std::uint32_t value) override { m_refPosX = value; }
  std::uint32_t getRefPosY() const override { return m_refPosY; }
  void setRefPosY(std::uint32_t value) override { m_refPosY = value; }
  std::uint32_t getCentBoxWidth() const override { return m_centBoxWidth; }
  void setCentBoxWidth(std::uint32_t value) override { m_centBoxWidth = value; }
  std::uint32_t getCentBoxHeight() const override { return m_centBoxHeight; }
  void setCentBoxHeight(std::uint32_t value) override { m_centBoxHeight = value; }
  std::unique_ptr<RefPos> clone() const override { return std::make_unique<RefPosData>(*this); }

 private:
  std::uint32_t m_refPosX{};
  std::uint32_t m_refPosY{};
  std::uint32_t m_centBoxWidth{};
  std::uint32_t m_centBoxHeight{};
};
}  // namespace

std::shared_ptr<RefPos> RefPos::Create() { return std::make_shared<RefPosData>(); }

VornMode::~VornMode() = default;

namespace {
// A new object holds the value 0 in both fields, which the codec describes as TEL_DRIVEN and NONE.
class VornModeData final : public VornMode {
 public:
  vorntypes::CtrlMode getCtrlMode() const override { return m_ctrlMode; }
  void setCtrlMode(vorntypes::CtrlMode value) override { m_ctrlMode = value; }
  vorntypes::Camera getCamera() const override { return m_camera; }
  void setCamera(vorntypes::Camera value) override { m_camera = value; }
  std::unique_ptr<VornMode> clone() const override { return std::make_unique<VornModeData>(*this); }

 private:
  vorntypes::CtrlMode m_ctrlMode{};
  vorntypes::Camera m_camera{};
};
}  // namespace

std::shared_ptr<VornMode> VornMode::Create() { return std::make_shared<VornModeData>(); }

InterfaceControlArgs::~InterfaceControlArgs() = default;

namespace {
// Left unset, the fields are 0 and 0, which the codec describes as TEL_ALL and INBOUND. An object
// that was never filled in therefore still names a valid request, so callers should set both
// fields explicitly.
class InterfaceControlArgsData final : public InterfaceControlArgs {
 public:
  vorntypes::TelescopeSystem getSystem() const override { return m_system; }
  void setSystem(vorntypes::TelescopeSystem value) override { m_system = value; }
  vorntypes::DataFlow getDataFlow() const override { return m_dataFlow; }
  void setDataFlow(vorntypes::DataFlow value) override { m_dataFlow = value; }
  std::unique_ptr<InterfaceControlArgs> clone() const override { return std::make_unique<InterfaceControlArgsData>(*this); }

 private:
  vorntypes::TelescopeSystem m_system{};
  vorntypes::DataFlow m_dataFlow{};
};
}  // namespace

std::shared_ptr<InterfaceControlArgs> InterfaceControlArgs::Create() { return std::make_shared<InterfaceControlArgsData>(); }

}  // namespace vorntypes

namespace vornif {

StartGuidingArgs::~StartGuidingArgs() = default;

namespace {
// Starts with the camera value 0, described as NONE, and with forced off.
class StartGuidingArgsData final : public StartGuidingArgs {
 public:
  vorntypes::Camera getCamera() const override { return m_camera; }
  void setCamera(vorntypes::Camera value) override { m_camera = value; }
  bool getForced() const override { return m_forced; }
  void setForced(bool value) override { m_forced = value; }
  std::unique_ptr<StartGuidingArgs> clone() const override { return std::make_unique<StartGuidingArgsData>(*this); }

 private:
  vorntypes::Camera m_camera{};
  bool m_forced{};
};
}  // namespace

std::shared_ptr<StartGuidingArgs> StartGuidingArgs::Create() { return std::make_shared<StartGuidingArgsData>(); }

BlockArgs::~BlockArgs() = default;

namespace {
// Unlike the purely numeric holders, this one owns a string and a vector; copying it in clone
// duplicates their contents, so later changes to one object do not show in the other.
class BlockArgsData final : public BlockArgs {
 public:
  std::string getName() const override { return m_name; }
  void setName(const std::string& value) override { m_name = value; }
  // Returns a copy of the whole vector. Changing the result does not alter the object, which needs
  // setValues, and a loop should keep one copy instead of calling this for each element.
  std::vector<std::uint32_t> getValues() const override { return m_values; }
  void setValues(const std::vector<std::uint32_t>& value) override { m_values = value; }
  std::unique_ptr<BlockArgs> clone() const override { return std::make_unique<BlockArgsData>(*this); }

 private:
  std::string m_name{};
  std::vector<std::uint32_t> m_values{};
};
}  // namespace

std::shared_ptr<BlockArgs> BlockArgs::Create() { return std::make_shared<BlockArgsData>(); }

ApplyParamsArgs::~ApplyParamsArgs() = default;

namespace {
// A new object has an empty task name and reset off; neither is rejected here.
class ApplyParamsArgsData final : public ApplyParamsArgs {
 public:
  std::string getTask() const override { return m_task; }
  void setTask(const std::string& value) override { m_task = value; }
  bool getReset() const override { return m_reset; }
  void setReset(bool value) override { m_reset = value; }
  std::unique_ptr<ApplyParamsArgs> clone() const override { return std::make_unique<ApplyParamsArgsData>(*this); }

 private:
  std::string m_task{};
  bool m_reset{};
};
}  // namespace

std::shared_ptr<ApplyParamsArgs> ApplyParamsArgs::Create() { return std::make_shared<ApplyParamsArgsData>(); }

InjectDisturbanceArgs::~InjectDisturbanceArgs() = default;

namespace {
// The point starts at value 0, described as DI_M4_MODES, so an object with no point set still
// names a real injection point.
class InjectDisturbanceArgsData final : public InjectDisturbanceArgs {
 public:
  vornif::DisturbanceInjectionInterface getPoint() const override { return m_point; }
  void setPoint(vornif::DisturbanceInjectionInterface value) override { m_point = value; }
  double getValue() const override { return m_value; }
  void setValue(double value) override { m_value = value; }
  std::unique_ptr<InjectDisturbanceArgs> clone() const override { return std::make_unique<InjectDisturbanceArgsData>(*this); }

 private:
  vornif::DisturbanceInjectionInterface m_point{};
  double m_value{};
};
}  // namespace

std::shared_ptr<InjectDisturbanceArgs> InjectDisturbanceArgs::Create() { return std::make_shared<InjectDisturbanceArgsData>(); }

RecordTelemArgs::~RecordTelemArgs() = default;

namespace {
// Mirrors InjectDisturbanceArgsData, but the point belongs to the telemetry enumeration, whose
// value 0 is described as TE_M4_COMMAND.
class RecordTelemArgsData final : public RecordTelemArgs {
 public:
  vornif::TelemExtractionInterface getPoint() const override { return m_point; }
  void setPoint(vornif::TelemExtractionInterface value) override { m_point = value; }
  double getValue() const override { return m_value; }
  void setValue(double value) override { m_value = value; }
  std::unique_ptr<RecordTelemArgs> clone() const override { return std::make_unique<RecordTelemArgsData>(*this); }

 private:
  vornif::TelemExtractionInterface m_point{};
  double m_value{};
};
}  // namespace

// The pointer converts to shared_ptr<const RecordTelemArgs> where a receiver should not change the
// object.
std::shared_ptr<RecordTelemArgs> RecordTelemArgs::Create() { return std::make_shared<RecordTelemArgsData>(); }

}  // namespace vornif
