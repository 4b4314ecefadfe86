// The configuration of a zarn that the supervisor's tests and benchmarks launch: its request/reply
// endpoint and one imaging camera (corvi, IMG_GP1 on 127.0.0.1) with its image processing, enough
// for the centroiding commands. Further "cfg" lines come from the caller.
#pragma once

#include "vorn/testing/testSupport.hpp"

#include <string>

namespace vornsup_test {

inline std::string ImagingZarnConfig(const std::string& endpoint, const std::string& extraCfgLines = "") {
  return "cfg:\n  req_endpoint: \"" + endpoint + "\"\n" + extraCfgLines +
         "  guide_probe:\n    vis_img:\n      - camera_id: IMG_GP1\n"
         "        camera_type: corvi\n        quilp_topic: 11\n        busy: false\n"
         "        listen_ip: 127.0.0.1\n        listen_udp: " +
         std::to_string(vorn::testing::FreeUdpPort()) +
         "\n        iface_name: lo\n        timeout: 20 ms\n        image_processing:\n"
         "          camera_id: IMG_GP1\n          busy: false\n"
         "          noise_removal: {dark_path: vorn_example/corvi_dark.fits, "
         "flat_path: vorn_example/corvi_flat.fits}\n"
         "          cent_box: [20, 20]\n          refpos: [120, 120]\n";
}

}  // namespace vornsup_test
