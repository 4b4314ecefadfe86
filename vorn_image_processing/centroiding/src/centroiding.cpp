#include "vorn/image_processing/centroiding.hpp"

#include "skolt/logger.hpp"

namespace vorn::image_processing {

namespace {

double CheckedSaturation(double saturation) {
  // Written so that NaN is refused too: clamping with it would let any position through.
  if (!(saturation >= 0.0)) {
    VORN_IP_RAISE(std::invalid_argument, "Centroiding: saturation must be 0 or more, got: {:g}", saturation);
  }
  return saturation;
}

}  // namespace

CentroidingBase::CentroidingBase(std::size_t img_width_, std::size_t img_height_, double saturation_)
    : img_width(img_width_),
      img_height(img_height_),
      img_size(img_width_ * img_height_),
      saturation(CheckedSaturation(saturation_)) {
  VORN_LOG_DEBUG("Centroiding: img_width: {}, img_height: {}, img_size: {}, saturation: {:g}", img_width, img_height,
                 img_size, saturation);
}

CentroidingBase::~CentroidingBase() = default;

template class Centroiding<float>;
template class CentroidingCOG<float>;
template class CentroidingTSH<float>;
template class CentroidingNBR<float>;

namespace factory {

template <class T>
std::unique_ptr<Centroiding<T>> CreateCentroidingAlgorithm(const juv::configng::PykConfigNode& node,
                                                           const std::size_t& img_width, const std::size_t& img_height) {
  if (!node.IsMap()) VORN_IP_RAISE(std::runtime_error, "CreateCentroidingAlgorithm node not a map");
  const double saturation = node.Has("saturation") ? node["saturation"].As<double>() : 10.0;
  if (!node.Has("type")) VORN_IP_RAISE(std::runtime_error, "CreateCentroidingAlgorithm node misconfigured");
  const auto type = node["type"].As<std::string>();
  if (type == "cog") return std::make_unique<CentroidingCOG<T>>(img_width, img_height, saturation);
  if (type == "tsh") {
    if (!node.Has("treshold")) VORN_IP_RAISE(std::runtime_error, "CreateCentroidingAlgorithm treshold missing");
    return std::make_unique<CentroidingTSH<T>>(img_width, img_height, saturation,
                                               static_cast<T>(node["treshold"].As<float>()));
  }
  if (type == "nbr") {
    if (!node.Has("nbrightest")) VORN_IP_RAISE(std::runtime_error, "CreateCentroidingAlgorithm nbrightest missing");
    const auto nbrightest = node["nbrightest"].As<unsigned long long>();
    const bool weight_pixels = node.Has("weight_pixels") ? node["weight_pixels"].As<bool>() : true;
    return std::make_unique<CentroidingNBR<T>>(img_width, img_height, saturation, static_cast<std::size_t>(nbrightest),
                                               weight_pixels);
  }
  VORN_IP_RAISE(std::runtime_error, "CreateCentroidingAlgorithm could not create \"{}\"", type);
}

template <class T>
std::unique_ptr<Centroiding<T>> CreateCentroiding(const juv::configng::PykConfigNode& node, const std::string& key,
                                                  const std::size_t& img_width, const std::size_t& img_height) {
  if (node.IsMap() && node.Has(key) && node[key].IsMap()) {
    return CreateCentroidingAlgorithm<T>(node[key], img_width, img_height);
  }
  VORN_LOG_DEBUG("Using CentroidingCOG by default");
  return std::make_unique<CentroidingCOG<T>>(img_width, img_height, 10.0);
}

template std::unique_ptr<Centroiding<float>> CreateCentroidingAlgorithm<float>(const juv::configng::PykConfigNode&,
                                                                               const std::size_t&, const std::size_t&);
template std::unique_ptr<Centroiding<float>> CreateCentroiding<float>(const juv::configng::PykConfigNode&,
                                                                      const std::string&, const std::size_t&,
                                                                      const std::size_t&);

}  // namespace factory

}  // namespace vorn::image_processing
