// The "cfg" block of a corvi camera IMG_GP1 with its image-processing thread, for the service's
// tests and benchmarks (the camera's calibration files are found under CFGPATH).
#pragma once

#include "vorn/testing/testSupport.hpp"

#include <fmt/format.h>

#include <string>

namespace zarntest {

// A corvi camera IMG_GP1 with its image-processing thread (the example data's calibration), on a
// free UDP port: the image-processing thread "ImgProc_IMG_GP1" takes the centroiding commands.
inline std::string ImageProcessingYaml() {
  return fmt::format(
      "  guide_probe:\n"
      "    vis_img:\n"
      "      - camera_id: IMG_GP1\n"
      "        camera_type: corvi\n"
      "        quilp_topic: 11\n"
      "        busy: false\n"
      "        listen_ip: 127.0.0.1\n"
      "        listen_udp: {}\n"
      "        iface_name: lo\n"
      "        timeout: 20 ms\n"
      "        image_processing:\n"
      "          camera_id: IMG_GP1\n"
      "          busy: false\n"
      "          noise_removal: {{dark_path: vorn_example/corvi_dark.fits, flat_path: vorn_example/corvi_flat.fits}}\n"
      "          cent_box: [20, 20]\n"
      "          refpos: [120, 120]\n",
      vorn::testing::FreeUdpPort());
}

}  // namespace zarntest
