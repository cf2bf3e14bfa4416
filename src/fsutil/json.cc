// ParseJSON: the one place where nlohmann's exceptions become error values, without the
// bytes of the file the parser quotes.
#include "fsutil/fsutil.h"

namespace vorn::fsutil {

namespace {

// The parser's text names the position and the kind of error, then quotes the bytes it last
// read ("; last read: '...'"), which may be a secret of the file: only the first part is kept.
std::string parseErrorText(const nlohmann::json::parse_error& e) {
  std::string_view msg = e.what();
  if (size_t tag = msg.find("] "); msg.starts_with("[json.exception.") && tag != msg.npos)
    msg.remove_prefix(tag + 2);
  if (size_t quoted = msg.find("; last read"); quoted != msg.npos) msg = msg.substr(0, quoted);
  return std::string(msg);
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text, std::string_view what) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return Errorf("{}: invalid JSON: {}", what, parseErrorText(e));
  } catch (const nlohmann::json::exception& e) {
    return Errorf("{}: invalid JSON: {}", what, e.what());
  } catch (const std::exception& e) {
    return Errorf("{}: cannot parse JSON: {}", what, e.what());
  }
}

}  // namespace vorn::fsutil
