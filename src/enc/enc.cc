// Errors shared by the column coders.
#include "enc/enc.h"

namespace vorn::enc {

const Error ErrTruncated = Error::Sentinel("enc: truncated block");

}  // namespace vorn::enc
