// The download server: library files under /files/<region>/<name> and the program's release under
// /downloads/<name>, with ranges and the fault knobs tests set per file (cut, fail, stall, flip a
// byte, ignore ranges, send without a length, vanish).
#pragma once

#include <httplib.h>

#include <string>

#include "catalogue.hpp"
#include "control_state.hpp"

namespace vm::demo {

void serve_file(const Catalogue& catalogue, ControlState& control, const httplib::Request& req,
                httplib::Response& res, const std::string& region, const std::string& name);

}  // namespace vm::demo
