// The account key (AccID) names the account's folder wherever the
// collector files or sends data, so it must not climb out of it.
#pragma once

#include <string_view>

namespace tarvex {

// False when `id` holds "/" or "..".
bool ValidAccountId(std::string_view id);

}  // namespace tarvex
