/*
 * Accepts an account key only when it holds no slash and no '..' anywhere, so "a..b" is refused
 * too.
 */
#include "config/account_id.h"

namespace tarvex {

bool ValidAccountId(std::string_view id) {
  return id.find('/') == std::string_view::npos && id.find("..") == std::string_view::npos;
}

}  // namespace tarvex
