// The file helpers that need no file system.
#include "platform/digest.h"
#include "platform/file_helpers.h"

namespace tarvex {

std::string Md5Hex(const std::string& data) { return HexUpper(DigestOf(DigestKind::Md5, data)); }

}  // namespace tarvex
