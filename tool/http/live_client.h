// The live-reload client: the script a page runs to follow a live folder (served by
// live_reload at /.treebake/live.js). Internal to tool::http.
//
// What it is told: on connecting it sends any message and hears {"run":"...","swaps":N},
// the server run's identity and its count of changes; after that one message per change,
// {"changed":["/css/site.css",...]}, whose paths are URL paths escaped by the server
// (escapes decoded, they are the archive's names under the mount's prefix).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tool::http {

// The script, for a page served by run `run` when the folder had changed `swaps` times:
// a page whose first connection hears another run or count has missed a change.
std::string live_client_script(std::string_view run, uint64_t swaps);

}  // namespace tool::http
