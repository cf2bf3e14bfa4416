// ParseJSON: the one place where nlohmann's exceptions become error values.
#include "fsutil/fsutil.h"

namespace vorn::fsutil {

Result<nlohmann::json> ParseJSON(std::string_view text, std::string_view what) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Errorf("{}: invalid JSON: {}", what, e.what());
  } catch (const std::exception& e) {
    return Errorf("{}: cannot parse JSON: {}", what, e.what());
  }
}

}  // namespace vorn::fsutil
